// The model library. The models directory is resolved afresh on every call: the setting
// may have changed.
#include "app/commands.hpp"
#include "app/engine_wiring.hpp"
#include "common/text.hpp"
#include "engine/warmup.hpp"
#include "fs/paths.hpp"
#include "models/library.hpp"
#include "models/scan.hpp"
#include "models/scan_cache.hpp"
#include "platform/file_opener.hpp"

namespace qb::app {
namespace {

// A running warm-up of the model is ended first.
std::expected<void, std::string> delete_model(const std::filesystem::path& dir,
                                              const engine::EngineRuntime& rt,
                                              const std::string& id) {
  return models::delete_model(
      dir, id, [&rt](std::string_view model) { engine::cancel_warmup_for_model(rt, model); });
}

std::expected<void, std::string> open_path(const std::string& path) {
  return models::open_path(path, platform::open_folder);
}

// The bare path, as every caller has it; with withSource also where it came from, so the
// page can say when the environment overrides the chosen folder.
Json models_dir_path(const std::optional<bool>& with_source) {
  auto dir = fs::resolve_models_dir_with_source();
  if (!with_source.value_or(false)) return Json(text::path_text(dir.path));
  Json out = Json::object();
  out["path"] = text::path_text(dir.path);
  out["source"] = fs::models_dir_source_name(dir.source);
  return out;
}

}  // namespace

std::span<const CommandSpec> models_commands() {
  static const CommandSpec table[] = {
      command("scan_models", Way::Async, models::scan_models, models_dir,
              state<models::ScanCache>()),
      command("import_model", Way::Async, models::import_model_dir, models_dir,
              arg<std::string>("sourceDir"), opt<std::string>("name")),
      command("delete_model", Way::Async, delete_model, models_dir, state<engine::EngineRuntime>(),
              arg<std::string>("id")),
      command("open_path", Way::Async, open_path, arg<std::string>("path")),
      command("models_dir_path", Way::Async, models_dir_path, opt<bool>("withSource")),
      command("catalog_override", Way::Async, models::catalog_override, models_dir),
  };
  return table;
}

}  // namespace qb::app
