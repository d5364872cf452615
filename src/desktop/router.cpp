/*
 * Routes one page command to the code that answers it, and runs the plug-ins' clean-up. Names
 * starting with "plugin:" are looked up among the window's operations, then the plug-ins' own, and
 * must pass the context's permission list before dispatch. Other names go to the application's
 * invoke handler with no permission check here.
 */
#include <fmt/format.h>

#include <algorithm>

#include "desktop/builder.hpp"

namespace qb::desktop {
namespace {

const PluginOp* find_op(std::span<const PluginOp> ops, std::string_view op) {
  for (const auto& o : ops) {
    if (o.spec.name == op) return &o;
  }
  return nullptr;
}

}  // namespace

void route_call(AppSpec& spec, CommandMessage& msg) {
  const std::string& name = msg.name;
  if (name.rfind("plugin:", 0) == 0) {
    // For "plugin:dialog|open", rest is "dialog|open", bar is 6, group "dialog" and op_name
    // "open". Without a bar the whole rest is the group and op_name is empty.
    std::string_view rest = std::string_view(name).substr(7);
    auto bar = rest.find('|');
    std::string_view group = rest.substr(0, bar);
    std::string_view op_name = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
    const PluginOp* op = find_op(window_ops(group), op_name);
    for (auto it = spec.plugins.begin(); !op && it != spec.plugins.end(); ++it) {
      if ((*it)->name() == group) op = find_op((*it)->ops(), op_name);
    }
    // Unknown operations are refused like ungranted ones unless the context names them.
    const std::string_view permission = op ? op->permission : std::string_view(name);
    const auto& allowed = spec.core->context.permissions;
    if (std::find(allowed.begin(), allowed.end(), permission) == allowed.end()) {
      msg.responder.reject(
          Error(ErrorKind::Forbidden, fmt::format("Command {} not allowed by ACL", name)));
      return;
    }
    // Reached without an operation only when the permission list holds the full command name.
    if (!op) {
      msg.responder.reject(Error(ErrorKind::NotFound, fmt::format("Command {} not found", name)));
      return;
    }
    dispatch_spec(op->spec, msg.payload, msg.channels, msg.duplicate_key, msg.responder,
                  spec.handle());
    return;
  }
  if (!spec.invoke_handler || !spec.invoke_handler(msg, spec.handle())) {
    msg.responder.reject(Error(ErrorKind::NotFound, fmt::format("Command {} not found", name)));
  }
}

void cleanup_plugins(AppSpec& spec) {
  // exchange returns the earlier value, so only the first call runs the clean-ups, last plug-in
  // first.
  if (spec.core->plugins_cleaned.exchange(true)) return;
  for (auto it = spec.plugins.rbegin(); it != spec.plugins.rend(); ++it) (*it)->cleanup();
}

}  // namespace qb::desktop
