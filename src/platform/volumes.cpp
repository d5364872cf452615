#include "platform/volumes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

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

}  // namespace

std::vector<MountPoint> parse_local_mounts(std::string_view mountinfo) {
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
    MountPoint m{decode_octal(f[4]), f[dash + 1], decode_octal(f[dash + 2])};
    if (excluded_type(m.fs_type)) continue;
    if (local_types().contains(m.fs_type) || m.source.starts_with("/dev/")) {
      out.push_back(std::move(m));
    }
  }
  return out;
}

DiskSpace disk_space_for_path(const std::filesystem::path& path,
                              const std::vector<MountPoint>& mounts, const StatFs& statfs) {
  std::filesystem::path p = path;
  struct stat st {};
  while (p.empty() || ::stat(p.c_str(), &st) != 0) {
    if (p.empty() || !p.has_parent_path() || p.parent_path() == p) return {};
    p = p.parent_path();
  }
  auto target = components(p);
  const MountPoint* best = nullptr;
  for (const auto& m : mounts) {
    if (!m.path.starts_with('/') || !p.native().starts_with('/')) continue;
    if (!component_prefix(components(m.path), target)) continue;
    if (best == nullptr || m.path.size() >= best->path.size()) best = &m;
  }
  if (best == nullptr) return {};
  return statfs(best->path).value_or(DiskSpace{});
}

DiskSpace disk_space_for_path(const std::filesystem::path& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream buf;
  buf << in.rdbuf();
  return disk_space_for_path(path, parse_local_mounts(buf.str()), statfs_real);
}

}  // namespace qb::platform
