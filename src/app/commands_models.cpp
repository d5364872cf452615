#include "app/commands.hpp"

namespace qb::app {

std::span<const CommandSpec> models_commands() { return {}; }

}  // namespace qb::app
