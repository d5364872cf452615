#pragma once
// Bounded reads of the regular files a scan looks at.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

struct stat;

namespace qb::fit {

// A file's identity and change stamps: while they stay equal, so do its bytes, as far as a stat
// can tell (a write changes the change time, which no user can set back).
struct FileStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  std::uint32_t type = 0;  // the S_IFMT bits
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);
struct FileStampHash {
  std::size_t operator()(const FileStamp& s) const noexcept;
};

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
