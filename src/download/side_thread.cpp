#include "download/side_thread.hpp"

#include <pthread.h>

#include <system_error>

namespace qb::download {

SideThread::SideThread(const char* name, std::function<bool()> has_work,
                       std::function<void(Lock&)> step)
    : name_(name), has_work_(std::move(has_work)), step_(std::move(step)) {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error&) {
  }
}

void SideThread::run(const std::stop_token& stop) {
  (void)pthread_setname_np(pthread_self(), name_);
  // The stop is told under the lock, so it cannot slip between the test and the wait.
  std::stop_callback wake_on_stop(stop, [this] {
    std::lock_guard lk(mu_);
    work_.notify_all();
  });
  Lock lk(mu_);
  while (true) {
    work_.wait(lk, [&] { return stop.stop_requested() || has_work_(); });
    if (!has_work_()) return;  // stopping, with nothing left
    busy_ = true;
    step_(lk);
    busy_ = false;
    if (waiting_ > 0) settled_.notify_all();
  }
}

}  // namespace qb::download
