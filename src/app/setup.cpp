#include "app/setup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/context.hpp"
#include "app/engine_wiring.hpp"
#include "app/session_end.hpp"
#include "app/settings_saved.hpp"
#include "app/tray.hpp"
#include "app/window.hpp"
#include "desktop/single_instance.hpp"
#include "engine/engine_state.hpp"

namespace qb::app {

void manage_engine_state(desktop::Builder& b) {
  auto state = engine::new_engine_state(secrets_of(b.spec().core->states));
  // The client lives for the process; a token saved in Settings is read at its next request.
  if (state->daemon) {
    b.spec().core->states.get<SettingsSaved>().add(
        [token = state->daemon->token] { token.refresh(); });
  }
  // The tray's stop daemon, quit and force quit work on this state's client.
  b.manage(std::make_shared<TrayActions>(engine_tray_actions(state->daemon.has_value())));
  b.manage(std::move(state));
}

std::shared_ptr<AgentApps> new_agent_apps(std::string program) {
  if (program.empty()) program = kProgName;
  apps::TerminalConfig cfg;
  cfg.runtime_dir = [program] { return desktop::private_runtime_dir(program); };
  return std::make_shared<AgentApps>(std::move(cfg));
}

// A signal ends the session as the tray's quit would, the forced quit after a second one.
void watch_signals(const desktop::AppHandle& app) {
  SessionEndActions a;
  a.quit = [app](std::string_view why) {
    if (const auto& q = tray_actions(app).session_quit) q(app, why);
  };
  a.force_quit = [app](std::string_view) {
    if (const auto& f = tray_actions(app).force_quit) f(app);
  };
  a.exit = [app](int code) {
    // The quit did not end in time: a daemon this program started must not stay behind.
    if (auto* engine = app.try_state<engine::EngineState>())
      engine::end_spawned_daemons(*engine, Millis(0));
    app.exit(code);
    // The main thread may be what is stuck: end without it after a moment.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fflush(nullptr);
    ::_exit(code);
  };
  watch_session_signals(std::move(a));
}

desktop::Status setup_app(const desktop::AppHandle& app) {
  const bool has_client = startup_client(app).has_value();
  // Before the daemon launch: from here on an ending session has something to stop.
  if (app.try_state<SessionSignals>()) watch_signals(app);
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
