/*
 * Recognises a conversion marker in log text and cuts it out: the parse is strict about the first
 * four words, and stripping relies on it to tell a real marker from ordinary text that merely
 * contains "QBCONVERT ".
 */
#include "engine/convert_line.hpp"

#include <charconv>
#include <vector>

#include "common/text.hpp"

namespace qb::engine {
namespace {

// "+12" gives 12; "+", "-1", "12x" and a value past 64 bits give none, because the digits must
// fill the whole word.
std::optional<std::uint64_t> read_count(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty() || w.front() < '0' || w.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ConvertLine> parse_convert_line(std::string_view text) {
  auto w = text::split_unicode_space(text);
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
  // "loading QBCONVERT dense 3 40" becomes "loading" with progress set; with "other" as the phase
  // the text stays whole.
  if (!parse_convert_line(text::trim_end(text.substr(at))))
    return ShownText{std::string(text), false};
  auto before = text::trim_end(text.substr(0, at));
  if (before.empty()) return std::nullopt;
  return ShownText{std::string(before), true};
}

}  // namespace qb::engine
