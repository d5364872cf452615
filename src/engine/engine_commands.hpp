#pragma once
// The engine commands: start with a port check that names the port's owner, stop with the
// engine's process tree recorded, status, backend, and the daemon's shutdown.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "daemon/records.hpp"
#include "engine/runtime.hpp"

namespace qb::engine {

inline constexpr const char* kDaemonNotConfigured =
    "daemon-not-configured: set a daemon URL (QUILLBERG_DAEMON_URL or the daemonUrl setting) "
    "\u2014 native Windows drives the engine through an qb daemon";

// The engine's pid (0 when the daemon names none).
std::expected<std::uint32_t, std::string> engine_start(const EngineRuntime& rt,
                                                       const std::string& modelPath,
                                                       std::uint16_t port,
                                                       const std::vector<std::string>& extraArgs);
std::expected<daemon::StopResult, std::string> engine_stop(const EngineRuntime& rt, bool force);
// {running, pid, modelPath, uptimeS}; never fails.
Json engine_status(const EngineRuntime& rt);
// {kind, daemonUrl, os}.
Json engine_backend(const EngineRuntime& rt);
std::expected<daemon::StopResult, std::string> daemon_shutdown(const EngineRuntime& rt);

// The host named by the last "--host X" or "--host=X"; empty, "localhost" and "0.0.0.0"
// mean 127.0.0.1.
std::string engine_listen_host(const std::vector<std::string>& extraArgs);
// root first, then its descendants breadth-first, from one snapshot.
std::vector<std::uint32_t> capture_engine_process_tree(const platform::ProcessTable& table,
                                                       std::uint32_t root);

}  // namespace qb::engine
