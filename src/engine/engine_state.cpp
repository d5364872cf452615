#include "engine/engine_state.hpp"

#include "daemon/launch.hpp"

namespace qb::engine {

std::shared_ptr<EngineState> new_engine_state_with(std::optional<daemon::DaemonClient> client) {
  auto s = std::make_shared<EngineState>();
  s->daemon = std::move(client);
  return s;
}

std::shared_ptr<EngineState> new_engine_state(std::shared_ptr<platform::SecretStore> secrets) {
  return new_engine_state_with(daemon::resolve_daemon_client(std::move(secrets)));
}

std::optional<std::uint32_t> local_engine_pid(const EngineState& s) {
  std::lock_guard lk(s.local_engine_mu);
  if (!s.local_engine) return std::nullopt;
  return s.local_engine->pid;
}

void start_daemon_launch(const EngineState& state, EventSink events) {
  daemon::start_daemon_launch(std::move(events), state.daemon, state.launched_by_app,
                              state.spawned_daemons);
}

void end_spawned_daemons(const EngineState& state, Millis grace) {
  if (state.spawned_daemons) state.spawned_daemons->end_all(grace);
}

}  // namespace qb::engine
