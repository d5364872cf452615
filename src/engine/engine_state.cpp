/*
 * Builds the state the engine commands share and ties daemon launches to it. A launch reports
 * through a sink that records its failure in launch_outcome before forwarding the event, and
 * last_launch_failure reads that record later, under the same mutex.
 */
#include "engine/engine_state.hpp"

#include "daemon/launch.hpp"

namespace qb::engine {

std::shared_ptr<EngineState> new_engine_state_with(std::optional<daemon::DaemonClient> client) {
  auto s = std::make_shared<EngineState>();
  s->daemon = std::move(client);
  return s;
}

std::shared_ptr<EngineState> new_engine_state(std::shared_ptr<platform::SecretStore> secrets,
                                              const platform::ListenerTables& tables) {
  auto s = std::make_shared<EngineState>();
  s->listener_tables = tables;
  // The state is created first because resolving the client needs its daemon_port, which later
  // launches share.
  s->daemon = daemon::resolve_daemon_client(std::move(secrets), *s->daemon_port, tables);
  return s;
}

std::optional<std::uint32_t> local_engine_pid(const EngineState& s) {
  std::lock_guard lk(s.local_engine_mu);
  if (!s.local_engine) return std::nullopt;
  return s.local_engine->pid;
}

void start_daemon_launch(const EngineState& state, EventSink events) {
  daemon::start_daemon_launch(launch_event_sink(state, std::move(events)), state.daemon,
                              state.daemon_port, state.launched_by_app, state.spawned_daemons);
}

void end_spawned_daemons(const EngineState& state, Millis grace) {
  if (state.spawned_daemons) state.spawned_daemons->end_all(grace);
}

// The old failure is cleared when the sink is made, not at its first event. The sink holds
// launch_outcome by shared pointer, so it stays valid on a launch thread that outlives the state.
EventSink launch_event_sink(const EngineState& state, EventSink events) {
  auto kept = state.launch_outcome;
  {
    std::lock_guard lk(kept->mu);
    kept->failure.reset();
  }
  return [kept, events = std::move(events)](std::string_view name, Json payload) {
    if (name == "daemon-launch-failed") {
      // A daemon program that could not be run at all is the engine's install status to tell.
      const bool ran_nothing = payload.is_object() && payload.contains(daemon::kRanNothing);
      if (ran_nothing) payload.erase(daemon::kRanNothing);
      std::lock_guard lk(kept->mu);
      // Copied before the payload is moved on below; the lock ends with this block, so a receiver
      // may call last_launch_failure without deadlock.
      if (!ran_nothing) kept->failure = payload;
    }
    if (events) events(name, std::move(payload));
  };
}

Json last_launch_failure(const EngineState& state) {
  std::lock_guard lk(state.launch_outcome->mu);
  return state.launch_outcome->failure.value_or(Json(nullptr));
}

}  // namespace qb::engine
