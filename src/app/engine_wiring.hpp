#pragma once
// Hands the engine runtime what it needs from the application (its state, the event path,
// the folders) and connects the tray and the model library to it.
#include "app/tray.hpp"
#include "desktop/app_handle.hpp"
#include "engine/runtime.hpp"

namespace qb::app {

// Needs EngineState managed on the app (a runtime without a client otherwise).
engine::EngineRuntime engine_runtime(const desktop::AppHandle& app);

// The tray's stop daemon, quit and force quit over the engine runtime.
TrayActions engine_tray_actions(bool has_client);

// Set-up: starts the engine watchers and lets delete_model cancel a model's warm-up.
void connect_engine_runtime(const desktop::AppHandle& app);

}  // namespace qb::app
