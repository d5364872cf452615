// The application's self-update: check, install, restart, and the package kind.
#include "app/commands.hpp"
#include "app/states.hpp"
#include "updater/updater.hpp"

namespace qb::app {
namespace {

// The key and version come from the application context, never from the environment: a
// key that the environment could replace would let anything get code installed.
updater::UpdateConfig update_config(const desktop::AppHandle& app) {
  return updater::process_update_config(app.context().updater.pubkey, app.context().version);
}

std::expected<std::optional<Json>, std::string> update_fetch(const desktop::AppHandle& app,
                                                             const std::string& channel) {
  auto info = updater::update_fetch(app.state<PendingUpdate>(), update_config(app), channel);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!*info) return std::nullopt;
  return updater::update_info_json(**info);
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

std::span<const CommandSpec> update_commands() {
  static const CommandSpec table[] = {
      command("update_fetch", Way::Async, update_fetch, arg<std::string>("channel")),
      command("update_install", Way::Async, update_install, arg<desktop::Channel>("onEvent")),
      command("update_relaunch", Way::Sync, update_relaunch),
      command("update_channel", Way::Sync, update_channel),
  };
  return table;
}

}  // namespace qb::app
