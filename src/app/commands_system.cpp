/*
 * Reports the application's version and API port, takes the tray labels, and tells whether the
 * engine is installed. The version answer is built from constants, while the install status is
 * computed on each call from the application's resource directory.
 */
#include <filesystem>

#include "app/commands.hpp"
#include "app/tray.hpp"
#include "common/version.hpp"
#include "engine_install/installer.hpp"
#include "fs/paths.hpp"

namespace qb::app {
namespace {

Json system_info() {
  Json info = Json::object();
  info["app_version"] = std::string(kAppVersion);
  info["api_port"] = 1919;
  return info;
}

Json engine_install_status(const desktop::AppHandle& app) {
  return engine_install::compute_engine_install_status(app.resource_dir());
}

}  // namespace

std::span<const CommandSpec> system_commands() {
  static const CommandSpec table[] = {
      command("system_info", Way::Inline, system_info),
      command("set_tray_labels", Way::Inline, set_tray_labels_body, arg<TrayLabels>("labels")),
      command("engine_install_status", Way::Inline, engine_install_status),
  };
  return table;
}

}  // namespace qb::app
