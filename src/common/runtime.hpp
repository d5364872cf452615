#pragma once
// The task runtime: an elastic pool for async commands and a separate blocking pool.
// Threads start on demand, so commands that block on a slow daemon never starve the
// others; idle threads end after a while.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qb {

class ElasticPool {
 public:
  using Job = std::move_only_function<void()>;
  // keep: threads kept alive while idle; cap: most threads at once (jobs beyond wait).
  ElasticPool(std::size_t keep, std::size_t cap,
              std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~ElasticPool();  // waits for running and queued jobs
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void post(Job job);
  std::size_t threads() const;

 private:
  void worker();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;
  std::size_t keep_, cap_;
  std::chrono::milliseconds idle_;
  std::size_t threads_ = 0, idle_threads_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  Runtime();
  // Async command bodies and tasks.
  void spawn(ElasticPool::Job job) { tasks_.post(std::move(job)); }
  // Work that blocks for long (benchmarks, probes).
  void spawn_blocking(ElasticPool::Job job) { blocking_.post(std::move(job)); }

  // The process-wide runtime (created on first use, never destroyed: the process ends
  // with _exit while tasks may still run).
  static Runtime& global();

 private:
  ElasticPool tasks_;
  ElasticPool blocking_;
};

}  // namespace qb
