#pragma once
// The command table's pieces as the areas' tables (commands_*.cpp) use them; they live in
// the framework's core so that plug-ins' tables read arguments the same way.
#include "desktop/app_handle.hpp"
#include "desktop/call.hpp"
#include "desktop/command.hpp"
#include "fs/paths.hpp"

namespace qb::app {

using desktop::answer_with;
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

// The models folder as the setting and the environment name it when the body runs (the
// setting may have changed since the last call): state<ModelsDir>() hands it to a body.
struct ModelsDir {};

}  // namespace qb::app

template <>
struct qb::desktop::AppValue<qb::app::ModelsDir> {
  static std::filesystem::path get(const AppHandle&) { return fs::resolve_models_dir(); }
};

namespace qb::app {

inline constexpr state<ModelsDir> models_dir{};

}  // namespace qb::app
