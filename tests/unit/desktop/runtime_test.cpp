#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <stdexcept>

namespace qb {
namespace {

// Many tasks that block at once must all run: none waits for another to finish.
TEST(ElasticPool, BlockedTasksDoNotStarveOthers) {
  ElasticPool pool(2, 256, std::chrono::milliseconds(200));
  constexpr int kTasks = 40;
  std::latch all_started(kTasks);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  for (int i = 0; i < kTasks; ++i) {
    pool.post([&] {
      all_started.count_down();
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    });
  }
  all_started.wait();  // would hang with a small fixed pool
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(ElasticPool, CapLimitsThreadsAndQueuedJobsStillRun) {
  std::atomic<int> done{0};
  {
    ElasticPool pool(0, 2, std::chrono::milliseconds(50));
    for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
    EXPECT_LE(pool.threads(), 2u);
  }  // the destructor waits for the queue
  EXPECT_EQ(done.load(), 100);
}

// A job that throws is dropped; the pool and the process go on with the next.
TEST(ElasticPool, AThrowingJobIsDropped) {
  ElasticPool pool(1, 1);
  std::latch ran(1);
  pool.post([] { throw std::runtime_error("worker fault"); });
  pool.post([&] { ran.count_down(); });
  ran.wait();
  SUCCEED();
}

}  // namespace
}  // namespace qb
