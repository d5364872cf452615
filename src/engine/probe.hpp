#pragma once
// The engine's version and whether its serve command takes "--gpu".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime.hpp"

namespace qb::engine {

// The daemon's /health version with a client resolved afresh (rt.resolve_client); without
// one, `qb --version`.
std::optional<std::string> query_engine_version(const EngineRuntime& rt);
// The text after "quillberg version " of a `qb --version` output.
std::optional<std::string> parse_version_output(std::string_view out);

// true, false, or none when it cannot be told; the answer is kept in rt.state's probe cache
// (and gpu-arg-probe.json) per engine version, asked again when forced. Never fails.
std::optional<bool> probe_gpu_arg_support(const EngineRuntime& rt, bool force);

// Versions from 0.1.3 on take "--gpu"; none when the leading digits and dots do not give
// three numbers.
std::optional<bool> version_takes_gpu_arg(std::string_view version);
// Some help line, after leading white space, is "--gpu" alone or followed by a space or
// a comma.
bool help_lists_gpu_arg(std::string_view help);

}  // namespace qb::engine
