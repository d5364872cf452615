#pragma once
// One fork-join loop for independent items (scan entries, shards, index parts): a few threads
// take indices from a shared counter, so a thread slowed by other work on the machine takes
// fewer. The calling thread is one of the workers.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qb {

// How many threads `items` deserve at `per_thread` items each: at least 1, at most the
// machine's cores and 8.
inline std::size_t parallel_threads(std::size_t items, std::size_t per_thread = 1) {
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min<std::size_t>({cores, 8, items / per_thread}));
}

namespace detail {

// Helper threads kept for the life of the process: starting threads for every loop cost more
// than small loops (a few parts of one header) take to run. Never destroyed, so a loop run
// while statics are torn down still finds it.
class ParallelPool {
 public:
  static ParallelPool& instance() {
    static ParallelPool* pool = new ParallelPool(parallel_threads(~std::size_t{0}) - 1);
    return *pool;
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  explicit ParallelPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
  }

  void serve() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// What the helpers of one loop share. A helper that starts after the caller has finished the
// loop does nothing; the caller waits only for helpers that did start, so a loop never waits
// for a busy pool (loops inside loop bodies included).
struct ParallelLoop {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t active = 0;
  bool closed = false;
  std::function<void(std::size_t)> work;
};

}  // namespace detail

// Calls body(index, worker) for every index in [0, n) on up to `threads` threads; `worker` (0
// to threads - 1) picks per-thread scratch. The helpers come from a kept pool, so bodies must
// not wait for one another. A body that returns false stops the loop (indices not yet taken
// are skipped) and makes the result false. The first exception a body throws stops the loop
// too and is rethrown here once every thread has ended.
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
  if (threads > 1) {
    auto loop = std::make_shared<detail::ParallelLoop>();
    loop->work = work;
    auto& pool = detail::ParallelPool::instance();
    for (std::size_t w = 1; w < threads; ++w) {
      pool.post([loop, w] {
        {
          std::lock_guard lock(loop->mu);
          if (loop->closed) return;
          ++loop->active;
        }
        loop->work(w);
        std::lock_guard lock(loop->mu);
        if (--loop->active == 0) loop->cv.notify_all();
      });
    }
    work(0);
    std::unique_lock lock(loop->mu);
    loop->closed = true;
    loop->cv.wait(lock, [&] { return loop->active == 0; });
  } else {
    work(0);
  }
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  return !stopped;
}

}  // namespace qb
