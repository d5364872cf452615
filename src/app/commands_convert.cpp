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

}  // namespace
}  // namespace qb::app

// The table's state<convert::ConvertContext>() is made afresh for each call.
template <>
struct qb::desktop::AppValue<qb::convert::ConvertContext> {
  static convert::ConvertContext get(const AppHandle& app) { return app::convert_context(app); }
};

namespace qb::app {

std::span<const CommandSpec> convert_commands() {
  constexpr state<convert::ConvertContext> context{};
  static const CommandSpec table[] = {
      command("convert_model", Way::Async, convert::convert_model, context, arg<std::string>("id")),
      command("convert_cancel", Way::Async, convert::convert_cancel, context,
              arg<std::string>("id")),
  };
  return table;
}

}  // namespace qb::app
