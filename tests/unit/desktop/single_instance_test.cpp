/*
 * Exercises the single-instance hand-over on real files and sockets: a private runtime folder is
 * made, the first launch takes a lock in it, and a later launch sends its arguments and working
 * directory to the first. Each test points XDG_RUNTIME_DIR at its own temporary root before asking
 * for the folder.
 */
#include "desktop/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <thread>

#include "platform/env.hpp"

namespace qb::desktop {
namespace {

struct TempRuntime {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qb-si-" + std::to_string(getpid()));
  // Built from root, so it must stay declared after it: members are initialised in declaration
  // order.
  platform::ScopedEnv env{"XDG_RUNTIME_DIR", root.string()};
  TempRuntime() {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
  }
  ~TempRuntime() { std::filesystem::remove_all(root); }
};

TEST(SingleInstance, PrivateFolderIsCreatedWithMode0700) {
  TempRuntime t;
  auto dir = private_runtime_dir("quillberg-desktop");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, t.root / "quillberg-desktop");
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir->c_str(), 0755);
  // An existing folder with a wider mode is refused, not tightened.
  EXPECT_FALSE(private_runtime_dir("quillberg-desktop"));
  ::chmod(dir->c_str(), 0700);
  std::filesystem::remove(*dir);
  std::filesystem::create_directory_symlink(t.root, *dir);
  EXPECT_FALSE(private_runtime_dir("quillberg-desktop"));
}

TEST(SingleInstance, SecondLaunchForwardsToThePrimary) {
  TempRuntime t;
  auto dir = private_runtime_dir("quillberg-desktop");
  ASSERT_TRUE(dir);
  auto first = InstanceLock::try_primary(*dir, "app");
  ASSERT_TRUE(first && *first);
  auto second = InstanceLock::try_primary(*dir, "app");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second primary while the first holds the lock";

  std::optional<Forwarded> got;
  std::thread server([&] {
    // The wait is bounded, so a launch that never connects fails the test instead of hanging the
    // join.
    pollfd p{(*first)->listen_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    got = (*first)->accept_one(std::chrono::seconds(2));
  });
  Forwarded f{{"--flag", "x"}, "/some/dir"};
  EXPECT_TRUE(forward_to_primary(*dir, "app", f, std::chrono::seconds(3)));
  server.join();
  // Read only after the join, which orders the server thread's write to this unlocked variable.
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, f.args);
  EXPECT_EQ(got->cwd, "/some/dir");

  (*first)->release();
  // The first lock object is still alive here, so the explicit release frees the lock.
  auto again = InstanceLock::try_primary(*dir, "app");
  ASSERT_TRUE(again && *again) << "released lock is free again";
}

TEST(SingleInstance, NoPrimaryMeansForwardGivesUp) {
  TempRuntime t;
  auto dir = private_runtime_dir("quillberg-desktop");
  ASSERT_TRUE(dir);
  EXPECT_FALSE(forward_to_primary(*dir, "nobody", {}, std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace qb::desktop
