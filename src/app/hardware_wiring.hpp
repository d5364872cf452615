#pragma once
// The hardware and bench modules' views of the engine daemon, bound to its client.
#include <optional>

#include "bench/bench.hpp"
#include "daemon/client.hpp"
#include "engine/engine_state.hpp"
#include "hardware/hardware.hpp"

namespace qb::app {

hardware::EngineSource engine_source(const engine::EngineState& s);
std::optional<bench::DaemonBench> daemon_bench(const std::optional<daemon::DaemonClient>& c);

}  // namespace qb::app
