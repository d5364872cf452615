#include "engine/engine_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "daemon/control.hpp"
#include "engine/warmup.hpp"
#include "engine/watchers.hpp"

namespace qb::engine {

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

std::expected<std::uint32_t, std::string> engine_start(const EngineRuntime& rt,
                                                       const std::string& modelPath,
                                                       std::uint16_t port,
                                                       const std::vector<std::string>& extraArgs) {
  cancel_all_warmups(rt);
  const auto& c = client_of(rt);
  if (!c) return std::unexpected(std::string(kDaemonNotConfigured));
  ensure_engine_watchers(*c, rt);
  auto status = daemon::daemon_engine_status(*c);
  if (!status && status.error().starts_with("daemon-unreachable:") && rt.relaunch_daemon) {
    // The daemon died (or was stopped from the tray): start it again as start-up does, so a
    // Start after its death works instead of failing until the program is restarted.
    std::lock_guard lk(rt.state->relaunch_mu);
    status = daemon::daemon_engine_status(*c);
    if (!status) {
      rt.relaunch_daemon(rt, *c);
      status = daemon::daemon_engine_status(*c);
    }
  }
  if (status && !status->running) {
    std::lock_guard lk(rt.state->stopped_engine_pids_mu);
    auto probe = rt.probe_port(engine_listen_host(extraArgs), port);
    if (probe.kind == daemon::PortProbe::Kind::Reserved)
      return std::unexpected(fmt::format("port-reserved:{}", port));
    if (probe.kind == daemon::PortProbe::Kind::Owned) {
      const auto& pids = rt.state->stopped_engine_pids;
      std::string name = probe.name;
      if (probe.pid != 0 && std::find(pids.begin(), pids.end(), probe.pid) != pids.end())
        name = "qb serve";
      return std::unexpected(fmt::format("port-in-use:{}:{}:{}", port, probe.pid, name));
    }
  }
  auto pid = daemon::daemon_start_engine(*c, modelPath, port, extraArgs);
  if (!pid) return std::unexpected(pid.error());
  std::lock_guard lk(rt.state->stopped_engine_pids_mu);
  rt.state->stopped_engine_pids.clear();
  return *pid;
}

std::expected<daemon::StopResult, std::string> engine_stop(const EngineRuntime& rt, bool force) {
  const auto& c = client_of(rt);
  if (!c) return std::unexpected(std::string(kDaemonNotConfigured));
  auto status = daemon::daemon_engine_status(*c);
  if (status && status->running && status->pid) {
    auto tree = capture_engine_process_tree(*rt.processes, *status->pid);
    std::lock_guard lk(rt.state->stopped_engine_pids_mu);
    rt.state->stopped_engine_pids = std::move(tree);
  }
  return daemon::daemon_stop_engine(*c, force);
}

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
  if (!stop) return stop;
  auto down = daemon::daemon_post_shutdown(*c);
  if (!down) return std::unexpected(down.error());
  return stop;
}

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
