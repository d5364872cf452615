#pragma once
// The engine runtime's managed state: the daemon client resolved once at start-up, the slot
// for an engine the application would run itself (never filled), the pids of the engine
// tree captured by the last stop, whether this program started the daemon and the daemon
// processes it created, the relaunch engine starts share, the running kernel warm-ups and
// the GPU-argument probe's last answer.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/events.hpp"
#include "common/json.hpp"
#include "common/timings.hpp"
#include "daemon/client.hpp"
#include "platform/port_owner.hpp"
#include "platform/spawned_groups.hpp"

namespace qb::engine {

struct LocalEngine {
  std::uint32_t pid = 0;
};

struct WarmupProc;  // warmup.cpp

// The running kernel warm-ups by model id, one per model.
struct Warmups {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<WarmupProc>, std::less<>> entries;
  // Serialises the read-modify-write of warmup.json, so no mark is lost to another.
  std::mutex record_mu;
};

// The GPU-argument probe's last answer: {engine version, supported}.
struct GpuArgProbeCache {
  std::mutex mu;
  std::optional<std::pair<std::string, bool>> slot;
};

// The relaunch of a dead daemon that engine starts share: one runs at a time, and a start
// that finds one running waits for it and takes its outcome instead of launching again.
struct SharedRelaunch {
  std::mutex mu;
  std::condition_variable done;
  bool running = false;
  std::uint64_t finished = 0;          // attempts ended so far
  std::optional<std::string> failure;  // why the last one ended without a daemon
  int waiting = 0;                     // starts waiting for the running one
};

// The last daemon launch's failure, as its "daemon-launch-failed" payload: the start-up launch
// reports before the page has subscribed, so the page asks for it as it starts. A new launch
// clears it.
struct LaunchOutcome {
  mutable std::mutex mu;
  std::optional<Json> failure;
};

struct EngineState {
  // Fixed for the life of the process.
  std::optional<daemon::DaemonClient> daemon;

  mutable std::mutex local_engine_mu;
  std::shared_ptr<LocalEngine> local_engine;

  mutable std::mutex stopped_engine_pids_mu;
  std::vector<std::uint32_t> stopped_engine_pids;

  // Set once this program has created a daemon process (whether or not it answered); quit
  // and force quit read it. Shared with the launch threads, which are never waited for.
  std::shared_ptr<std::atomic<bool>> launched_by_app = std::make_shared<std::atomic<bool>>(false);
  // The daemon processes this program created that have not ended: what quit ends when they
  // are still there after its shutdown request.
  std::shared_ptr<platform::SpawnedGroups> spawned_daemons =
      std::make_shared<platform::SpawnedGroups>();
  SharedRelaunch relaunch;
  // Shared with the launch threads like launched_by_app.
  std::shared_ptr<LaunchOutcome> launch_outcome = std::make_shared<LaunchOutcome>();
  // Where the owners of loopback listeners are read (the port choice, the client's check).
  platform::ListenerTables listener_tables;
  // The daemon's loopback port, probed once for this state: the start-up client, the
  // clients made afresh from the settings and the launch plans all take it from here.
  daemon::DaemonPort daemon_port = std::make_shared<daemon::DaemonPortChoice>();

  Warmups warmups;
  GpuArgProbeCache gpu_arg_probe;
};

// Resolves the daemon client (may probe the loopback port, up to twice 2 s); its token comes
// from `secrets` when the settings name one there. Register the result with
// states.manage<EngineState>(...).
std::shared_ptr<EngineState> new_engine_state(std::shared_ptr<platform::SecretStore> secrets,
                                              const platform::ListenerTables& tables = {});
// The same over a given client (tests, and callers that resolved one already).
std::shared_ptr<EngineState> new_engine_state_with(std::optional<daemon::DaemonClient> client);

std::optional<std::uint32_t> local_engine_pid(const EngineState& s);

// Starts the daemon launch for the state's client on its own thread (set-up hook, and after
// an engine install); a failure is told to events.
void start_daemon_launch(const EngineState& state, EventSink events);

// Ends every daemon process this program created that is still there (quit, after its
// shutdown request): its process group gets SIGTERM, then SIGKILL after grace.
void end_spawned_daemons(const EngineState& state, Millis grace);
// The sink a launch reports through: it clears the kept outcome, then keeps the failure it
// reports before passing it on.
EventSink launch_event_sink(const EngineState& state, EventSink events);
// The failure the last launch reported (null when it succeeded or is still going).
Json last_launch_failure(const EngineState& state);

}  // namespace qb::engine
