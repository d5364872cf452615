#pragma once
// What the engine runtime's operations are given instead of an application handle: the
// managed state, the event sink, and the folders and tools they use (their waits are in
// qb::Timings).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/events.hpp"
#include "common/json.hpp"
#include "daemon/client.hpp"
#include "daemon/launch.hpp"
#include "engine/engine_state.hpp"
#include "platform/process.hpp"

namespace qb::engine {

// Broadcasts one event to the page; failures are the sink's to ignore. Any thread.
using EventSink = qb::EventSink;

struct EngineRuntime {
  // The daemon client, stopped_engine_pids, the warm-ups, the probe cache; never null (a
  // fresh state without a client unless one is handed in).
  std::shared_ptr<EngineState> state = std::make_shared<EngineState>();
  EventSink sink;
  std::filesystem::path config_dir;                  // warmup.json, gpu-arg-probe.json
  std::function<std::filesystem::path()> qb_binary;  // resolve_qb_binary
  // The warm-up's client, made afresh from the settings alone (the environment ignored).
  std::function<std::optional<daemon::DaemonClient>()> settings_client;
  // Asked again at each call by the version query and what rests on it (the GPU-argument
  // probe, the warm-up record), so a changed daemon_url or daemon_token counts at the next
  // call; the start-up client in `state` serves the engine commands. The application's
  // reads the token from its own credential store; this default from the user's keyring.
  std::function<std::optional<daemon::DaemonClient>()> resolve_client = [] {
    return daemon::resolve_daemon_client(platform::make_libsecret_store(),
                                         daemon::DaemonPortChoice{});
  };
  std::function<daemon::PortProbe(const std::string&, std::uint16_t)> probe_port =
      daemon::probe_port;
  // Launches the daemon as start-up does (the settings' plan, the port check, the
  // "daemon-launch-failed" event, the state's launched_by_app and spawned_daemons) and
  // returns once it answers (nothing) or the launch gave up (why, in words).
  std::function<std::optional<std::string>(const EngineRuntime&, const daemon::DaemonClient&)>
      relaunch_daemon = [](const EngineRuntime& rt, const daemon::DaemonClient& c) {
        return daemon::launch_daemon_outcome(daemon::make_daemon_launch_plan(
            launch_event_sink(*rt.state, rt.sink), c, *rt.state->daemon_port,
            rt.state->launched_by_app, rt.state->spawned_daemons));
      };
  const platform::ProcessTable* processes = &platform::system_process_table();
  // Set to end the watcher threads (tests and benchmarks; the product never stops them).
  std::shared_ptr<std::atomic<bool>> stop_watchers;
};

const std::optional<daemon::DaemonClient>& client_of(const EngineRuntime& rt);

// One "engine-log" event: {stream, line, kind}.
void emit_engine_log(const EventSink& sink, std::string_view stream, std::string_view line,
                     std::string_view kind);

}  // namespace qb::engine
