/*
 * Runs two background loops for a daemon client, one relaying the engine's log lines to the page
 * and one reporting the engine's end. The log loop keeps a stream open and moves the client's
 * cursor, from which the next connection resumes. The exit loop polls the daemon's status and lets
 * ExitTracker judge from successive answers whether an engine has ended. Both check stop_watchers
 * between steps.
 */
#include "engine/watchers.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "common/timings.hpp"
#include "daemon/control.hpp"
#include "engine/convert_line.hpp"

namespace qb::engine {
namespace {

bool stopped(const EngineRuntime& rt) {
  return rt.stop_watchers && rt.stop_watchers->load();
}

// Sleeps in short steps so a stop request is seen soon.
void pause(const EngineRuntime& rt, std::chrono::milliseconds d) {
  // With 250 ms to wait, the sleeps are about 100, 100 and 50 ms, with the stop flag read before
  // each.
  auto until = std::chrono::steady_clock::now() + d;
  while (!stopped(rt)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(100)));
  }
}

}  // namespace

// Needs seq and text and refuses repeated keys; the error names the member that failed, and a
// missing kind keeps LogRecord's default.
std::expected<LogRecord, std::string> read_log_record(std::string_view json) {
  auto v = parse_json_strict(json, DuplicateKeys::Reject);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(std::string("not an object"));
  LogRecord r;
  auto seq = v->find("seq");
  if (seq == v->end() || !seq->is_number_unsigned()) return std::unexpected(std::string("seq"));
  r.seq = seq->get<std::uint64_t>();
  auto text = v->find("text");
  if (text == v->end() || !text->is_string()) return std::unexpected(std::string("text"));
  r.text = text->get<std::string>();
  if (auto kind = v->find("kind"); kind != v->end()) {
    if (!kind->is_string()) return std::unexpected(std::string("kind"));
    r.kind = kind->get<std::string>();
  }
  return r;
}

// Returns false only for a line that is not UTF-8; lines without the data: prefix and records that
// do not parse are skipped, leaving the cursor alone.
bool pump_engine_log_line(std::string_view line, std::atomic<std::uint64_t>& cursor,
                          const EventSink& sink) {
  if (!text::is_valid_utf8(line)) return false;
  line = text::trim_end(line);
  if (line.size() < 5 || !line.starts_with("data:")) return true;
  auto rec = read_log_record(text::trim(line.substr(5)));
  if (!rec) return true;
  // One past the record, so a reconnect after seq 41 asks for since=42. It moves before the marker
  // check, so a record that is not shown still counts as read.
  cursor.store(rec->seq + 1);
  auto shown = strip_convert_marker(rec->text);
  if (!shown) return true;
  emit_engine_log(sink, "stdout", shown->text, shown->progress ? "progress" : rec->kind);
  return true;
}

std::expected<void, std::string> open_daemon_log_stream(
    const daemon::DaemonClient& client, std::uint64_t since,
    const std::function<bool(std::string_view line)>& on_line) {
  daemon::RawRequest r;
  r.path = fmt::format("/engine/logs?since={}", since);
  // Remembers the turned-down status and is checked before res, so a 404 is reported as refused,
  // not as an unreachable daemon.
  long refused = 0;
  auto res = daemon::daemon_stream_lines(
      client, r,
      [&](long status) {
        if (status >= 400) refused = status;
        return status < 400;
      },
      on_line);
  if (refused) return std::unexpected(fmt::format("daemon {}: log stream refused", refused));
  if (!res) return std::unexpected(daemon::daemon_unreachable(client.base_url, res.error()));
  return {};
}

void engine_log_watcher(daemon::DaemonClient client, EngineRuntime rt) {
  auto& cursor = *client.log_cursor;
  while (!stopped(rt)) {
    // Errors are dropped: the daemon may be absent for a while.
    (void)open_daemon_log_stream(client, cursor.load(), [&](std::string_view line) {
      if (stopped(rt)) return false;
      return pump_engine_log_line(line, cursor, rt.sink);
    });
    pause(rt, timings().engine_log_reconnect);
  }
}

ExitTracker::ExitTracker(std::chrono::milliseconds unreachable_grace) : grace_(unreachable_grace) {}

// Takes the starting state without an event, so an engine already running is known before the
// first poll.
void ExitTracker::first(const daemon::DaemonResult<daemon::DaemonStatus>& s) {
  had_pid_ = s && s->running && s->pid;
  if (had_pid_) last_pid_ = *s->pid;
}

std::optional<Json> ExitTracker::next(const daemon::DaemonResult<daemon::DaemonStatus>& s,
                                      Clock::time_point now) {
  if (!s) {
    if (!had_pid_) return std::nullopt;
    // With a 10 s grace and failures from 100 s on, a poll at 109 s says nothing and one at 110 s
    // reports the exit with a null code. Clearing had_pid_ then keeps further failures silent.
    if (!unreachable_since_) unreachable_since_ = now;
    if (now - *unreachable_since_ < grace_) return std::nullopt;
    unreachable_since_.reset();
    had_pid_ = false;
    Json p = Json::object();
    p["code"] = nullptr;
    p["pid"] = last_pid_;
    return p;
  }
  // Any answer restarts the grace, so short outages do not add up.
  unreachable_since_.reset();
  if (s->running && s->pid) {
    had_pid_ = true;
    last_pid_ = *s->pid;
    return std::nullopt;
  }
  std::optional<Json> out;
  // Only the change from a known pid to none makes an event; later idle polls return nothing.
  if (had_pid_) {
    Json p = Json::object();
    p["code"] = json_or_null(s->lastExitCode);
    p["pid"] = last_pid_;
    out = std::move(p);
  }
  had_pid_ = false;
  return out;
}

void engine_exit_watcher(daemon::DaemonClient client, EngineRuntime rt) {
  ExitTracker t;
  t.first(daemon::daemon_engine_status(client));
  while (!stopped(rt)) {
    pause(rt, timings().engine_exit_poll);
    if (stopped(rt)) return;
    auto status = daemon::daemon_engine_status(client);
    if (auto ev = t.next(status, ExitTracker::Clock::now())) {
      if (rt.sink) rt.sink("engine-exit", *ev);
    }
  }
}

void ensure_engine_watchers(const daemon::DaemonClient& client, const EngineRuntime& rt) {
  // The exchange lets one of several concurrent callers through; the others see true and return.
  if (!client.watchers_started || client.watchers_started->exchange(true)) return;
  // Detached on purpose: both watchers run until the process ends.
  try {
    std::thread(engine_log_watcher, client, rt).detach();
  } catch (const std::system_error& e) {
    // Let a later call try again rather than leave the page without a log for good.
    client.watchers_started->store(false);
    std::fprintf(stderr, "engine watcher thread could not start: %s\n", e.what());
    return;
  }
  try {
    std::thread(engine_exit_watcher, client, rt).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "engine exit watcher thread could not start: %s\n", e.what());
  }
}

}  // namespace qb::engine
