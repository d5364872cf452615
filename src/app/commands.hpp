#pragma once
// The command lists of each area; the dispatcher joins them into one table.
#include <span>

#include "app/command.hpp"

namespace qb::app {

std::span<const CommandSpec> system_commands();    // system_info, set_tray_labels, ...
std::span<const CommandSpec> storage_commands();   // settings, usage, sessions, paths, files
std::span<const CommandSpec> models_commands();    // the model library
std::span<const CommandSpec> engine_commands();    // daemon and engine
std::span<const CommandSpec> net_commands();       // proxy discovery
std::span<const CommandSpec> hardware_commands();  // hardware snapshot, bandwidth bench
std::span<const CommandSpec> convert_commands();   // model conversion
// Model downloads.
std::span<const CommandSpec> download_commands();
std::span<const CommandSpec> apps_commands();  // companion coding-agent tools
// Engine installation and engine updates.
std::span<const CommandSpec> install_commands();
// The application's self-update.
std::span<const CommandSpec> update_commands();

}  // namespace qb::app
