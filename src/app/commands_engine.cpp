#include "app/commands.hpp"

namespace qb::app {

std::span<const CommandSpec> engine_commands() {
  return {};
}

}  // namespace qb::app
