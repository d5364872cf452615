#include <array>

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

constexpr std::array<CommandSpec, 2> kConvertCommands = {{
    {"convert_model", Way::Async,
     [](const Args& a) -> Prepared {
       auto id = a.string("id");
       if (!id) return std::unexpected(id.error());
       return Task([id = std::move(*id)](const desktop::AppHandle& app) -> Reply {
         auto r = convert::convert_model(convert_context(app), id);
         if (!r) return std::unexpected(r.error());
         return Json(nullptr);
       });
     }},
    {"convert_cancel", Way::Async,
     [](const Args& a) -> Prepared {
       auto id = a.string("id");
       if (!id) return std::unexpected(id.error());
       return Task([id = std::move(*id)](const desktop::AppHandle& app) -> Reply {
         convert::convert_cancel(convert_context(app), id);
         return Json(nullptr);
       });
     }},
}};

}  // namespace

std::span<const CommandSpec> convert_commands() {
  return kConvertCommands;
}

}  // namespace qb::app
