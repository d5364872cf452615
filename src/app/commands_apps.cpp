// The companion coding-agent tools: status, install, launch, the tracked run and its stop.
#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "apps/agents.hpp"
#include "desktop/single_instance.hpp"

namespace qb::app {
namespace {

// Process-wide, as the tracked run outlives every command; never destroyed, since console
// waiters may still report while the process ends.
apps::AgentApps& agent_apps(const desktop::AppHandle& app) {
  static apps::AgentApps* const instance = [&] {
    std::string program = app.context().program_name;
    if (program.empty()) program = kProgName;
    apps::TerminalConfig cfg;
    cfg.runtime_dir = [program] { return desktop::private_runtime_dir(program); };
    return new apps::AgentApps(std::move(cfg));
  }();
  return *instance;
}

Json apps_status() {
  Json out = Json::array();
  for (const auto& s : apps::collect_app_status()) {
    out.push_back(Json{{"id", s.id}, {"installed", s.installed}});
  }
  return out;
}

std::expected<void, std::string> install_app(const desktop::AppHandle& app,
                                             const std::string& tool) {
  return agent_apps(app).install_agent(tool, app.event_sink());
}

std::expected<void, std::string> launch_app(const desktop::AppHandle& app, const std::string& tool,
                                            const std::string& server,
                                            const std::optional<std::string>& cwd) {
  return agent_apps(app).launch_agent(tool, server, cwd, app.event_sink());
}

}  // namespace
}  // namespace qb::app

// The table's state<apps::AgentApps>() is the process-wide instance.
template <>
struct qb::desktop::AppValue<qb::apps::AgentApps> {
  static apps::AgentApps& get(const AppHandle& app) { return app::agent_apps(app); }
};

namespace qb::app {

std::span<const CommandSpec> apps_commands() {
  static const CommandSpec table[] = {
      command("apps_status", Way::Sync, apps_status),
      command("running_apps", Way::Sync, &apps::AgentApps::list_running_agents,
              state<apps::AgentApps>()),
      command("install_app", Way::Sync, install_app, arg<std::string>("tool")),
      command("launch_app", Way::Sync, launch_app, arg<std::string>("tool"),
              arg<std::string>("server"), opt<std::string>("cwd")),
      command("stop_app", Way::Async, &apps::AgentApps::stop_agent, state<apps::AgentApps>(),
              arg<std::string>("tool")),
  };
  return table;
}

}  // namespace qb::app
