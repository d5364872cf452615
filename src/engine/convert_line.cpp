#include "engine/convert_line.hpp"

#include <charconv>
#include <vector>

#include "common/text.hpp"

namespace qb::engine {
namespace {

// Decodes one code point at s[i] (invalid bytes count as one non-space unit).
char32_t next_cp(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    bool space = text::is_unicode_space(next_cp(s, i));
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::optional<std::uint64_t> read_count(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty() || w.front() < '0' || w.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

std::string_view trim_end(std::string_view s) {
  // Walk forward remembering where the last non-space ended.
  std::size_t i = 0, keep = 0;
  while (i < s.size()) {
    bool space = text::is_unicode_space(next_cp(s, i));
    if (!space) keep = i;
  }
  return s.substr(0, keep);
}

}  // namespace

std::optional<ConvertLine> parse_convert_line(std::string_view text) {
  auto w = words(text);
  if (w.size() < 4 || w[0] != "QBCONVERT") return std::nullopt;
  if (w[1] != "dense" && w[1] != "experts" && w[1] != "finalize") return std::nullopt;
  auto done = read_count(w[2]);
  auto total = read_count(w[3]);
  if (!done || !total) return std::nullopt;
  return ConvertLine{std::string(w[1]), *done, *total};
}

std::optional<ShownText> strip_convert_marker(std::string_view text) {
  auto at = text.find("QBCONVERT ");
  if (at == std::string_view::npos) return ShownText{std::string(text), false};
  if (!parse_convert_line(trim_end(text.substr(at)))) return ShownText{std::string(text), false};
  auto before = trim_end(text.substr(0, at));
  if (before.empty()) return std::nullopt;
  return ShownText{std::string(before), true};
}

}  // namespace qb::engine
