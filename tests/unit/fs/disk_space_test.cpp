#include <gtest/gtest.h>

#include <map>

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
      {"/", "ext4", "/dev/a"},
      {(r / "vol").string(), "ext4", "/dev/b"},
      {(r / "vol" / "nested").string(), "xfs", "/dev/c"},
      {(r / "vol").string(), "ext4", "/dev/d"},  // stacked over the first: last wins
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
  auto none = disk_space_for_path(r / "x", {{(r).string(), "ext4", "/dev/z"}}, statfs);
  EXPECT_EQ(none.free, 0u);
  EXPECT_EQ(none.total, 0u);
}

TEST(DiskSpace, RealVolume) {
  testing::TempHome tmp;
  auto d = disk_space_for_path(tmp.root() / "does" / "not" / "exist");
  // The test folder lives on a local disk on every machine this runs on (container roots are
  // overlay or ext4).
  EXPECT_GT(d.total, 0u);
  EXPECT_LE(d.free, d.total);
  EXPECT_EQ(disk_space_for_path("").total, 0u);
}

}  // namespace
}  // namespace qb::platform
