#pragma once
// The engine runtime's managed state: the daemon client resolved once at start-up, the slot
// for an engine the application would run itself (never filled), the pids of the engine
// tree captured by the last stop, whether this program started the daemon, the running
// kernel warm-ups and the GPU-argument probe's last answer.
#include <atomic>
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
#include "daemon/client.hpp"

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
  // One relaunch of a dead daemon at a time.
  std::mutex relaunch_mu;

  Warmups warmups;
  GpuArgProbeCache gpu_arg_probe;
};

// Resolves the daemon client (may probe the loopback port, up to twice 2 s); its token comes
// from `secrets` when the settings name one there. Register the result with
// states.manage<EngineState>(...).
std::shared_ptr<EngineState> new_engine_state(std::shared_ptr<platform::SecretStore> secrets);
// The same over a given client (tests, and callers that resolved one already).
std::shared_ptr<EngineState> new_engine_state_with(std::optional<daemon::DaemonClient> client);

std::optional<std::uint32_t> local_engine_pid(const EngineState& s);

// Starts the daemon launch for the state's client on its own thread (set-up hook, and after
// an engine install); a failure is told to events.
void start_daemon_launch(const EngineState& state, EventSink events);

}  // namespace qb::engine
