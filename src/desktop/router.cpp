#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "desktop/builder.hpp"

namespace qb::desktop {

void route_call(AppSpec& spec, CommandMessage& msg, const BuiltinOps& builtin) {
  const std::string& name = msg.name;
  if (name.rfind("plugin:", 0) == 0) {
    const auto& allowed = spec.core->context.permissions;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      msg.responder.reject(fmt::format("Command {} not allowed by ACL", name));
      return;
    }
    std::string_view rest = std::string_view(name).substr(7);
    auto bar = rest.find('|');
    std::string_view group = rest.substr(0, bar);
    std::string_view op = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
    const Json* args = std::get_if<Json>(&msg.payload);
    static const Json empty = Json::object();
    if (!args) args = &empty;
    if (builtin && builtin(group, op, *args, msg.responder)) return;
    for (auto& p : spec.plugins) {
      if (p->name() == group && p->handle(op, *args, msg.responder, spec.handle())) return;
    }
    msg.responder.reject(fmt::format("Command {} not found", name));
    return;
  }
  if (!spec.invoke_handler || !spec.invoke_handler(msg, spec.handle())) {
    msg.responder.reject(fmt::format("Command {} not found", name));
  }
}

void cleanup_plugins(AppSpec& spec) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  for (auto it = spec.plugins.rbegin(); it != spec.plugins.rend(); ++it) (*it)->cleanup();
}

}  // namespace qb::desktop
