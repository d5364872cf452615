#pragma once
// Small helpers for reading model files: bounded reads of regular files only, lossy
// UTF-8, and the case mappings the model rules use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb::fit {

// Reads at most max bytes of a regular file (following links). Anything else (a FIFO, a
// device, a directory, a missing file) is "cannot be read": a FIFO or /dev/zero must never
// block or flood a scan.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::uint64_t max = UINT64_MAX);

// UTF-8 with every ill-formed sequence (maximal subpart) replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// A path's bytes as lossy UTF-8 text.
inline std::string path_text(const std::filesystem::path& p) {
  return lossy_utf8(p.native());
}

// Unicode lower case in the root locale, with a fast path for ASCII text.
std::string lower_unicode(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace qb::fit
