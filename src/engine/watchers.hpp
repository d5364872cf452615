#pragma once
// The engine log and exit watchers: two threads per client family that carry the engine's
// log ("engine-log") and its end ("engine-exit") to the page for the life of the process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/timings.hpp"
#include "daemon/client.hpp"
#include "daemon/records.hpp"
#include "engine/runtime.hpp"

namespace qb::engine {

struct LogRecord {
  std::uint64_t seq = 0;
  std::string kind = "line";
  std::string text;
};
// The JSON of one "data:" line; unknown keys ignored, kind null or a missing seq or text
// unreadable.
std::expected<LogRecord, std::string> read_log_record(std::string_view json);

// Starts both watchers once per client and its copies (the client's shared flag).
void ensure_engine_watchers(const daemon::DaemonClient& client, const EngineRuntime& rt);

// GET /engine/logs?since=N without a deadline, each line of the answer handed to on_line
// (which returns false to stop). Errors: the unreachable text, or "daemon {}: log stream
// refused" for an error status (the body unread).
std::expected<void, std::string> open_daemon_log_stream(
    const daemon::DaemonClient& client, std::uint64_t since,
    const std::function<bool(std::string_view line)>& on_line);

// One line of the stream: a readable "data:" record moves the cursor and is broadcast
// (progress markers hidden). False when the stream must end (a line that is not UTF-8).
bool pump_engine_log_line(std::string_view line, std::atomic<std::uint64_t>& cursor,
                          const EventSink& sink);

void engine_log_watcher(daemon::DaemonClient client, EngineRuntime rt);
void engine_exit_watcher(daemon::DaemonClient client, EngineRuntime rt);

// The exit watcher's decision per status poll: the engine-exit payload to send, if any.
// A daemon that stays unreachable for `unreachable_grace` while it ran an engine ends that
// engine's watch with code null: a short outage neither triggers nor loses an exit, but a dead
// daemon does not leave its engine running on the page for ever.
class ExitTracker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ExitTracker(
      std::chrono::milliseconds unreachable_grace = timings().engine_exit_unreachable);
  void first(const daemon::DaemonResult<daemon::DaemonStatus>& s);
  std::optional<Json> next(const daemon::DaemonResult<daemon::DaemonStatus>& s,
                           Clock::time_point now = Clock::now());

 private:
  std::chrono::milliseconds grace_;
  bool had_pid_ = false;
  std::uint32_t last_pid_ = 0;
  std::optional<Clock::time_point> unreachable_since_;
};

}  // namespace qb::engine
