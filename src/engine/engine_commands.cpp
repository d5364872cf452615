/*
 * Carries out the engine commands through the daemon client kept in rt.state. Without a client,
 * start, stop and shutdown return an error, while status and backend still return their object. A
 * stop records the pids of the engine's process tree, and a later start uses them to recognise a
 * port still held by that engine; stopped_engine_pids_mu guards the list, and a successful start
 * empties it. A start that finds the daemon unreachable first goes through one relaunch, shared
 * with the starts running beside it, then asks for the status again.
 */
#include "engine/engine_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/timings.hpp"
#include "daemon/control.hpp"
#include "engine/warmup.hpp"
#include "engine/watchers.hpp"

namespace qb::engine {

// Later arguments override earlier ones: "--host a --host=b" gives "b". A final "--host" with no
// value leaves the earlier choice alone, while "--host=" sets it to empty and so gives 127.0.0.1.
std::string engine_listen_host(const std::vector<std::string>& args) {
  std::string candidate;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--host") {
      if (i + 1 < args.size()) candidate = args[i + 1];
    } else if (a.size() > 6 && a.starts_with("--host=")) {
      candidate = a.substr(7);
    }
  }
  if (candidate.empty() || candidate == "localhost" || candidate == "0.0.0.0") return "127.0.0.1";
  return candidate;
}

std::vector<std::uint32_t> capture_engine_process_tree(const platform::ProcessTable& table,
                                                       std::uint32_t root) {
  auto tree = platform::process_tree(table.links(), static_cast<pid_t>(root));
  std::vector<std::uint32_t> out;
  out.reserve(tree.size());
  for (pid_t p : tree) out.push_back(static_cast<std::uint32_t>(p));
  return out;
}

namespace {

// The daemon relaunch for this start, shared with the starts that need one meanwhile: the
// first runs it, those that come while it runs take its outcome. A start after it ended may
// run another.
std::optional<std::string> shared_relaunch(const EngineRuntime& rt, const daemon::DaemonClient& c) {
  auto& r = rt.state->relaunch;
  std::unique_lock lk(r.mu);
  if (r.running) {
    // The wait is on the count of ended attempts, not on running: another start may set running
    // again before this one wakes, and it would then sleep through the end of the attempt it
    // joined.
    const auto seen = r.finished;
    ++r.waiting;
    r.done.wait(lk, [&] { return r.finished != seen; });
    --r.waiting;
    return r.failure;
  }
  r.running = true;
  // The relaunch runs unlocked so that other starts can get in and join it, and because Finish
  // takes the same mutex when it ends.
  lk.unlock();
  // This text stands only if the relaunch throws; a normal return overwrites it, with none meaning
  // success. Declared before finish, it is still alive when Finish's destructor reads it.
  std::optional<std::string> failure = "the relaunch was interrupted";
  // Also when the relaunch throws: the waiting starts must not wait for ever.
  struct Finish {
    SharedRelaunch& r;
    const std::optional<std::string>& failure;
    ~Finish() {
      std::lock_guard lk(r.mu);
      r.failure = failure;
      r.running = false;
      ++r.finished;
      r.done.notify_all();
    }
  } finish{r, failure};
  failure = rt.relaunch_daemon(rt, c);
  std::optional<std::string> out = failure;  // a copy: Finish still reads failure
  return out;
}

// Which wait it was: the status that got no answer, or the relaunch after it.
std::string relaunch_failed_text(const std::string& url, const std::string& status_error,
                                 std::chrono::steady_clock::duration silent,
                                 const std::string& failed) {
  const auto wait = timings().daemon_request;
  // A status call that lasted the full request wait is reported as a silent daemon, with the wait
  // in seconds (2500 ms prints as 2.5). One that failed sooner keeps its own error text.
  if (silent >= wait)
    return fmt::format(
        "daemon-unreachable: {} (the daemon did not answer within {:g} s); relaunch failed: {}",
        url, static_cast<double>(wait.count()) / 1000.0, failed);
  return fmt::format("{}; relaunch failed: {}", status_error, failed);
}

}  // namespace

std::expected<std::uint32_t, std::string> engine_start(const EngineRuntime& rt,
                                                       const std::string& modelPath,
                                                       std::uint16_t port,
                                                       const std::vector<std::string>& extraArgs) {
  // The warm-ups are cancelled before anything else, so this happens even when the start then
  // fails for want of a daemon.
  cancel_all_warmups(rt);
  const auto& c = client_of(rt);
  if (!c) return std::unexpected(std::string(kDaemonNotConfigured));
  ensure_engine_watchers(*c, rt);
  const auto asked = std::chrono::steady_clock::now();
  auto status = daemon::daemon_engine_status(*c);
  if (!status && status.error().kind == daemon::DaemonErrorKind::Unreachable &&
      rt.relaunch_daemon) {
    // The daemon died (or was stopped from the tray): start it again as start-up does, so a
    // Start after its death works instead of failing until the program is restarted. One
    // status wait and one relaunch bound the answer, also for a daemon that hangs.
    const auto silent = std::chrono::steady_clock::now() - asked;
    if (auto failed = shared_relaunch(rt, *c))
      return std::unexpected(
          relaunch_failed_text(c->base_url, status.error().text, silent, *failed));
    status = daemon::daemon_engine_status(*c);
  }
  // The port is checked only when the daemon says no engine runs, since a running engine may be
  // the one holding it. If the status is still an error here, the check is skipped and the start
  // request below decides the answer.
  if (status && !status->running) {
    // Held across the probe as well, so a concurrent stop cannot replace the list between finding
    // the port's owner and looking its pid up.
    std::lock_guard lk(rt.state->stopped_engine_pids_mu);
    auto probe = rt.probe_port(engine_listen_host(extraArgs), port);
    if (probe.kind == daemon::PortProbe::Kind::Reserved)
      return std::unexpected(fmt::format("port-reserved:{}", port));
    if (probe.kind == daemon::PortProbe::Kind::Owned) {
      const auto& pids = rt.state->stopped_engine_pids;
      std::string name = probe.name;
      // An owner from the last stopped tree is named "qb serve" whatever the probe called it; pid
      // 0 is not looked up and keeps the probe's name.
      if (probe.pid != 0 && std::find(pids.begin(), pids.end(), probe.pid) != pids.end())
        name = "qb serve";
      return std::unexpected(fmt::format("port-in-use:{}:{}:{}", port, probe.pid, name));
    }
  }
  auto pid = daemon::daemon_start_engine(*c, modelPath, port, extraArgs);
  if (!pid) return std::unexpected(pid.error());
  std::lock_guard lk(rt.state->stopped_engine_pids_mu);
  // The list is dropped once an engine has started, as the system may give those pids to unrelated
  // processes later. A failed start keeps it for the next try.
  rt.state->stopped_engine_pids.clear();
  return *pid;
}

std::expected<daemon::StopResult, std::string> engine_stop(const EngineRuntime& rt, bool force) {
  const auto& c = client_of(rt);
  if (!c) return std::unexpected(std::string(kDaemonNotConfigured));
  auto status = daemon::daemon_engine_status(*c);
  if (status && status->running && status->pid) {
    // The tree must be read before the stop request: once the engine has exited, its children can
    // no longer be found from its pid. A failed status or an idle engine leaves the earlier list
    // in place, and the stop is still sent.
    auto tree = capture_engine_process_tree(*rt.processes, *status->pid);
    std::lock_guard lk(rt.state->stopped_engine_pids_mu);
    rt.state->stopped_engine_pids = std::move(tree);
  }
  return daemon::daemon_stop_engine(*c, force);
}

// The idle values are filled in first, so no client, a failed status and a stopped engine all give
// the same object.
Json engine_status(const EngineRuntime& rt) {
  Json out = Json::object();
  out["running"] = false;
  out["pid"] = nullptr;
  out["modelPath"] = nullptr;
  out["uptimeS"] = nullptr;
  const auto& c = client_of(rt);
  if (!c) return out;
  auto s = daemon::daemon_engine_status(*c);
  if (!s || !s->running) return out;
  out["running"] = true;
  out["pid"] = json_or_null(s->pid);
  out["modelPath"] = json_or_null(s->model);
  out["uptimeS"] = s->uptimeS;
  return out;
}

Json engine_backend(const EngineRuntime& rt) {
  const auto& c = client_of(rt);
  Json out = Json::object();
  out["kind"] = c ? "daemon" : "unconfigured";
  out["daemonUrl"] = c ? Json(c->base_url) : Json(nullptr);
  out["os"] = "linux";
  return out;
}

std::expected<daemon::StopResult, std::string> daemon_shutdown(const EngineRuntime& rt) {
  const auto& c = client_of(rt);
  if (!c) return std::unexpected(std::string("not in daemon mode (no daemon backend to stop)"));
  auto stop = daemon::daemon_stop_engine(*c, false);
  // A failed engine stop ends the command here, leaving the daemon up; the shutdown request goes
  // out only after the stop succeeded.
  if (!stop) return stop;
  auto down = daemon::daemon_post_shutdown(*c);
  if (!down) return std::unexpected(down.error());
  return stop;
}

// Returns a reference into rt.state, so the state must outlive its use. The static empty value
// gives callers something valid to refer to when there is no state.
const std::optional<daemon::DaemonClient>& client_of(const EngineRuntime& rt) {
  static const std::optional<daemon::DaemonClient> none;
  return rt.state ? rt.state->daemon : none;
}

void emit_engine_log(const EventSink& sink, std::string_view stream, std::string_view line,
                     std::string_view kind) {
  if (!sink) return;
  Json p = Json::object();
  p["stream"] = stream;
  p["line"] = line;
  p["kind"] = kind;
  sink("engine-log", p);
}

}  // namespace qb::engine
