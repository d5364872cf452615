#pragma once
// The conversion progress line "QBCONVERT <phase> <done> <total> ..." that conversion jobs
// write into the daemon's log, and how the log view hides it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::engine {

struct ConvertLine {
  std::string phase;  // "dense", "experts" or "finalize"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const ConvertLine&) const = default;
};

// Words split at Unicode white space; words after the fourth are ignored.
std::optional<ConvertLine> parse_convert_line(std::string_view text);

struct ShownText {
  std::string text;
  bool progress = false;  // the visible part of a line that carried a marker
  bool operator==(const ShownText&) const = default;
};
// The text to show for a log text; none when only white space precedes a progress line.
std::optional<ShownText> strip_convert_marker(std::string_view text);

}  // namespace qb::engine
