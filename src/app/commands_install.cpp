// Engine installation and engine updates.
#include "app/commands.hpp"
#include "app/engine_wiring.hpp"
#include "app/window.hpp"
#include "engine/engine_state.hpp"
#include "engine/probe.hpp"
#include "engine_install/installer.hpp"
#include "engine_install/update_status.hpp"
#include "net/network.hpp"

namespace qb::app {
namespace {

EventSink app_sink(const desktop::AppHandle& app) {
  // The handle is captured by value, so the sink can be kept and called after the command has
  // returned.
  return [app](std::string_view name, Json payload) { app.emit(name, payload); };
}

// Gathers what the installer needs into one bundle of callbacks and values, then hands it over.
void engine_install(const desktop::AppHandle& app, const engine_install::InstallState& install) {
  auto rt = engine_runtime(app);
  engine_install::InstallerDeps d;
  d.sink = app_sink(app);
  d.resource_dir = app.resource_dir();
  // The HTTP client is fetched now, but the wheels are resolved when the installer calls this.
  d.resolve = [http = app.state<net::Network>().client()] {
    return engine_install::resolve_engine_wheels(http);
  };
  d.client = engine::client_of(rt);
  d.emit_receipt = [app](const std::optional<daemon::AccountingReceipt>& r) {
    // An absent receipt emits nothing.
    if (r) emit_accounting_receipt(app, daemon::write_accounting_receipt(*r));
  };
  // Copies `d.sink`, so the sink must be assigned before this line. It also holds the engine state
  // itself instead of a reference to the local `rt`.
  d.start_daemon = [sink = d.sink, state = rt.state] { engine::start_daemon_launch(*state, sink); };
  engine_install::start_engine_install(install, std::move(d));
}

void engine_install_cancel(const desktop::AppHandle& app,
                           const engine_install::InstallState& install) {
  engine_install::cancel_engine_install(install, app_sink(app));
}

// Never rejects: what cannot be compared answers `known` false.
Json engine_update_status(const desktop::AppHandle& app) {
  // The try covers building the runtime as well as the check, so a throw from either ends in the
  // default status below.
  try {
    auto rt = engine_runtime(app);
    engine_install::UpdateCheckSources src;
    src.resolve = [http = app.state<net::Network>().client()] {
      return engine_install::resolve_engine_wheels(http);
    };
    // The runtime is captured by value and so keeps its engine state for the query.
    src.engine_version = [rt] { return engine::query_engine_version(rt); };
    return engine_install::write_engine_update_status(engine_install::check_engine_update(src));
  } catch (...) {
    return engine_install::write_engine_update_status({});
  }
}

}  // namespace

std::span<const CommandSpec> install_commands() {
  static const CommandSpec table[] = {
      command("engine_install", Way::Sync, engine_install, state<engine_install::InstallState>()),
      command("engine_install_cancel", Way::Sync, engine_install_cancel,
              state<engine_install::InstallState>()),
      command("engine_update_status", Way::Blocking, engine_update_status),
  };
  return table;
}

}  // namespace qb::app
