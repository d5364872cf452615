#pragma once
// Unicode helpers with fixed rules: never the process locale.
#include <string>
#include <string_view>

namespace qb::text {

// Unicode White_Space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends (the text must be valid UTF-8; invalid bytes stay).
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Full Unicode case mapping in the root locale (ICU).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Writes a text as a double-quoted string literal, the form error texts show ids and names
// in: quotes and backslashes escaped; control, format, unassigned, private-use, separator
// (but the space) and combining code points as \u{hex}; ill-formed bytes as U+FFFD.
std::string quoted(std::string_view s);

}  // namespace qb::text
