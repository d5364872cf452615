#include "app/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/tray.hpp"
#include "app/window.hpp"
#include "daemon/control.hpp"
#include "daemon/launch.hpp"
#include "engine/engine_state.hpp"

namespace qb::app {
namespace {

const std::optional<daemon::DaemonClient>& client_of(const desktop::AppHandle& app) {
  static const std::optional<daemon::DaemonClient> none;
  auto* s = app.try_state<engine::EngineState>();
  return s ? s->daemon : none;
}

// Stops the engine, broadcasts its final accounting and shuts the daemon down.
bool stop_engine_and_daemon(const desktop::AppHandle& app, bool force) {
  const auto& c = client_of(app);
  if (!c) return true;
  auto stop = daemon::daemon_stop_engine(*c, force);
  if (!stop) {
    std::fprintf(stderr, "stopping the engine failed: %s\n", stop.error().c_str());
    if (!force) return false;
  } else if (stop->accounting) {
    emit_accounting_receipt(app, daemon::write_accounting_receipt(*stop->accounting));
  }
  auto down = daemon::daemon_post_shutdown(*c);
  if (!down) {
    std::fprintf(stderr, "shutting the daemon down failed: %s\n", down.error().c_str());
    return force;
  }
  return true;
}

TrayActions engine_tray_actions(bool has_client) {
  TrayActions a;
  a.has_client = has_client;
  a.stop_daemon = [](const desktop::AppHandle& app) { (void)stop_engine_and_daemon(app, false); };
  a.quit = [](const desktop::AppHandle& app) {
    // A daemon the user started keeps running; one this program started goes with it.
    if (daemon::daemon_launched_by_app() && !stop_engine_and_daemon(app, false)) {
      show_main_window(app);
      return;
    }
    app.exit(0);
  };
  a.force_quit = [](const desktop::AppHandle& app) {
    if (daemon::daemon_launched_by_app()) (void)stop_engine_and_daemon(app, true);
    app.exit(0);
  };
  return a;
}

}  // namespace

void manage_engine_state(desktop::Builder& b) {
  b.manage(engine::new_engine_state());
}

desktop::Status setup_app(const desktop::AppHandle& app) {
  const bool has_client = client_of(app).has_value();
  set_tray_actions(engine_tray_actions(has_client));
  if (auto* engine = app.try_state<engine::EngineState>()) {
    engine::start_daemon_launch(*engine, app.event_sink());
  }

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
