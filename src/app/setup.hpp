#pragma once
#include "desktop/builder.hpp"

namespace qb::app {

// Registers the engine runtime's state; its daemon token joins the managed SettingsSaved.
void manage_engine_state(desktop::Builder& b);

// The set-up hook: once, after window "main" exists. Starts the engine watchers and the
// daemon launch and builds the tray icon with its menu.
desktop::Status setup_app(const desktop::AppHandle& app);

}  // namespace qb::app
