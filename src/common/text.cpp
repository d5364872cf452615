/*
 * Works on UTF-8 text held in byte views: trimming, splitting, validating, repairing, changing
 * case and escaping. Code that must understand characters steps through the bytes with ICU, one
 * code point at a time, while the ASCII helpers look at single bytes and leave those from 0x80 up
 * alone. Trimming and splitting return views into the caller's buffer, which must outlive them;
 * the other text results are new strings. ICU takes lengths as int32_t, so inputs must stay below
 * 2 GiB.
 */
#include "common/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace qb::text {
namespace {

// Decodes one code point at i; returns -1 for an ill-formed sequence (advancing one byte).
char32_t decode_at(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t idx = static_cast<int32_t>(i);
  // U8_NEXT reads the first byte without a bounds check, so callers must ensure i is less than
  // s.size().
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(idx);
  // As a char32_t, -1 is 0xFFFFFFFF, far above U+10FFFF, so the marker cannot be confused with a
  // decoded character.
  return c < 0 ? static_cast<char32_t>(-1) : static_cast<char32_t>(c);
}

// Length of the code point that ends at position end (exclusive), or 0 if none is valid.
std::size_t last_cp_len(std::string_view s, std::size_t end, char32_t& out) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::size_t i = end - len;
    std::size_t j = i;
    char32_t c = decode_at(s, j);
    // For "é" (C3 A9) one byte back is a lone continuation byte and fails, then two bytes back
    // decode and stop exactly at end. The j == end test rejects a shorter character followed by
    // stray bytes, such as 61 80.
    if (j == end && c != static_cast<char32_t>(-1)) {
      out = c;
      return len;
    }
  }
  return 0;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    char32_t c = decode_at(s, j);
    // An ill-formed byte counts as content, so trimming stops there and keeps it.
    if (c == static_cast<char32_t>(-1) || !is_unicode_space(c)) break;
    b = j;
  }
  return trim_end(s.substr(b));
}

std::string_view trim_end(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0) {
    char32_t c = 0;
    std::size_t len = last_cp_len(s, e, c);
    if (len == 0 || !is_unicode_space(c)) break;
    e -= len;
  }
  return s.substr(0, e);
}

// Runs of whitespace give no empty pieces. Once most pieces are found the remaining text is
// dropped, not joined to the last piece: "a b c" with most 2 gives "a" and "b".
std::vector<std::string_view> split_unicode_space(std::string_view s, std::size_t most) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size() && out.size() < most) {
    const std::size_t at = i;
    const char32_t c = decode_at(s, i);
    if (c != static_cast<char32_t>(-1) && is_unicode_space(c)) {
      // start is npos between words, so only the first space after a word closes it.
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos && out.size() < most) out.push_back(s.substr(start));
  return out;
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (decode_at(s, i) == static_cast<char32_t>(-1)) return false;
  }
  return true;
}

namespace {
template <class F>
std::string map_case(std::string_view s, F f) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  // The empty locale name selects ICU's root rules, not the system language, so "I" lowers to "i"
  // even on a Turkish system.
  f("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, err);
  // A failed mapping discards any partial output and returns the input unchanged.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    if (p[i] < 0x80) {
      // ASCII runs are appended in one go, so mostly plain text avoids decoding per character.
      int32_t run = i;
      while (run < len && p[run] < 0x80) ++run;
      out.append(s.data() + i, static_cast<std::size_t>(run - i));
      i = run;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);  // skips the maximal subpart of an ill-formed sequence
    // One replacement stands for the whole broken piece: E2 82 followed by 41 becomes a single
    // U+FFFD and then "A".
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

// Reuses the capacity out already has, which spares allocations when called in a loop.
void ascii_lower_into(std::string_view s, std::string& out) {
  out.assign(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out;
  ascii_lower_into(s, out);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Bytes outside A to Z must match exactly, so "É" and "é" count as different.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string percent_encode(std::string_view s, std::string_view also_safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; "é" becomes %C3%A9.
  for (unsigned char c : s) {
    // Only ASCII letters and digits pass by default; even "-" and "." are encoded unless also_safe
    // lists them.
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      also_safe.find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return map_case(
      s, [](const char* loc, uint32_t opts, icu::StringPiece p, icu::ByteSink& sink, icu::Edits* e,
            UErrorCode& err) { icu::CaseMap::utf8ToLower(loc, opts, p, sink, e, err); });
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) return ascii_upper(s);
  // The full mapping can change the length: "ß" becomes "SS".
  return map_case(
      s, [](const char* loc, uint32_t opts, icu::StringPiece p, icu::ByteSink& sink, icu::Edits* e,
            UErrorCode& err) { icu::CaseMap::utf8ToUpper(loc, opts, p, sink, e, err); });
}

namespace {

// What would be invisible or confusing in a message: control and format characters,
// unassigned and private code points, separators other than the space, combining marks.
bool needs_escape(UChar32 c) {
  // The plain space is itself a U_SPACE_SEPARATOR, so it must leave before the switch or each one
  // would be escaped.
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t d = decode_at(s, i);
    const bool ill_formed = d == static_cast<char32_t>(-1);
    // U+FFFD matches no case and needs no escape, so an ill-formed piece reaches its own branch
    // below, while a genuine U+FFFD in the input is copied as it stands.
    const UChar32 c = ill_formed ? 0xFFFD : static_cast<UChar32>(d);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (needs_escape(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else if (ill_formed) {
          out += "\xEF\xBF\xBD";  // an ill-formed byte shows as U+FFFD
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qb::text
