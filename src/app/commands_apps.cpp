// The companion coding-agent tools: status, install, launch, the tracked run and its stop.
#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/states.hpp"

namespace qb::app {
namespace {

Json apps_status() {
  // Starting from an explicit array makes an empty status list answer [] and not null.
  Json out = Json::array();
  for (const auto& s : apps::collect_app_status()) {
    out.push_back(Json{{"id", s.id}, {"installed", s.installed}});
  }
  return out;
}

// Takes the whole handle because it needs both the AgentApps state and the event sink; the table
// row therefore binds only tool.
std::expected<void, std::string> install_app(const desktop::AppHandle& app,
                                             const std::string& tool) {
  return app.state<AgentApps>().install_agent(tool, app.event_sink());
}

std::expected<void, std::string> launch_app(const desktop::AppHandle& app, const std::string& tool,
                                            const std::string& server,
                                            const std::optional<std::string>& cwd) {
  // tool and server are both strings, so swapping them here or in the table row would still
  // compile. An absent cwd is passed on as an empty optional; no default folder is filled in here.
  return app.state<AgentApps>().launch_agent(tool, server, cwd, app.event_sink());
}

}  // namespace

std::span<const CommandSpec> apps_commands() {
  // Static because the returned span points into this array, which must outlive the call.
  static const CommandSpec table[] = {
      command("apps_status", Way::Sync, apps_status),
      command("running_apps", Way::Sync, &apps::AgentApps::list_running_agents, state<AgentApps>()),
      command("install_app", Way::Sync, install_app, arg<std::string>("tool")),
      command("launch_app", Way::Sync, launch_app, arg<std::string>("tool"),
              arg<std::string>("server"), opt<std::string>("cwd")),
      command("stop_app", Way::Async, &apps::AgentApps::stop_agent, state<AgentApps>(),
              arg<std::string>("tool")),
  };
  return table;
}

}  // namespace qb::app
