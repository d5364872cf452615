#pragma once
// A file's identity as stat(2) sees it: which file (device, inode) and which version of it
// (size, modification time). Equal stamps mean a reader may keep what it read last time.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qb::platform {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool regular = false;
  bool operator==(const FileStamp&) const = default;
};

// Nothing when the path cannot be stat'ed.
inline std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   S_ISREG(st.st_mode)};
}

}  // namespace qb::platform
