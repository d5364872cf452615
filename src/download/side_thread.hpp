#pragma once
// One thread beside a transfer's receiving loop that works off what the loop queues (the
// digest of the bytes, the checkpoints of a part file), so the socket reads and the writes
// keep going while that work runs. When the system gives no thread the owner works inline.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qb::download {

class SideThread {
 public:
  using Lock = std::unique_lock<std::mutex>;

  // has_work (under the lock): whether anything is queued. step (on the thread, under the
  // lock): takes what is queued, unlocks to work on it and locks again to settle it. Queued
  // work is finished before the thread ends. The owner declares its SideThread after the data
  // both callbacks touch, so the thread is joined before that data goes.
  SideThread(const char* name, std::function<bool()> has_work, std::function<void(Lock&)> step);
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  bool running() const { return thread_.joinable(); }
  std::mutex& mutex() { return mu_; }
  // After queuing work, under the lock.
  void wake() { work_.notify_one(); }
  // Under the lock: waits until ready() holds, rechecked after each step the thread settles.
  template <class Ready>
  void wait(Lock& lk, Ready ready) {
    ++waiting_;
    settled_.wait(lk, ready);
    --waiting_;
  }
  // Under the lock: waits until nothing is queued and no step runs.
  void wait_idle(Lock& lk) {
    wait(lk, [&] { return !has_work_() && !busy_; });
  }

 private:
  void run(const std::stop_token& stop);

  const char* name_;
  std::function<bool()> has_work_;
  std::function<void(Lock&)> step_;
  std::mutex mu_;
  std::condition_variable work_;     // work for the thread, or the stop
  std::condition_variable settled_;  // a step settled
  int waiting_ = 0;                  // callers in wait()
  bool busy_ = false;                // a step runs
  std::jthread thread_;              // last: stopped and joined before the rest goes
};

}  // namespace qb::download
