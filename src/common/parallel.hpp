#pragma once
// One fork-join loop for independent items (scan entries, shards, index parts): a few threads
// take indices from a shared counter, so a thread slowed by other work on the machine takes
// fewer. The calling thread is one of the workers.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace qb {

// How many threads `items` deserve at `per_thread` items each: at least 1, at most the
// machine's cores and 8.
inline std::size_t parallel_threads(std::size_t items, std::size_t per_thread = 1) {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min<std::size_t>({cores, 8, items / per_thread}));
}

// Calls body(index, worker) for every index in [0, n) on `threads` threads; `worker` (0 to
// threads - 1) picks per-thread scratch. A body that returns false stops the loop (indices not
// yet taken are skipped) and makes the result false. The first exception a body throws stops
// the loop too and is rethrown here once every thread has ended.
template <class Body>
bool parallel_for(std::size_t n, std::size_t threads, Body&& body) {
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(n, 1));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::vector<std::exception_ptr> errors(threads);
  auto work = [&](std::size_t worker) {
    try {
      while (!stopped.load(std::memory_order_relaxed)) {
        std::size_t i = next.fetch_add(1);
        if (i >= n) break;
        if (!body(i, worker)) stopped = true;
      }
    } catch (...) {
      errors[worker] = std::current_exception();
      stopped = true;
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (std::size_t w = 1; w < threads; ++w) pool.emplace_back(work, w);
    work(0);
  }
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  return !stopped;
}

}  // namespace qb
