#pragma once
// Volumes and disk space: the local disk mounts of /proc/self/mountinfo and statvfs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

struct DiskSpace {
  std::uint64_t free = 0;  // bytes available to the user
  std::uint64_t total = 0;
};
// Space of the local volume holding the path or its nearest existing ancestor; 0/0 when
// none can be measured.
DiskSpace disk_space_for_path(const std::filesystem::path& path);

// The pieces of disk_space_for_path, open for tests.
struct MountPoint {
  std::string path;  // octal escapes of mountinfo decoded
  std::string fs_type;
  std::string source;
};
// The local disk mounts of a mountinfo text, in table order.
std::vector<MountPoint> parse_local_mounts(std::string_view mountinfo);
using StatFs = std::function<std::optional<DiskSpace>(const std::string& mount_path)>;
DiskSpace disk_space_for_path(const std::filesystem::path& path,
                              const std::vector<MountPoint>& mounts, const StatFs& statfs);

}  // namespace qb::platform
