#pragma once
// How often something that dies may be brought back by itself: a crash now and then is
// recovered without asking, one that keeps coming back is a fault to show the user, who
// then chooses. Time comes in from the caller, so tests need no clock.
#include <chrono>
#include <cstddef>
#include <deque>

namespace qb::desktop {

class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;

  RestartBudget(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // Records one death at `now`; true while fewer than `limit` deaths fell within the last
  // `window` (this one included), so an automatic restart may follow.
  bool record(Clock::time_point now) {
    deaths_.push_back(now);
    while (!deaths_.empty() && now - deaths_.front() >= window_) deaths_.pop_front();
    return deaths_.size() < limit_;
  }
  // The user asked for a restart: the count starts over.
  void reset() { deaths_.clear(); }
  // Deaths within the window as of the last record().
  std::size_t recent() const { return deaths_.size(); }
  std::size_t limit() const { return limit_; }
  Clock::duration window() const { return window_; }

 private:
  std::size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> deaths_;
};

}  // namespace qb::desktop
