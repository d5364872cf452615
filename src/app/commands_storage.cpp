#include "app/commands.hpp"

namespace qb::app {

std::span<const CommandSpec> storage_commands() { return {}; }

}  // namespace qb::app
