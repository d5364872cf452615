#pragma once
// ASCII and Unicode text helpers with fixed rules: never the process locale.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qb::text {

// The Unicode White_Space property (ICU).
bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends (the text must be valid UTF-8; invalid bytes stay).
std::string_view trim(std::string_view s);
// Trims Unicode white space at the end only; an ill-formed byte counts as text.
std::string_view trim_end(std::string_view s);
// The words between runs of Unicode white space, the first `most` of them; an ill-formed
// byte counts as text.
std::vector<std::string_view> split_unicode_space(std::string_view s, std::size_t most = SIZE_MAX);
bool is_blank(std::string_view s);
bool is_valid_utf8(std::string_view s);

// UTF-8 with every ill-formed sequence (maximal subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// A path's bytes as lossy UTF-8 text.
inline std::string path_text(const std::filesystem::path& p) {
  return lossy_utf8(p.native());
}

// Full Unicode case mapping in the root locale (ICU); ASCII text takes a fast path.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// ASCII-only case rules, for names and keys that are ASCII by definition.
std::string ascii_lower(std::string_view s);
// The same into a buffer the caller reuses (no allocation once it is large enough).
void ascii_lower_into(std::string_view s, std::string& out);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Percent-encodes every byte but the ASCII letters and digits and those in `also_safe`, as
// %XY with upper-case hex digits.
std::string percent_encode(std::string_view s, std::string_view also_safe = {});

// Writes a text as a double-quoted string literal, the form error texts show ids and names
// in: quotes and backslashes escaped; control, format, unassigned, private-use, separator
// (but the space) and combining code points as \u{hex}; ill-formed bytes as U+FFFD.
std::string quoted(std::string_view s);

}  // namespace qb::text
