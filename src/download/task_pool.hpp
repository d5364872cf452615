#pragma once
// The worker pool of a transfer: tasks start in index order on a few threads, at most a set
// number of them at once.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace qb::download {

struct PoolShape {
  std::size_t tasks = 0;
  int permits = 1;          // tasks running at once (at least one)
  std::size_t threads = 1;  // at most; never more than the tasks
  std::chrono::milliseconds poll{20};
};

// Runs task(i) for every i below shape.tasks and returns once its threads are joined; poll()
// runs on the calling thread every shape.poll meanwhile. A task releases its permit when it
// returns, so what it settles before that is seen by the tasks that start after it. Fewer
// threads than asked serve when the system refuses some. Error: not one thread started (the
// system's text).
std::expected<void, std::string> run_task_pool(const PoolShape& shape,
                                               const std::function<void(std::size_t)>& task,
                                               const std::function<void()>& poll);

}  // namespace qb::download
