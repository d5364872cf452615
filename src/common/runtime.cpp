#include "common/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace qb {

ElasticPool::ElasticPool(std::size_t keep, std::size_t cap, std::chrono::milliseconds idle)
    : keep_(keep), cap_(std::max<std::size_t>(cap, 1)), idle_(idle) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lk, [&] { return threads_ == 0; });
}

void ElasticPool::post(Job job) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(job));
  if (idle_threads_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_ < cap_) {
    ++threads_;
    // Detached on purpose: the pool counts its threads and the destructor waits for them.
    std::thread([this] { worker(); }).detach();
  }
}

std::size_t ElasticPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void ElasticPool::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      try {
        job();
      } catch (...) {
        // Whoever posted it answers for its errors; an escaped one must not end the process.
        std::fputs("a pool job threw; it was dropped\n", stderr);
      }
      job = nullptr;
      lk.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_threads_;
    bool woke = cv_.wait_for(lk, idle_, [&] { return !queue_.empty() || stopping_; });
    --idle_threads_;
    if (!woke && threads_ > keep_) break;
  }
  --threads_;
  if (threads_ == 0) done_cv_.notify_all();
}

Runtime::Runtime()
    : tasks_(std::max(4u, std::thread::hardware_concurrency()), 512),
      blocking_(0, 64, std::chrono::seconds(10)) {}

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime();  // never destroyed, see header
  return *rt;
}

}  // namespace qb
