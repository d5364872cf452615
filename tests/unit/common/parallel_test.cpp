#include "common/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qb {
namespace {

TEST(ParallelFor, EveryIndexOnceOnItsWorkers) {
  for (std::size_t threads : {1u, 3u, 8u}) {
    std::vector<std::atomic<int>> hits(1000);
    std::atomic<bool> worker_in_range{true};
    EXPECT_TRUE(parallel_for(hits.size(), threads, [&](std::size_t i, std::size_t w) {
      if (w >= threads) worker_in_range = false;
      ++hits[i];
      return true;
    }));
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_TRUE(worker_in_range);
  }
  EXPECT_TRUE(parallel_for(0, 4, [](std::size_t, std::size_t) { return false; }));
}

TEST(ParallelFor, AFalseBodyStopsTheRest) {
  std::atomic<std::size_t> calls{0};
  EXPECT_FALSE(parallel_for(100000, 4, [&](std::size_t i, std::size_t) {
    ++calls;
    return i != 10;
  }));
  EXPECT_LT(calls.load(), 100000u);
}

TEST(ParallelFor, AThrowingBodyReachesTheCallerAfterEveryWorkerStopped) {
  std::atomic<int> running{0};
  EXPECT_THROW(parallel_for(10000, 4,
                            [&](std::size_t i, std::size_t) {
                              ++running;
                              if (i == 50) {
                                --running;
                                throw std::runtime_error("bad entry");
                              }
                              --running;
                              return true;
                            }),
               std::runtime_error);
  EXPECT_EQ(running.load(), 0);  // no body still runs once the caller has the exception
}

// Helpers are kept between loops: loops run inside loop bodies and from several threads at once
// must all finish, and a helper that arrives after its loop ended must not touch it (many tiny
// loops leave such helpers queued).
TEST(ParallelFor, NestedConcurrentAndTinyLoopsFinish) {
  std::atomic<std::size_t> inner{0};
  auto nested = [&] {
    EXPECT_TRUE(parallel_for(8, 8, [&](std::size_t, std::size_t) {
      return parallel_for(50, 8, [&](std::size_t, std::size_t) {
        ++inner;
        return true;
      });
    }));
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) callers.emplace_back(nested);
  for (auto& c : callers) c.join();
  EXPECT_EQ(inner.load(), 4u * 8 * 50);

  for (std::size_t round = 0; round < 2000; ++round) {
    std::size_t n = 1 + round % 3;
    std::vector<int> hits(n, 0);
    EXPECT_TRUE(parallel_for(n, 8, [&](std::size_t i, std::size_t) {
      ++hits[i];
      return true;
    }));
    ASSERT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(n)) << round;
  }
}

TEST(ParallelFor, ThreadsFollowTheItems) {
  EXPECT_EQ(parallel_threads(0, 16), 1u);
  EXPECT_EQ(parallel_threads(15, 16), 1u);
  EXPECT_LE(parallel_threads(10000, 1), 8u);
  EXPECT_GE(parallel_threads(10000, 1), 1u);
}

}  // namespace
}  // namespace qb
