#pragma once
// The command table: every page command by exact name, its arguments read in table order,
// its body run where its way says, its result answered as JSON or its error as text.
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "desktop/builder.hpp"

namespace qb::app {

const CommandSpec* find_command(std::string_view name);
std::vector<std::string_view> command_names();

// False when the name is not a command of the table ("not handled").
bool dispatch_command(desktop::CommandMessage& msg, const desktop::AppHandle& app);

}  // namespace qb::app
