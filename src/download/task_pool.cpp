#include "download/task_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qb::download {

std::expected<void, std::string> run_task_pool(const PoolShape& shape,
                                               const std::function<void(std::size_t)>& task,
                                               const std::function<void()>& poll) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;
  int active = 0;  // tasks holding one of the permits
  std::size_t finished_threads = 0;
  const int permits = std::max(1, shape.permits);
  const std::size_t nthreads = std::min(shape.tasks, std::max<std::size_t>(1, shape.threads));
  auto worker = [&] {
    (void)pthread_setname_np(pthread_self(), "qb-dl-worker");
    std::unique_lock lock(mu);
    // A permit first, then the next task: tasks start in index order, at most `permits`
    // at once.
    cv.wait(lock, [&] { return active < permits || next >= shape.tasks; });
    if (next < shape.tasks) {
      ++active;
      // The permit goes straight on to this thread's next task: between two files no other
      // thread is woken.
      while (next < shape.tasks) {
        const std::size_t i = next++;
        lock.unlock();
        task(i);
        lock.lock();
      }
      --active;
    }
    ++finished_threads;
    cv.notify_all();
  };
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < nthreads; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error& e) {
      if (threads.empty()) return std::unexpected(std::string(e.what()));
      break;  // fewer workers: the permits are shared all the same
    }
  }
  {
    std::unique_lock lock(mu);
    while (finished_threads < threads.size()) {
      cv.wait_for(lock, shape.poll);
      lock.unlock();
      poll();
      lock.lock();
    }
  }
  return {};  // the threads join as they go
}

}  // namespace qb::download
