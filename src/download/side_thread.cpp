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
  Lock lk(mu_);
  // Returns false only once the stop is asked and nothing is queued.
  while (work_.wait(lk, stop, [&] { return has_work_(); })) {
    busy_ = true;
    step_(lk);
    busy_ = false;
    if (waiting_ > 0) settled_.notify_all();
  }
}

}  // namespace qb::download
