// Networking: the proxies found, and whether the services we depend on answer.
#include "app/commands.hpp"
#include "app/diagnostic_targets.hpp"
#include "net/diagnostics.hpp"
#include "net/network.hpp"

namespace qb::app {
namespace {

std::vector<net::ProbeResult> proxy_test(net::Network& net) {
  // The targets are put together again for each test instead of being kept from start-up.
  return net::proxy_test(net, diagnostic_targets());
}

// Takes its parameters in the order the table below lists them: the managed network, then `urls`,
// then `timeoutMs`. Changing one side means changing the other.
std::expected<std::vector<std::int64_t>, std::string> probe_reachability(
    net::Network& net, const std::vector<std::string>& urls, std::uint64_t timeout_ms) {
  return net::probe_reachability(net, urls, timeout_ms);
}

}  // namespace

std::span<const CommandSpec> net_commands() {
  static const CommandSpec table[] = {
      command("proxy_detect", Way::Async, net::proxy_detect, state<net::Network>()),
      command("proxy_test", Way::Blocking, proxy_test, state<net::Network>()),
      command("probe_reachability", Way::Blocking, probe_reachability, state<net::Network>(),
              arg<std::vector<std::string>>("urls"), arg<std::uint64_t>("timeoutMs")),
  };
  return table;
}

}  // namespace qb::app
