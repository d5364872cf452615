// The work beside a transfer's receiving loop: the digest it feeds, the part file's
// checkpoints and the thread they run on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../support/threads_gone.hpp"
#include "download/checkpoint.hpp"
#include "download/digest.hpp"
#include "download/side_thread.hpp"
#include "download/staging.hpp"
#include "platform/unique_fd.hpp"

namespace qb::download {
namespace {

namespace fsys = std::filesystem;

std::string digest_of(std::string_view s) {
  Sha256 sha;
  sha.update(s.data(), s.size());
  return sha.hex();
}

TEST(StreamDigest, MatchesTheDigestOfTheWholeWhateverThePieces) {
  EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string data(20 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4096);
  Sha256 sha;
  sha.update("discarded", 9);
  sha.reset();
  for (std::size_t at = 0, n = 1; at < data.size(); at += n, n = n * 3 % 700001 + 1) {
    n = std::min(n, data.size() - at);
    sha.update(data.data() + at, n);
  }
  EXPECT_EQ(sha.hex(), digest_of(data));
}

TEST(SideThread, FinishesWhatIsQueuedBeforeItEnds) {
  std::vector<int> queued, done;
  {
    SideThread side(
        "qb-test-side", [&] { return !queued.empty(); },
        [&](SideThread::Lock& lk) {
          auto batch = std::move(queued);
          queued.clear();
          lk.unlock();
          done.insert(done.end(), batch.begin(), batch.end());
          lk.lock();
        });
    ASSERT_TRUE(side.running());
    SideThread::Lock lk(side.mutex());
    queued.push_back(0);
    side.wake();
    // Settled: the thread now sleeps on its queue, which only a wake or the stop ends.
    side.wait_idle(lk);
    for (int i = 1; i < 1000; ++i) queued.push_back(i);
  }  // the stop, with the queue full and no wake
  ASSERT_EQ(done.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(done[static_cast<std::size_t>(i)], i);
}

// A commit thread exists now; with a wait, one appears within it (a new thread names
// itself once it runs).
bool commit_thread_alive(std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (qb::testing::threads_gone("qb-dl-commit", std::chrono::milliseconds(0))) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Most files of a repository are far below the commit interval: their transfer never asks for
// a checkpoint, and must not pay for a thread that would wait for one.
TEST(Checkpoints, TheThreadStartsAtTheFirstRequest) {
  const auto dir = fsys::temp_directory_path() / ("qb-checkpoints-t-" + std::to_string(::getpid()));
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  const auto part = dir / "f.part";
  platform::UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::ftruncate(fd.get(), 4096), 0);
  {
    Checkpointer unused(fd.get(), part);
    // Watched for a while: a thread started here would have named itself by then.
    EXPECT_FALSE(commit_thread_alive(std::chrono::milliseconds(300)));
    EXPECT_FALSE(unused.finish());
  }
  {
    Checkpointer used(fd.get(), part);
    ASSERT_TRUE(used.request(4096));
    EXPECT_TRUE(commit_thread_alive(std::chrono::seconds(5)));
    EXPECT_FALSE(used.finish());
    EXPECT_EQ(read_committed_offset(part, 4096), 4096u);
  }
  EXPECT_TRUE(qb::testing::threads_gone("qb-dl-commit"));
  fsys::remove_all(dir);
}

TEST(Checkpoints, TheLastRequestIsRecordedAndAFailureSticks) {
  const auto dir = fsys::temp_directory_path() / ("qb-checkpoints-" + std::to_string(::getpid()));
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  const auto part = dir / "f.part";
  {
    platform::UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), 1 << 20), 0);
    Checkpointer checkpoints(fd.get(), part);
    for (std::uint64_t pos = 4096; pos <= (1 << 20); pos += 4096) {
      ASSERT_TRUE(checkpoints.request(pos));
    }
    EXPECT_FALSE(checkpoints.finish());
    EXPECT_EQ(read_committed_offset(part, 1 << 20), 1u << 20);
  }
  {
    // A descriptor that cannot be flushed: the checkpoint fails, and so does every later one.
    Checkpointer checkpoints(-1, part);
    (void)checkpoints.request(100);
    EXPECT_TRUE(checkpoints.finish());
    EXPECT_FALSE(checkpoints.request(200));
  }
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace qb::download
