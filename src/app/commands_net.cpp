#include "app/commands.hpp"
#include "net/discovery.hpp"

namespace qb::app {
namespace {

const CommandSpec kNet[] = {
    {"proxy_detect", Way::Async,
     [](const Args&) -> Prepared {
       return Task([](const desktop::AppHandle&) -> Reply { return net::proxy_detect(); });
     }},
};

}  // namespace

std::span<const CommandSpec> net_commands() {
  return kNet;
}

}  // namespace qb::app
