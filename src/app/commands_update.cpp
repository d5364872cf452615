// The application's self-update: check, install, restart, and the package kind.
#include "app/commands.hpp"
#include "app/states.hpp"
#include "net/network.hpp"
#include "updater/updater.hpp"

namespace qb::app {
namespace {

// The key and version come from the application context, never from the environment: a
// key that the environment could replace would let anything get code installed.
updater::UpdateConfig update_config(const desktop::AppHandle& app) {
  auto cfg = updater::process_update_config(app.context().updater.pubkey, app.context().version);
  cfg.http = app.state<net::Network>().client();
  return cfg;
}

std::expected<void, std::string> update_install(const desktop::AppHandle& app,
                                                desktop::Channel on_event) {
  return updater::update_install(app.state<PendingUpdate>(), update_config(app),
                                 [on_event](Json msg) { on_event.send(std::move(msg)); });
}

// Never answered: the face releases the single-instance lock, starts the new instance
// and ends this one.
void update_relaunch(const desktop::AppHandle& app) {
  app.restart();
}

std::string update_channel() {
  return std::string(updater::install_kind_name(updater::install_kind()));
}

}  // namespace
}  // namespace qb::app

// The table's state<updater::UpdateConfig>() is made afresh for each call.
template <>
struct qb::desktop::AppValue<qb::updater::UpdateConfig> {
  static updater::UpdateConfig get(const AppHandle& app) { return app::update_config(app); }
};

namespace qb::app {

std::span<const CommandSpec> update_commands() {
  static const CommandSpec table[] = {
      command("update_fetch", Way::Async,
              answer_with(updater::update_fetch, updater::update_info_json), state<PendingUpdate>(),
              state<updater::UpdateConfig>(), arg<std::string>("channel")),
      command("update_install", Way::Async, update_install, arg<desktop::Channel>("onEvent")),
      command("update_relaunch", Way::Sync, update_relaunch),
      command("update_channel", Way::Sync, update_channel),
  };
  return table;
}

}  // namespace qb::app
