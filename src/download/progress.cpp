/*
 * Turns the byte counters of one download into "download-progress" events for the sink. Transfer
 * threads update the atomic counters without a lock; the throttled and immediate emitters take
 * mu_, which guards the time of the last event. Each emitter checks the cancel flag before it
 * builds an event.
 */
#include "download/progress.hpp"

#include <algorithm>

#include "download/log.hpp"

namespace qb::download {

DownloadProgressReporter::DownloadProgressReporter(std::string id, std::uint64_t total,
                                                   EventSink sink,
                                                   std::shared_ptr<std::atomic<bool>> cancel,
                                                   MonoClock clock)
    : id_(std::move(id)),
      sink_(std::move(sink)),
      cancel_(std::move(cancel)),
      clock_(clock ? std::move(clock)
                   : MonoClock([] { return std::chrono::steady_clock::now(); })) {
  total_bytes = total;
}

void DownloadProgressReporter::raise_done(std::uint64_t v) {
  auto cur = done_bytes.load();
  // A failed exchange reloads cur, so the loop ends once another thread has stored v or more.
  while (cur < v && !done_bytes.compare_exchange_weak(cur, v)) {
  }
}

// Call with mu_ held: it guards logged_suppressed_, which keeps the log to one line.
bool DownloadProgressReporter::suppressed() {
  if (!cancel_->load()) return false;
  if (!logged_suppressed_) {
    logged_suppressed_ = true;
    download_log(fmt::format("{}: progress suppressed (cancel flag set)", id_));
  }
  return true;
}

void DownloadProgressReporter::emit(std::uint64_t done) {
  const auto total = total_bytes.load();
  // A total of 0 means unknown and does not clamp. With total 100, done 120 and resumed 110 both
  // go out as 100.
  if (total != 0) done = std::min(done, total);
  const auto resumed = std::min(resumed_bytes.load(), done);
  Json p = Json::object();
  p["id"] = id_;
  p["done_bytes"] = done;
  p["total_bytes"] = total;
  p["resumed_bytes"] = resumed;
  send("download-progress", p);
}

void DownloadProgressReporter::emit_progress_throttled() {
  std::unique_lock lock(mu_);
  if (suppressed()) return;
  const auto now = clock_();
  // The first event passes, as last_emit_ is empty; 99.9 ms truncates to 99 and is held back.
  if (last_emit_ &&
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_emit_).count() < 100) {
    return;
  }
  last_emit_ = now;
  emit(done_bytes.load());
}

void DownloadProgressReporter::emit_progress_now() {
  std::unique_lock lock(mu_);
  if (cancel_->load()) return;
  last_emit_ = clock_();
  emit(done_bytes.load());
}

void DownloadProgressReporter::emit_progress_final() {
  if (cancel_->load()) return;
  const auto total = total_bytes.load();
  Json p = Json::object();
  p["id"] = id_;
  p["done_bytes"] = total;
  p["total_bytes"] = total;
  p["resumed_bytes"] = std::min(total, resumed_bytes.load());
  send("download-progress", p);
}

}  // namespace qb::download
