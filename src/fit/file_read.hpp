#pragma once
// Bounded reads of the regular files a scan looks at.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace qb::fit {

// A regular file opened for reading (following links), with its size at opening. Anything
// else (a FIFO, a device, a directory, a missing file) is none: opening never blocks.
struct RegularFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;
};
std::optional<RegularFile> open_regular_file(const std::filesystem::path& path);

// Reads at most max bytes of a regular file (following links). Anything else (a FIFO, a
// device, a directory, a missing file) is "cannot be read": a FIFO or /dev/zero must never
// block or flood a scan.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::uint64_t max = UINT64_MAX);

}  // namespace qb::fit
