#pragma once
#include <memory>
#include <string>

#include "app/states.hpp"
#include "desktop/builder.hpp"
#include "platform/port_owner.hpp"

namespace qb::app {

// Registers the engine runtime's state and the tray's actions over it; its daemon token comes
// from the managed credential store and joins the managed SettingsSaved. Listener owners are
// read from `tables`.
void manage_engine_state(desktop::Builder& b, const platform::ListenerTables& tables = {});

// The companion tools' state; their private folder is named after the program (kProgName
// when empty). Managed once the context is known.
std::shared_ptr<AgentApps> new_agent_apps(std::string program);

// The set-up hook: once, after window "main" exists. Starts the engine watchers and the
// daemon launch and builds the tray icon with its menu.
desktop::Status setup_app(const desktop::AppHandle& app);

}  // namespace qb::app
