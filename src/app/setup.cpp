#include "app/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/tray.hpp"

namespace qb::app {

void manage_engine_state(desktop::Builder&) {}

desktop::Status setup_app(const desktop::AppHandle& app) {
  auto menu = build_tray_menu(default_tray_labels(), tray_actions().has_client);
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
