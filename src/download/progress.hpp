#pragma once
// The one sender of "download-progress": throttled to one event per 100 ms, silent after
// cancel, with done clamped to total and resumed to done.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/events.hpp"
#include "common/json.hpp"

namespace qb::download {

using EventSink = qb::EventSink;
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

class DownloadProgressReporter {
 public:
  DownloadProgressReporter(std::string id, std::uint64_t total, EventSink sink,
                           std::shared_ptr<std::atomic<bool>> cancel, MonoClock clock = {});

  const std::string& id() const { return id_; }
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint64_t> resumed_bytes{0};
  const std::shared_ptr<std::atomic<bool>>& cancel() const { return cancel_; }
  bool cancelled() const { return cancel_->load(); }

  // Raises done_bytes to at least v (never backwards).
  void raise_done(std::uint64_t v);

  void emit_progress_throttled();  // nothing when < 100 whole ms since the last event
  void emit_progress_now();        // always (unless cancelled); restarts the window
  void emit_progress_final();      // done = total; leaves the window alone

  void send(std::string_view event, const Json& payload) const {
    if (sink_) sink_(event, payload);
  }

 private:
  bool suppressed();
  void emit(std::uint64_t done);
  std::string id_;
  EventSink sink_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  MonoClock clock_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_emit_;
  bool logged_suppressed_ = false;
};

}  // namespace qb::download
