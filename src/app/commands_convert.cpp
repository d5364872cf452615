// Model conversion into the engine's checkpoint format.
#include "app/commands.hpp"
#include "app/engine_wiring.hpp"
#include "app/states.hpp"
#include "convert/convert.hpp"
#include "fs/paths.hpp"

namespace qb::app {
namespace {

// The models directory is taken once per command and handed to the worker.
convert::ConvertContext convert_context(const desktop::AppHandle& app) {
  convert::ConvertContext ctx;
  if (auto* s = app.try_state<ConvertState>()) ctx.jobs = s->jobs;
  if (!ctx.jobs) ctx.jobs = std::make_shared<convert::ConvertJobs>();
  ctx.rt = engine_runtime(app);
  ctx.models_dir = fs::resolve_models_dir();
  return ctx;
}

std::expected<void, std::string> convert_model(const desktop::AppHandle& app,
                                               const std::string& id) {
  return convert::convert_model(convert_context(app), id);
}

void convert_cancel(const desktop::AppHandle& app, const std::string& id) {
  convert::convert_cancel(convert_context(app), id);
}

}  // namespace

std::span<const CommandSpec> convert_commands() {
  static const CommandSpec table[] = {
      command("convert_model", Way::Async, convert_model, arg<std::string>("id")),
      command("convert_cancel", Way::Async, convert_cancel, arg<std::string>("id")),
  };
  return table;
}

}  // namespace qb::app
