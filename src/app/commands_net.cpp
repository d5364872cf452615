// Networking: what the settings page is told about the proxies found.
#include "app/commands.hpp"
#include "net/discovery.hpp"

namespace qb::app {

std::span<const CommandSpec> net_commands() {
  static const CommandSpec table[] = {
      command("proxy_detect", Way::Async, net::proxy_detect),
  };
  return table;
}

}  // namespace qb::app
