#pragma once
// The engine installer run: resolves the wheels, stops a running daemon after sealing its
// final accounting, runs the installer script, records the new qb tool and the installed
// wheels, and starts the daemon again. The page follows it through "engine-install-log",
// "engine-install-pty" and one "engine-install-done" {success, message} per started run.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/events.hpp"
#include "common/json.hpp"
#include "daemon/client.hpp"
#include "daemon/records.hpp"
#include "engine_install/script_run.hpp"
#include "engine_install/wheels.hpp"

namespace qb::engine_install {

// What a run uses of the application; tests hand in loopback servers and recorders.
struct InstallerDeps {
  EventSink sink;
  std::filesystem::path resource_dir;  // where engine/install.sh is looked for
  // The wheels to install: resolve_engine_wheels over the application's client.
  std::function<std::expected<EngineWheels, std::string>()> resolve;
  std::optional<daemon::DaemonClient> client;  // the engine state's client, if any
  // Broadcasts the stop's receipt ("accounting-receipt"), or nothing when there is none.
  std::function<void(const std::optional<daemon::AccountingReceipt>&)> emit_receipt;
  std::function<void()> start_daemon;  // start_daemon_launch; returns at once
  std::function<std::vector<std::string>()> script_env = script_environment;
  // The wait for a shut-down daemon to go: this many health checks, this far apart.
  int shutdown_checks = 15;
  std::chrono::milliseconds shutdown_poll{400};
  std::chrono::milliseconds drain_pause{500};
  decltype(ScriptRun::spawn_pty) spawn_pty = platform::spawn_in_pty;
};

// The script among the resources: <dir>/../share/quillberg-desktop/engine/install.sh (an
// installed or AppImage layout), else <dir>/engine/install.sh (the build tree).
std::optional<std::filesystem::path> resolve_installer_script(const std::filesystem::path& dir);

// QUILLBERG_HOME unchanged when set, else <local data dir>/Quillberg.
std::expected<std::filesystem::path, std::string> install_home();

// {bundled, needs_install}; is_qb_present is asked either way.
Json compute_engine_install_status(const std::filesystem::path& resource_dir);

// A run's flags and the script's process.
struct InstallRun {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel_requested{false};
  InstallerProcess process;
};
// The application's managed state: one run at a time. Shared with the run's thread, which
// outlives the command that started it.
struct InstallState {
  std::shared_ptr<InstallRun> run = std::make_shared<InstallRun>();
};

// Starts a run on its own thread unless one is active (then only a warning line).
void start_engine_install(const InstallState& state, InstallerDeps deps);
// Kills the running script's process tree; nothing when no script process is recorded.
void cancel_engine_install(const InstallState& state, const EventSink& sink);
// An installer thread is active (tests wait on it).
bool engine_install_running(const InstallState& state);

}  // namespace qb::engine_install
