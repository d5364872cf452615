#pragma once
// A conversion's progress watch (the daemon log's progress lines become "convert-progress")
// and its stall check ("convert-stalled" once per minute while the log is silent and the
// staging folder has stopped changing).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/client.hpp"
#include "engine/runtime.hpp"

namespace qb::convert {

using Clock = std::chrono::steady_clock;

// Shared by the worker and the pump of one job.
struct ProgressWatch {
  std::string id;
  engine::EventSink sink;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::chrono::milliseconds gap{100};  // least gap between two events of one phase

  void touch(Clock::time_point t);
  Clock::time_point last_activity() const;

  // The pump's own.
  std::optional<std::string> last_phase;
  std::optional<Clock::time_point> last_emit;

  ProgressWatch(std::string model_id, engine::EventSink s, std::shared_ptr<std::atomic<bool>> c,
                Clock::time_point start);

 private:
  mutable std::mutex mu_;
  Clock::time_point last_activity_;
};

// One log record's text.
void scan_convert_progress(ProgressWatch& w, std::string_view text, Clock::time_point now);
void scan_convert_progress(ProgressWatch& w, std::string_view text);

// The pump thread's body: the log stream from the client's cursor (read, never advanced)
// until the done flag or the stream's end; no retry.
void pump_convert_progress(daemon::DaemonClient client, std::shared_ptr<ProgressWatch> w);

struct StagingSnapshot {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::optional<std::filesystem::file_time_type> newest;
  bool operator==(const StagingSnapshot&) const = default;
};
// The direct entries of dir; none when it cannot be listed.
std::optional<StagingSnapshot> snapshot_staging(const std::filesystem::path& dir);

struct StallLimits {
  std::chrono::milliseconds silence{1200000};
  std::chrono::milliseconds snapshot_every{30000};
};

struct StallState {
  std::optional<std::uint64_t> last_minute;
  std::optional<StagingSnapshot> previous;
  std::optional<Clock::time_point> last_snapshot;
};

// At a "running" poll.
void stall_check(Clock::time_point last_activity, StallState& s,
                 const std::filesystem::path& staging, const std::string& id,
                 const engine::EventSink& sink, const StallLimits& limits, Clock::time_point now);

}  // namespace qb::convert
