#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "../config/temp_home.hpp"
#include "platform/volumes.hpp"

namespace qb::platform {
namespace {

constexpr const char* kMountinfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw\n"
    "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "30 27 0:27 / /tmp rw - tmpfs tmpfs rw\n"
    "31 27 259:2 / /mnt/my\\040disk rw - xfs /dev/nvme0n1p2 rw\n"
    "32 27 0:40 / /srv/share rw - nfs4 server:/export rw\n"
    "33 27 0:41 / /media/cd ro - iso9660 /dev/sr0 ro\n"
    "34 27 0:42 / /home/u/remote rw - fuse.sshfs u@h:/ rw\n"
    "35 27 8:17 / /mnt/usb rw - vfat /dev/sdb1 rw\n"
    "36 35 8:33 / /mnt/usb/inner rw - somefs /dev/sdc1 rw\n"
    "37 27 0:50 / /var/lib/docker/overlay rw - overlay overlay rw\n"
    "38 35 8:34 / /mnt/usb rw - ext4 /dev/sdd1 rw\n"
    "garbage line\n";

TEST(DiskSpace, KeepsLocalDisksOnly) {
  auto mounts = parse_local_mounts(kMountinfo);
  std::vector<std::string> paths;
  for (const auto& m : mounts) paths.push_back(m.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/mnt/my disk", "/mnt/usb", "/mnt/usb/inner",
                                             "/var/lib/docker/overlay", "/mnt/usb"}));
  EXPECT_EQ(mounts[1].source, "/dev/nvme0n1p2");
  EXPECT_EQ(mounts[1].fs_type, "xfs");
}

TEST(DiskSpace, LongestComponentPrefixWins) {
  testing::TempHome tmp;
  // Paths are checked for existence, so mount the fixture table over a temp tree.
  auto r = tmp.root();
  for (const char* d : {"vol/nested/deep", "vol/nestedx", "other"}) {
    std::filesystem::create_directories(r / d);
  }
  std::vector<MountPoint> mounts = {
      {"/", "ext4", "/dev/a", std::nullopt, true},
      {(r / "vol").string(), "ext4", "/dev/b", std::nullopt, true},
      {(r / "vol" / "nested").string(), "xfs", "/dev/c", std::nullopt, true},
      {(r / "vol").string(), "ext4", "/dev/d", std::nullopt, true},  // stacked: last wins
  };
  std::map<std::string, DiskSpace> figures = {
      {"/", {1, 10}},
      {(r / "vol").string(), {2, 20}},
      {(r / "vol" / "nested").string(), {3, 30}},
  };
  std::vector<std::string> asked;
  StatFs statfs = [&](const std::string& m) -> std::optional<DiskSpace> {
    asked.push_back(m);
    auto it = figures.find(m);
    if (it == figures.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::filesystem::path path;
    std::uint64_t free, total;
  };
  const Case cases[] = {
      {r / "vol" / "nested" / "deep", 3, 30},
      {r / "vol" / "nested" / "not" / "yet" / "there", 3, 30},  // nearest existing ancestor
      {r / "vol" / "nestedx", 2, 20},                           // not a component prefix of nested
      {r / "vol" / "nested" / "", 3, 30},
      {r / "other", 1, 10},
      {"", 0, 0},
      {"relative/path", 0, 0},
  };
  for (const auto& c : cases) {
    auto d = disk_space_for_path(c.path, mounts, statfs);
    EXPECT_EQ(d.free, c.free) << c.path;
    EXPECT_EQ(d.total, c.total) << c.path;
  }
  // A mount whose figures cannot be read gives zeros.
  auto none =
      disk_space_for_path(r / "x", {{r.string(), "ext4", "/dev/z", std::nullopt, true}}, statfs);
  EXPECT_EQ(none.free, 0u);
  EXPECT_EQ(none.total, 0u);
}

TEST(DiskSpace, ParsesEveryMountWithItsDevice) {
  auto mounts = parse_mounts(kMountinfo);
  struct Want {
    std::string path;
    std::uint64_t device;
    bool listed;
  };
  const Want want[] = {
      {"/proc", makedev(0, 20), false},
      {"/dev", makedev(0, 6), false},
      {"/", makedev(254, 0), true},
      {"/tmp", makedev(0, 27), false},
      {"/mnt/my disk", makedev(259, 2), true},
      {"/srv/share", makedev(0, 40), false},
      {"/media/cd", makedev(0, 41), false},
      {"/home/u/remote", makedev(0, 42), false},
      {"/mnt/usb", makedev(8, 17), true},
      {"/mnt/usb/inner", makedev(8, 33), true},
      {"/var/lib/docker/overlay", makedev(0, 50), true},
      {"/mnt/usb", makedev(8, 34), true},
  };
  ASSERT_EQ(mounts.size(), std::size(want));
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    EXPECT_EQ(mounts[i].path, want[i].path);
    EXPECT_EQ(mounts[i].device, want[i].device) << want[i].path;
    EXPECT_EQ(mounts[i].listed, want[i].listed) << want[i].path;
  }
}

// The mount that holds a path decides, also when it is not a listed volume: a folder on a RAM
// disk or a share gets 0 and 0, never the figures of the disk it is mounted on.
TEST(DiskSpace, TheMountHoldingThePathDecides) {
  testing::TempHome tmp;
  const auto r = tmp.root();
  for (const char* d : {"ram/models", "my disk/models", "my disk/subvol/models",
                        "my disk/share/usb/x", "stack/x", "subvol/models", "other"}) {
    std::filesystem::create_directories(r / d);
  }
  std::filesystem::create_symlink(r / "ram" / "models", r / "link-to-ram");
  std::filesystem::create_symlink(r / "my disk" / "models", r / "link-to-disk");
  std::filesystem::create_symlink(r / "my disk" / "subvol" / "models", r / "link-to-subvol");
  // "@" stands for the test's folder; mountinfo writes the space of "my disk" as \040.
  std::string text =
      "27 1 254:0 / / rw - ext4 /dev/vda1 rw\n"
      "30 27 0:27 / @/ram rw - tmpfs tmpfs rw\n"
      "31 27 259:2 / @/my\\040disk rw - xfs /dev/nvme0n1p2 rw\n"
      "32 31 0:40 / @/my\\040disk/share rw - nfs4 srv:/export rw\n"
      "33 32 8:17 / @/my\\040disk/share/usb rw - vfat /dev/sdb1 rw\n"
      "34 27 0:50 / @/stack rw - tmpfs tmpfs rw\n"
      "35 34 8:33 / @/stack rw - ext4 /dev/sdc1 rw\n";
  const std::string root = r.string();
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, root);
  }
  const auto mounts = parse_mounts(text);
  // What stat would say of each folder, by the folder the path leads to (first match).
  const std::pair<std::string, std::uint64_t> devices[] = {
      // Subvolumes: devices the table does not show.
      {root + "/my disk/subvol", makedev(0, 98)},
      {root + "/subvol", makedev(0, 99)},
      {root + "/my disk/share/usb", makedev(8, 17)},
      {root + "/my disk/share", makedev(0, 40)},
      {root + "/my disk", makedev(259, 2)},
      {root + "/ram", makedev(0, 27)},
      {root + "/stack", makedev(8, 33)},
  };
  DeviceOf device_of = [&](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
    const std::string real = std::filesystem::canonical(p).string();
    for (const auto& [prefix, dev] : devices) {
      if (real == prefix || real.starts_with(prefix + "/")) return dev;
    }
    return makedev(254, 0);
  };
  StatFs statfs = [&](const std::string& m) -> std::optional<DiskSpace> {
    if (m == "/") return DiskSpace{1, 10};
    if (m == root + "/my disk") return DiskSpace{2, 20};
    if (m == root + "/my disk/share/usb") return DiskSpace{3, 30};
    if (m == root + "/stack") return DiskSpace{4, 40};
    ADD_FAILURE() << "measured " << m;
    return DiskSpace{99, 99};
  };
  struct Case {
    std::filesystem::path path;
    std::uint64_t free, total;
  };
  const Case cases[] = {
      {r / "ram" / "models", 0, 0},
      {r / "ram" / "models" / "not" / "yet", 0, 0},
      {r / "link-to-ram", 0, 0},  // a link into the RAM disk
      {r / "my disk" / "models", 2, 20},
      {r / "link-to-disk", 2, 20},
      {r / "my disk" / "share", 0, 0},
      {r / "my disk" / "share" / "usb" / "x", 3, 30},  // a disk mounted inside the share
      {r / "stack" / "x", 4, 40},                      // the disk stacked over the RAM disk
      {r / "subvol" / "models", 1, 10},                // the longest mount point alone
      {r / "link-to-subvol", 2, 20},                   // ... above where the link leads
      {r / "other", 1, 10},
  };
  for (const auto& c : cases) {
    auto d = disk_space_for_path(c.path, mounts, statfs, device_of);
    EXPECT_EQ(d.free, c.free) << c.path;
    EXPECT_EQ(d.total, c.total) << c.path;
  }
}

TEST(DiskSpace, RealVolume) {
  // The build folder lives on a local disk on every machine this runs on (container roots
  // are overlay or ext4); the temporary folder may be a RAM disk.
  const auto here = std::filesystem::current_path();
  auto d = disk_space_for_path(here / "does" / "not" / "exist");
  EXPECT_GT(d.total, 0u);
  EXPECT_LE(d.free, d.total);
  EXPECT_EQ(disk_space_for_path("").total, 0u);
}

// A real RAM disk, where the machine has one at /dev/shm.
TEST(DiskSpace, RealRamDiskHasNoFigures) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream buf;
  buf << in.rdbuf();
  bool shm_is_tmpfs = false;
  for (const auto& m : parse_mounts(buf.str())) {
    if (m.path == "/dev/shm") shm_is_tmpfs = m.fs_type == "tmpfs";
  }
  if (!shm_is_tmpfs || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no RAM disk at /dev/shm";
  const auto dir =
      std::filesystem::path("/dev/shm") / ("qb-disk-space-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "models");
  auto d = disk_space_for_path(dir / "models" / "m");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(d.free, 0u);
  EXPECT_EQ(d.total, 0u);
}

}  // namespace
}  // namespace qb::platform
