/*
 * Checks that replacing a file is all or nothing. The new contents go to a temporary sibling which
 * is then renamed over the target, so a failure at any step must leave the old target as it was
 * and no temporary behind. The tests force a failure at each step in turn: creating the parent
 * folder, writing, and renaming. The rest covers the temporary's name, which carries the writer's
 * pid, the sweep that uses that pid to spot leftovers, and the permissions of new files and
 * folders.
 */
#include "config/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "temp_home.hpp"

namespace qb::config {
namespace {

using testing::read_file;
using testing::temp_leftovers;
using testing::write_file;

TEST(AtomicWrite, CreatesParentsAndReplaces) {
  testing::TempHome tmp;
  auto target = tmp.root() / "a" / "b" / "doc.json";
  ASSERT_TRUE(write_file_atomic(target, "one"));
  EXPECT_EQ(read_file(target), "one");
  // The length of 9 counts the NUL inside, which must reach the file like any other byte.
  ASSERT_TRUE(write_file_atomic(target, std::string("two\0bytes", 9)));
  EXPECT_EQ(read_file(target), std::string("two\0bytes", 9));
  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(temp_leftovers(target.parent_path()), 0);
}

TEST(AtomicWrite, ParentThatIsAFileFailsToCreate) {
  testing::TempHome tmp;
  // A regular file stands where a folder is needed, so creating the parent fails, and the error
  // names that parent rather than the target.
  write_file(tmp.root() / "plain", "x");
  auto r = write_file_atomic(tmp.root() / "plain" / "sub" / "doc.json", "y");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("failed to create " + (tmp.root() / "plain" / "sub").string() + ": "))
      << r.error();
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporary) {
  testing::TempHome tmp;
  // A non-empty folder cannot be replaced by a file.
  auto target = tmp.root() / "doc.json";
  // Writing inside the target turns it into a folder. The temporary is then written in full and
  // only the rename fails, which makes the last check one of clean-up after a complete write.
  write_file(target / "inside", "keep");
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to replace " + target.string() + ": ")) << r.error();
  EXPECT_EQ(read_file(target / "inside"), "keep");
  EXPECT_EQ(temp_leftovers(tmp.root()), 0);
}

TEST(AtomicWrite, FailedWriteKeepsOldFileAndNoTemporary) {
  testing::TempHome tmp;
  auto target = tmp.root() / "doc.json";
  write_file(target, "old contents");
  // A file-size limit makes the write itself fail (root ignores permission bits).
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ kills the process. With it ignored, a write past the limit returns an error
  // instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit drops, so it can be raised again without privileges. Four of the 24 bytes
  // fit, so the failure can come after part of the data is written.
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(target, "much longer new contents");
  // Both are restored before the first assertion, because a failed ASSERT leaves the test at once
  // and the limit would then apply to everything the process writes later.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to write " + target.string() + ".tmp.")) << r.error();
  EXPECT_EQ(read_file(target), "old contents");
  EXPECT_EQ(temp_leftovers(tmp.root()), 0);
}

TEST(AtomicWrite, TemporaryNameIsASiblingWithPidAndTime) {
  testing::TempHome tmp;
  auto target = tmp.root() / "doc.json";
  // A zero file-size limit fails the write, so the error shows the temporary path.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // With a limit of 0 even this single byte cannot be written.
  small.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomic(target, "x");
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  std::string prefix =
      "failed to write " + target.string() + ".tmp." + std::to_string(getpid()) + "-";
  ASSERT_TRUE(r.error().starts_with(prefix)) << r.error();
  // What follows the prefix is the number and then a colon with the system's reason, so the text
  // up to the colon must be digits only.
  std::string rest = r.error().substr(prefix.size());
  auto colon = rest.find(':');
  ASSERT_NE(colon, std::string::npos);
  std::string ns = rest.substr(0, colon);
  EXPECT_FALSE(ns.empty());
  EXPECT_EQ(ns.find_first_not_of("0123456789"), std::string::npos) << ns;
}

TEST(AtomicWrite, OnlyLeftoversOfGoneWritersAreSwept) {
  testing::TempHome tmp;
  // A child that has ended and been waited for yields a pid that no process holds. Without the
  // wait it would stay a zombie and still count as existing. The child uses _exit so that it does
  // not run the test program's exit handlers.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const auto dir = tmp.root();
  const std::string g = std::to_string(gone);
  struct Case {
    std::string name;
    // True only for a non-empty name, then ".tmp.", a gone pid, a dash and nothing but digits. In
    // the second row the last ".tmp." is the one that counts.
    bool removed;
  } cases[] = {
      {"doc.json.tmp." + g + "-1700000000000000000", true},
      {"a.tmp.b.json.tmp." + g + "-5", true},
      {"doc.json.tmp." + std::to_string(::getpid()) + "-5", false},   // this process
      {"doc.json.tmp." + std::to_string(::getppid()) + "-5", false},  // alive
      {"doc.json.tmp." + g + "-", false},
      {"doc.json.tmp.-5", false},
      {"doc.json.tmp." + g + "-5x", false},
      {"doc.json.tmp.x" + g + "-5", false},
      {".tmp." + g + "-5", false},
      {"doc.json", false},
  };
  for (const auto& c : cases) write_file(dir / c.name, "x");
  // The name matches, but a folder must not be swept.
  std::filesystem::create_directories(dir / ("folder.tmp." + g + "-5"));
  // The two rows marked as removed; the folder is not counted.
  EXPECT_EQ(remove_stale_temporaries(dir), 2);
  for (const auto& c : cases)
    EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / ("folder.tmp." + g + "-5")));
  // A missing folder gives a count of zero rather than a failure.
  EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0);
}

TEST(AtomicWrite, PrivateFilesAndFoldersAndSharedAsBefore) {
  testing::TempHome tmp;
  auto mode = [](const std::filesystem::path& p) {
    return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
  };
  auto priv = tmp.root() / "p" / "q" / "doc.json";
  ASSERT_TRUE(write_file_atomic(priv, "x", Access::Private));
  EXPECT_EQ(mode(priv), 0600u);
  EXPECT_EQ(mode(priv.parent_path()), 0700u);
  // Both folders made on the way are private, not just the one that holds the file.
  EXPECT_EQ(mode(priv.parent_path().parent_path()), 0700u);
  // The shared modes depend on the umask, so it is fixed here: 0666 without 022 gives 0644 for the
  // file, and 0777 without 022 gives 0755 for the folder.
  mode_t old = ::umask(022);
  auto shared = tmp.root() / "s" / "doc.json";
  ASSERT_TRUE(write_file_atomic(shared, "x"));
  ::umask(old);
  EXPECT_EQ(mode(shared), 0644u);
  EXPECT_EQ(mode(shared.parent_path()), 0755u);
}

}  // namespace
}  // namespace qb::config
