/*
 * Builds engine runtimes from the application handle and uses them for the tray actions and the
 * watchers. A runtime is assembled afresh on each request, but shares the managed engine state, so
 * the copies act on the same engine. The start-up client is read straight from that state.
 */
#include "app/engine_wiring.hpp"

#include "app/states.hpp"
#include "app/window.hpp"
#include "config/config_dir.hpp"
#include "engine/receipts.hpp"
#include "engine/warmup.hpp"
#include "engine/watchers.hpp"
#include "fs/paths.hpp"

namespace qb::app {

engine::EngineRuntime engine_runtime(const desktop::AppHandle& app) {
  engine::EngineRuntime rt;
  // Owning: a warm-up's thread holds its runtime and is never waited for.
  if (auto s = app.core()->states.try_share<engine::EngineState>()) rt.state = std::move(s);
  rt.sink = [app](std::string_view name, const Json& payload) { app.emit(name, payload); };
  rt.config_dir = config::config_dir();
  rt.qb_binary = [] { return fs::resolve_qb_binary(); };
  auto secrets = secrets_of(app.core()->states);
  // Reads `rt.state`, so the state has to be assigned above before this runs. The closures capture
  // what they need instead of `rt`, which is a local.
  rt.settings_client = [secrets, tables = rt.state->listener_tables, port = rt.state->daemon_port] {
    return std::optional(engine::daemon_client_from_settings(*secrets, *port, tables));
  };
  rt.resolve_client = [secrets, tables = rt.state->listener_tables, port = rt.state->daemon_port] {
    return daemon::resolve_daemon_client(secrets, *port, tables);
  };
  return rt;
}

const std::optional<daemon::DaemonClient>& startup_client(const desktop::AppHandle& app) {
  // Static, because the function returns a reference and needs an empty value that outlives the
  // call.
  static const std::optional<daemon::DaemonClient> none;
  auto* s = app.try_state<engine::EngineState>();
  return s ? s->daemon : none;
}

TrayActions engine_tray_actions(bool has_client) {
  TrayActions a;
  a.has_client = has_client;
  // Made per call from the handle the action receives, so the actions can be created before any
  // handle exists.
  auto hooks = [](const desktop::AppHandle& app) {
    engine::TrayHooks h;
    h.show_window = [app] { show_main_window(app); };
    h.exit = [app](int code) { app.exit(code); };
    return h;
  };
  a.stop_daemon = [](const desktop::AppHandle& app) {
    engine::tray_stop_daemon(engine_runtime(app));
  };
  a.quit = [hooks](const desktop::AppHandle& app) {
    engine::tray_quit(engine_runtime(app), hooks(app));
  };
  a.force_quit = [hooks](const desktop::AppHandle& app) {
    engine::tray_force_quit(engine_runtime(app), hooks(app));
  };
  a.session_quit = [hooks](const desktop::AppHandle& app, std::string_view why) {
    engine::session_quit(engine_runtime(app), hooks(app), why);
  };
  return a;
}

void connect_engine_runtime(const desktop::AppHandle& app) {
  auto rt = engine_runtime(app);
  // Without a client there is nothing to watch, and set-up goes on without watchers.
  if (const auto& c = engine::client_of(rt)) engine::ensure_engine_watchers(*c, rt);
}

}  // namespace qb::app
