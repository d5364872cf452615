#include "app/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/engine_wiring.hpp"
#include "app/tray.hpp"
#include "app/window.hpp"
#include "config/documents.hpp"
#include "engine/engine_state.hpp"

namespace qb::app {

void manage_engine_state(desktop::Builder& b) {
  auto state = engine::new_engine_state();
  // The client lives for the process; a token saved in Settings is read at its next request.
  if (state->daemon) config::on_settings_saved([token = state->daemon->token] { token.refresh(); });
  b.manage(std::move(state));
}

desktop::Status setup_app(const desktop::AppHandle& app) {
  const bool has_client = startup_client(app).has_value();
  set_tray_actions(engine_tray_actions(has_client));
  if (auto* engine = app.try_state<engine::EngineState>()) {
    engine::start_daemon_launch(*engine, app.event_sink());
  }
  connect_engine_runtime(app);

  auto menu = build_tray_menu(default_tray_labels(), has_client);
  if (!app.context().default_icon) {
    std::fputs("bundle ships a default icon\n", stderr);
    std::abort();
  }
  desktop::TrayDef def;
  def.id = "main";
  def.tooltip = "Quillberg Desktop";
  def.menu = std::move(menu);
  def.on_menu = [app](const std::string& id) { on_tray_menu_event(app, id); };
  def.on_click = [app](bool left_up) {
    on_tray_icon_event(app, left_up ? TrayClick::LeftUp : TrayClick::Other);
  };
  auto tray = app.create_tray(std::move(def));
  if (!tray) return std::unexpected(tray.error());
  return {};
}

}  // namespace qb::app
