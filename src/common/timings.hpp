#pragma once
// The durations the back end waits for, in one place. Production code reads timings();
// tests install short ones with ScopedTimings.
#include <chrono>

namespace qb {

using Millis = std::chrono::milliseconds;

struct Timings {
  // HTTP to the engine daemon.
  Millis daemon_connect{5000};
  Millis daemon_health{2000};
  Millis daemon_request{30000};  // status, metrics, start, accounting, checkpoint status/cancel
  Millis daemon_long{45000};     // stop, shutdown, checkpoint start
  // After a failed reading of the daemon token (the keyring locked or slow), the least pause
  // before a request reads it again.
  Millis daemon_token_retry{30000};
  // Daemon launch: how long to wait for health, and how often to ask; a daemon this program
  // started and now ends (it never answered, or it is still there at quit) gets
  // launch_kill_grace between SIGTERM and SIGKILL.
  Millis launch_deadline{15000};
  Millis launch_poll{500};
  Millis launch_kill_grace{2000};
  // The session ending on a signal: how long its quit may take before the program exits all
  // the same, how long a forced quit after a second signal may take, and how long the page
  // gets to store the final receipt (it acknowledges the receipt once stored), asked every
  // receipt_store_poll.
  Millis session_quit{12000};
  Millis session_force_quit{5000};
  Millis receipt_store_wait{3000};
  Millis receipt_store_poll{100};
  // Headless host: a request's line and headers must arrive within host_request_head of its
  // first byte; a connection may stay silent for host_idle between requests.
  Millis host_request_head{5000};
  Millis host_idle{5000};
  // Model conversion: the status poll period, how long failing polls are tolerated, the log
  // silence before the staging folder is watched, the gap between its snapshots, and the
  // least gap between two progress events of one phase.
  Millis convert_poll{500};
  Millis convert_contact{60000};
  Millis convert_stall{1200000};
  Millis convert_snapshot{30000};
  Millis convert_progress_gap{100};
  // Network: a diagnostics probe's request time-out; a download stream with no byte for
  // download_stall is dropped and retried.
  Millis probe_timeout{12000};
  Millis download_stall{60000};
  // Engine watchers: the pause after a log stream ends or fails, the exit watcher's status
  // poll, and how long a daemon that ran an engine may stay unreachable before that engine
  // counts as gone (the daemon's engine dies with it).
  Millis engine_log_reconnect{2000};
  Millis engine_exit_poll{1000};
  Millis engine_exit_unreachable{10000};
  // Companion-tool consoles: how long one counts as starting after its terminal process
  // ended without the script having reported (terminals with a server start the script a
  // little later), and how long a stop waits for the killed processes to disappear.
  Millis console_start_grace{15000};
  Millis console_stop_wait{2000};
};

// A copy of the timings in force (process-wide).
Timings timings();

// Replaces the timings for the scope's lifetime (tests).
class ScopedTimings {
 public:
  explicit ScopedTimings(const Timings& t);
  ~ScopedTimings();
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

 private:
  Timings old_;
};

}  // namespace qb
