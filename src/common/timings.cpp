#include "common/timings.hpp"

#include <atomic>
#include <memory>

namespace qb {
namespace {

std::atomic<std::shared_ptr<const Timings>>& current() {
  // The process's own timings, read by every area without a handle. Never destroyed:
  // detached threads (the daemon launch, warm-ups) may still read it while the process
  // exits.
  static auto* t =
      new std::atomic<std::shared_ptr<const Timings>>{std::make_shared<const Timings>()};
  return *t;
}

}  // namespace

Timings timings() {
  return *current().load();
}

ScopedTimings::ScopedTimings(const Timings& t) : old_(*current().load()) {
  current().store(std::make_shared<const Timings>(t));
}

ScopedTimings::~ScopedTimings() {
  current().store(std::make_shared<const Timings>(old_));
}

}  // namespace qb
