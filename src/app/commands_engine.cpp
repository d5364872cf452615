#include <array>

#include "app/commands.hpp"
#include "app/engine_wiring.hpp"
#include "daemon/records.hpp"
#include "engine/engine_commands.hpp"
#include "engine/probe.hpp"
#include "engine/receipts.hpp"
#include "engine/warmup.hpp"

namespace qb::app {
namespace {

Reply stop_reply(const std::expected<daemon::StopResult, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return daemon::write_stop_result(*r);
}

constexpr std::array<CommandSpec, 11> kEngineCommands = {{
    {"engine_start", Way::Async,
     [](const Args& a) -> Prepared {
       auto model = a.string("modelPath");
       if (!model) return std::unexpected(model.error());
       auto port = a.u16("port");
       if (!port) return std::unexpected(port.error());
       auto extra = a.string_list("extraArgs");
       if (!extra) return std::unexpected(extra.error());
       return Task([model = std::move(*model), port = *port,
                    extra = std::move(*extra)](const desktop::AppHandle& app) -> Reply {
         auto rt = engine_runtime(app);
         auto pid = engine::engine_start(rt, model, port, extra);
         if (!pid) return std::unexpected(pid.error());
         return Json(*pid);
       });
     }},
    {"engine_stop", Way::Async,
     [](const Args& a) -> Prepared {
       auto force = a.opt_bool("force");
       if (!force) return std::unexpected(force.error());
       return Task([force = force->value_or(false)](const desktop::AppHandle& app) -> Reply {
         auto rt = engine_runtime(app);
         return stop_reply(engine::engine_stop(rt, force));
       });
     }},
    {"engine_status", Way::Async,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle& app) -> Reply {
         return engine::engine_status(engine_runtime(app));
       });
     }},
    {"engine_backend", Way::Async,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle& app) -> Reply {
         return engine::engine_backend(engine_runtime(app));
       });
     }},
    {"daemon_shutdown", Way::Async,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle& app) -> Reply {
         return stop_reply(engine::daemon_shutdown(engine_runtime(app)));
       });
     }},
    {"accounting_pending", Way::Async,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle& app) -> Reply {
         auto p = engine::accounting_pending(engine_runtime(app));
         if (!p) return std::unexpected(p.error());
         return engine::write_pending_receipts(*p);
       });
     }},
    {"accounting_ack", Way::Async,
     [](const Args& a) -> Prepared {
       auto id = a.string("receiptId");
       if (!id) return std::unexpected(id.error());
       return Task([id = std::move(*id)](const desktop::AppHandle& app) -> Reply {
         auto r = engine::accounting_ack(engine_runtime(app), id);
         if (!r) return std::unexpected(r.error());
         return Json(nullptr);
       });
     }},
    {"warmup_mark", Way::Sync,
     [](const Args& a) -> Prepared {
       auto id = a.string("id");
       if (!id) return std::unexpected(id.error());
       return Task([id = std::move(*id)](const desktop::AppHandle& app) -> Reply {
         engine::mark_model_warmed(engine_runtime(app), id);
         return Json(nullptr);
       });
     }},
    {"warmup_is_warmed", Way::Sync,
     [](const Args& a) -> Prepared {
       auto id = a.string("id");
       if (!id) return std::unexpected(id.error());
       return Task([id = std::move(*id)](const desktop::AppHandle& app) -> Reply {
         return Json(engine::is_model_warmed(engine_runtime(app), id));
       });
     }},
    {"engine_version", Way::Async,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle& app) -> Reply {
         auto v = engine::query_engine_version(engine_runtime(app));
         return v ? Json(*v) : Json(nullptr);
       });
     }},
    {"engine_gpu_arg_supported", Way::Blocking,
     [](const Args& a) -> Prepared {
       auto force = a.opt_bool("force");
       if (!force) return std::unexpected(force.error());
       return Task([force = force->value_or(false)](const desktop::AppHandle& app) -> Reply {
         try {
           auto r = engine::probe_gpu_arg_support(engine_runtime(app), force);
           return r ? Json(*r) : Json(nullptr);
         } catch (...) {
           return Json(nullptr);  // the command never answers an error
         }
       });
     }},
}};

}  // namespace

std::span<const CommandSpec> engine_commands() {
  return kEngineCommands;
}

}  // namespace qb::app
