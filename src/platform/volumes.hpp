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
// none can be measured, also when the mount that holds it is not a listed volume (a RAM
// disk, a network share, optical media): never another file system's figures.
DiskSpace disk_space_for_path(const std::filesystem::path& path);

// The pieces of disk_space_for_path, open for tests.
struct MountPoint {
  std::string path;  // octal escapes of mountinfo decoded
  std::string fs_type;
  std::string source;
  std::optional<std::uint64_t> device;  // the file system's st_dev (major:minor), when known
  bool listed = true;                   // a local disk of the volume list
};
// Every mount of a mountinfo text, in table order, each marked listed or not.
std::vector<MountPoint> parse_mounts(std::string_view mountinfo);
// The listed ones (local disks) alone.
std::vector<MountPoint> parse_local_mounts(std::string_view mountinfo);
using StatFs = std::function<std::optional<DiskSpace>(const std::string& mount_path)>;
// The st_dev of an existing path (links followed); empty: stat.
using DeviceOf = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
DiskSpace disk_space_for_path(const std::filesystem::path& path,
                              const std::vector<MountPoint>& mounts, const StatFs& statfs,
                              const DeviceOf& device_of = {});

}  // namespace qb::platform
