#pragma once
// The command table's pieces as the areas' tables (commands_*.cpp) use them; they live in
// the framework's core so that plug-ins' tables read arguments the same way.
#include "desktop/app_handle.hpp"
#include "desktop/call.hpp"
#include "desktop/command.hpp"

namespace qb::app {

using desktop::arg;
using desktop::Args;
using desktop::command;
using desktop::CommandSpec;
using desktop::opt;
using desktop::Prepare;
using desktop::Prepared;
using desktop::Reply;
using desktop::state;
using desktop::Task;
using desktop::unexpected_text;
using desktop::Way;

}  // namespace qb::app
