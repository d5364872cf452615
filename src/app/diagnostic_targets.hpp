#pragma once
// The three services the network diagnostics check.
#include "net/diagnostics.hpp"

namespace qb::app {

net::DiagnosticTargets diagnostic_targets();

}  // namespace qb::app
