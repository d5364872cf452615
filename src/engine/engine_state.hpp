#pragma once
// The engine runtime's managed state: the daemon client resolved once at start-up, the slot
// for an engine the application would run itself (never filled), and the pids of the engine
// tree captured by the last stop.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/events.hpp"
#include "daemon/client.hpp"

namespace qb::engine {

struct LocalEngine {
  std::uint32_t pid = 0;
};

struct EngineState {
  // Fixed for the life of the process.
  std::optional<daemon::DaemonClient> daemon;

  mutable std::mutex local_engine_mu;
  std::shared_ptr<LocalEngine> local_engine;

  mutable std::mutex stopped_engine_pids_mu;
  std::vector<std::uint32_t> stopped_engine_pids;
};

// Resolves the daemon client (may probe the loopback port, up to twice 2 s). Register the
// result with states.manage<EngineState>(...).
std::shared_ptr<EngineState> new_engine_state();
// The same over a given client (tests, and callers that resolved one already).
std::shared_ptr<EngineState> new_engine_state_with(std::optional<daemon::DaemonClient> client);

std::optional<std::uint32_t> local_engine_pid(const EngineState& s);

// Starts the daemon launch for the state's client on its own thread (set-up hook, and after
// an engine install); a failure is told to events.
void start_daemon_launch(const EngineState& state, EventSink events);

}  // namespace qb::engine
