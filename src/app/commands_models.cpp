#include <array>

#include "app/commands.hpp"
#include "fit/file_read.hpp"
#include "fs/paths.hpp"
#include "models/library.hpp"
#include "models/scan.hpp"
#include "platform/file_opener.hpp"

namespace qb::app {
namespace {

Reply null_or_error(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// The models directory is resolved afresh on every call: the setting may have changed.
constexpr std::array<CommandSpec, 6> kModelsCommands = {{
    {"scan_models", Way::Async,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle&) -> Reply {
         return models::to_json(models::scan_models_dir(fs::resolve_models_dir()));
       });
     }},
    {"import_model", Way::Async,
     [](const Args& a) -> Prepared {
       auto source = a.string("sourceDir");
       if (!source) return std::unexpected(source.error());
       auto name = a.opt_string("name");
       if (!name) return std::unexpected(name.error());
       return Task([source = std::move(*source),
                    name = std::move(*name)](const desktop::AppHandle&) -> Reply {
         auto id =
             models::import_model_dir(fs::resolve_models_dir(), source,
                                      name ? std::optional<std::string_view>(*name) : std::nullopt);
         if (!id) return std::unexpected(id.error());
         return Json(*id);
       });
     }},
    {"delete_model", Way::Async,
     [](const Args& a) -> Prepared {
       auto id = a.string("id");
       if (!id) return std::unexpected(id.error());
       return Task([id = std::move(*id)](const desktop::AppHandle&) -> Reply {
         return null_or_error(models::delete_model(fs::resolve_models_dir(), id));
       });
     }},
    {"open_path", Way::Async,
     [](const Args& a) -> Prepared {
       auto path = a.string("path");
       if (!path) return std::unexpected(path.error());
       return Task([path = std::move(*path)](const desktop::AppHandle&) -> Reply {
         return null_or_error(models::open_path(path, platform::open_folder));
       });
     }},
    {"models_dir_path", Way::Async,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle&) -> Reply {
         return Json(fit::path_text(fs::resolve_models_dir()));
       });
     }},
    {"catalog_override", Way::Async,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle&) -> Reply {
         auto text = models::catalog_override(fs::resolve_models_dir());
         if (!text) return std::unexpected(text.error());
         return *text ? Json(**text) : Json(nullptr);
       });
     }},
}};

}  // namespace

std::span<const CommandSpec> models_commands() {
  return kModelsCommands;
}

}  // namespace qb::app
