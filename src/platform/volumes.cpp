#include "platform/volumes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace qb::platform {
namespace {

// mountinfo writes space, tab, newline and backslash in mount points as \ooo.
std::string decode_octal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out +=
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Local disks (fixed or removable), and the overlay roots of containers.
const std::set<std::string, std::less<>>& local_types() {
  static const std::set<std::string, std::less<>> s = {
      "ext2", "ext3",  "ext4",    "xfs", "btrfs",   "f2fs", "vfat",     "msdos",   "exfat",
      "ntfs", "ntfs3", "fuseblk", "zfs", "overlay", "jfs",  "reiserfs", "hfsplus", "bcachefs"};
  return s;
}

// Network shares, optical media, RAM disks and kernel pseudo file systems.
bool excluded_type(std::string_view t) {
  static const std::set<std::string, std::less<>> s = {
      "nfs",     "nfs4",    "cifs",        "smb3",     "smbfs",    "9p",         "sshfs",
      "afs",     "ceph",    "glusterfs",   "iso9660",  "udf",      "tmpfs",      "ramfs",
      "proc",    "sysfs",   "cgroup",      "cgroup2",  "devtmpfs", "devpts",     "securityfs",
      "debugfs", "tracefs", "configfs",    "pstore",   "bpf",      "mqueue",     "hugetlbfs",
      "autofs",  "fusectl", "binfmt_misc", "efivarfs", "nsfs",     "rpc_pipefs", "squashfs"};
  if (s.contains(t)) return true;
  // fuse.<helper> types other than block devices are network or virtual (sshfs, gvfsd...).
  return t.starts_with("fuse.");
}

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c.native());
  }
  return out;
}

bool component_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& of) {
  if (prefix.size() > of.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), of.begin());
}

std::optional<DiskSpace> statfs_real(const std::string& mount_path) {
  struct statvfs v {};
  if (::statvfs(mount_path.c_str(), &v) != 0) return std::nullopt;
  // f_bavail: what the user can still write, without the blocks reserved for root.
  return DiskSpace{static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize,
                   static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize};
}

// "major:minor" of mountinfo as an st_dev value.
std::optional<std::uint64_t> parse_device(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major_no = 0, minor_no = 0;
  auto a = std::from_chars(s.data(), s.data() + colon, major_no);
  auto b = std::from_chars(s.data() + colon + 1, s.data() + s.size(), minor_no);
  if (a.ec != std::errc{} || a.ptr != s.data() + colon || b.ec != std::errc{} ||
      b.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(makedev(major_no, minor_no));
}

// The longest mount point that is a component prefix of the path, of the given device when
// one is given; of equally long ones the last in the table.
const MountPoint* longest_mount_over(const std::filesystem::path& p,
                                     const std::vector<MountPoint>& mounts,
                                     std::optional<std::uint64_t> device) {
  auto target = components(p);
  const MountPoint* best = nullptr;
  for (const auto& m : mounts) {
    if (!m.path.starts_with('/')) continue;
    if (device && m.device != device) continue;
    if (!component_prefix(components(m.path), target)) continue;
    if (best == nullptr || m.path.size() >= best->path.size()) best = &m;
  }
  return best;
}

}  // namespace

std::vector<MountPoint> parse_mounts(std::string_view mountinfo) {
  std::vector<MountPoint> out;
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // id parent major:minor root mount-point options [optional...] - type source super
    if (f.size() < 10) continue;
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    const std::string& type = f[dash + 1];
    std::string source = decode_octal(f[dash + 2]);
    const bool listed =
        !excluded_type(type) && (local_types().contains(type) || source.starts_with("/dev/"));
    out.push_back({decode_octal(f[4]), type, std::move(source), parse_device(f[2]), listed});
  }
  return out;
}

std::vector<MountPoint> parse_local_mounts(std::string_view mountinfo) {
  auto all = parse_mounts(mountinfo);
  std::erase_if(all, [](const MountPoint& m) { return !m.listed; });
  return all;
}

DiskSpace disk_space_for_path(const std::filesystem::path& path,
                              const std::vector<MountPoint>& mounts, const StatFs& statfs,
                              const DeviceOf& device_of) {
  std::filesystem::path p = path;
  struct stat st {};
  while (p.empty() || ::stat(p.c_str(), &st) != 0) {
    if (p.empty() || !p.has_parent_path() || p.parent_path() == p) return {};
    p = p.parent_path();
  }
  if (!p.native().starts_with('/')) return {};
  const std::optional<std::uint64_t> device =
      device_of ? device_of(p) : std::optional<std::uint64_t>(st.st_dev);

  // The mount holding the path is the longest mount point above it that carries the path's
  // own file system (a later one of equal length is stacked over an earlier one). A link
  // out of that file system is matched by where it leads.
  char buf[PATH_MAX];
  const std::filesystem::path real = ::realpath(p.c_str(), buf) != nullptr ? buf : p;
  const MountPoint* best = nullptr;
  if (device) {
    best = longest_mount_over(p, mounts, device);
    if (best == nullptr) best = longest_mount_over(real, mounts, device);
  }
  // A file system whose device the table does not show (a btrfs subvolume inside its
  // parent's mount): the longest mount point above where the path leads.
  if (best == nullptr) best = longest_mount_over(real, mounts, std::nullopt);
  // A RAM disk, share or pseudo file system is no listed volume: it cannot be measured here,
  // and the disk below it is another file system.
  if (best == nullptr || !best->listed) return {};
  return statfs(best->path).value_or(DiskSpace{});
}

DiskSpace disk_space_for_path(const std::filesystem::path& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream buf;
  buf << in.rdbuf();
  return disk_space_for_path(path, parse_mounts(buf.str()), statfs_real);
}

}  // namespace qb::platform
