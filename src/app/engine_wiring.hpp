#pragma once
// Hands the engine runtime what it needs from the application (its state, the event path,
// the folders) and connects the tray and the model library to it.
#include "app/tray.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/command.hpp"
#include "engine/runtime.hpp"

namespace qb::app {

// Needs EngineState managed on the app (a fresh state without a client otherwise); the
// clients it resolves afresh read their token from the app's credential store.
engine::EngineRuntime engine_runtime(const desktop::AppHandle& app);
// The daemon client resolved at start-up; none without a managed EngineState.
const std::optional<daemon::DaemonClient>& startup_client(const desktop::AppHandle& app);

// The tray's stop daemon, quit and force quit over the engine runtime.
TrayActions engine_tray_actions(bool has_client);

// Set-up: starts the engine watchers.
void connect_engine_runtime(const desktop::AppHandle& app);

}  // namespace qb::app

// Command tables take the engine runtime as state<engine::EngineRuntime>().
template <>
struct qb::desktop::AppValue<qb::engine::EngineRuntime> {
  static engine::EngineRuntime get(const AppHandle& app) { return app::engine_runtime(app); }
};
