/*
 * Carries one engine install from the page's request to its final event. start_engine_install
 * claims the running flag and hands a detached thread the shared InstallRun, whose atomics and
 * locked process record let the cancel command act on it meanwhile. The thread finds the script,
 * resolves the wheels, stops a daemon that answers, runs the script and reports the result. Wheels
 * and install home are settled before the daemon is stopped, so a failure in either leaves a
 * working engine up. A step that ends the run early still sends the done event, with success
 * false.
 */
#include "engine_install/installer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "config/atomic_write.hpp"
#include "daemon/control.hpp"
#include "engine_install/update_status.hpp"
#include "fs/paths.hpp"
#include "platform/env.hpp"
#include "platform/user_dirs.hpp"

namespace qb::engine_install {
namespace {

constexpr std::string_view kScriptMissing =
    "engine installer (engine/install.sh) was not found in the app resources";

void log_line(const EventSink& sink, std::string_view line) {
  if (sink) sink("engine-install-log", Json(std::string(line)));
}

void send_done(const EventSink& sink, bool success, std::string_view message) {
  if (!sink) return;
  Json done = Json::object();
  done["success"] = success;
  done["message"] = std::string(message);
  sink("engine-install-done", std::move(done));
}

// With prefixed false the text goes to the log as it stands; the done event carries the bare
// message either way.
void fail(const InstallerDeps& d, std::string_view m, bool prefixed = true) {
  log_line(d.sink, prefixed ? fmt::format("[error] {}", m) : std::string(m));
  send_done(d.sink, false, m);
}

// An exit code of 1 reads "Some(1)" and an absent code "None".
std::string code_text(const std::optional<std::int32_t>& c) {
  return c ? fmt::format("Some({})", *c) : std::string("None");
}

// The regular-file test is needed because a directory can pass the X_OK check too; stat follows
// links, so a link to an executable passes.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Stops the answering daemon; false when the run must stop (already reported).
bool stop_running_daemon(const InstallerDeps& d) {
  // No client or no healthy answer counts as already stopped, so a first install goes straight on.
  if (!d.client || !daemon::daemon_health_ok(*d.client)) return true;
  log_line(d.sink, "> stopping the engine daemon so the installer can replace venv files");
  auto stop = daemon::daemon_stop_engine(*d.client, false);
  if (!stop) {
    fail(d, fmt::format("engine install cancelled because final accounting could not be sealed: {}",
                        stop.error()));
    return false;
  }
  // The receipt goes out before the shutdown is requested, so it is delivered even when the
  // shutdown then fails.
  if (d.emit_receipt) d.emit_receipt(stop->accounting);
  if (auto down = daemon::daemon_post_shutdown(*d.client); !down) {
    fail(d, fmt::format("engine install cancelled: daemon shutdown failed: {}", down.error()));
    return false;
  }
  // With the defaults, 15 checks with a 400 ms pause after each give the daemon about 6 seconds,
  // plus the time of the checks themselves.
  for (int i = 0; i < d.shutdown_checks; ++i) {
    if (!daemon::daemon_health_ok(*d.client)) return true;
    std::this_thread::sleep_for(d.shutdown_poll);
  }
  fail(d,
       "engine install cancelled: daemon is still running after shutdown timeout; venv files "
       "were not replaced");
  return false;
}

// A missing or non-executable qb is passed over silently, and a failed write of the record is only
// a warning: neither turns a finished install into a failure.
void record_qb(const InstallerDeps& d, const std::filesystem::path& home) {
  auto qb = home / "venv" / "bin" / "qb";
  if (!is_executable_file(qb)) return;
  platform::env_set("QUILLBERG_QB_BIN", qb.string());
  log_line(d.sink, fmt::format("[ok] QUILLBERG_QB_BIN set for this session: {}", qb.string()));
  if (auto w = config::write_file_atomic(fs::qb_bin_record_path(), qb.string() + "\n"); !w)
    log_line(d.sink, fmt::format("[warn] could not record the qb path: {}", w.error()));
}

void run_engine_installer(InstallRun& st, const InstallerDeps& d,
                          const std::filesystem::path& script) {
  std::expected<EngineWheels, std::string> wheels =
      d.resolve ? d.resolve() : std::unexpected(std::string("no wheel source"));
  if (!wheels) {
    fail(d, fmt::format("Could not find the engine to download: {}", wheels.error()));
    return;
  }
  log_line(d.sink, "> resolving the latest engine wheels \u2026");
  auto home = install_home();
  if (!home) {
    fail(d, home.error());
    return;
  }
  // The done event has already been sent when this returns false; sending another here would give
  // the page two ends for one run.
  if (!stop_running_daemon(d)) return;

  log_line(d.sink, fmt::format("> sh \"{}\"", script.string()));
  ScriptRun run;
  run.script = script;
  run.home = *home;
  run.runtime_url = wheels->runtime_url;
  run.kernel_url = wheels->kernel_cache_url;
  run.env = d.script_env ? d.script_env() : std::vector<std::string>{};
  run.sink = d.sink;
  run.process = &st.process;
  run.spawn_pty = d.spawn_pty;
  run.drain_pause = d.drain_pause;
  auto outcome = run_installer_script(run);
  if (!outcome) {
    fail(d, outcome.error(), false);
    return;
  }

  bool success = outcome->success;
  // Takes and clears the request in one step. A cancel wins even over a script that ended with
  // success: qb is not recorded, the daemon is not started and no wheels marker is written.
  if (st.cancel_requested.exchange(false)) {
    log_line(d.sink, "[cancel] install cancelled");
    success = false;
  } else if (success) {
    record_qb(d, *home);
    log_line(d.sink, "[ok] starting the engine daemon");
    if (d.start_daemon) d.start_daemon();
  }
  log_line(d.sink, fmt::format("[installer exited: {}]", code_text(outcome->code)));
  if (!success) {
    send_done(d.sink, false,
              fmt::format("installer exited with code {}", code_text(outcome->code)));
    return;
  }
  // The marker holds file names, not URLs, because check_engine_update compares names; it is
  // written only after success, so it doesn't claim wheels that a failed run left out.
  if (auto w = write_wheels_marker(wheel_file_name(wheels->runtime_url),
                                   wheel_file_name(wheels->kernel_cache_url));
      !w)
    log_line(d.sink, fmt::format("[warn] could not write wheels marker: {}", w.error()));
  send_done(d.sink, true, "installed");
}

void engine_install_thread(InstallRun& st, const InstallerDeps& d) {
  if (auto script = resolve_installer_script(d.resource_dir)) {
    run_engine_installer(st, d, *script);
  } else {
    log_line(d.sink, kScriptMissing);
    send_done(d.sink, false, kScriptMissing);
  }
  // The pid is cleared before running drops: in the other order a new run could start in between
  // and have its own pid erased here.
  st.process.set(std::nullopt);
  st.running = false;
}

}  // namespace

std::optional<std::filesystem::path> resolve_installer_script(const std::filesystem::path& dir) {
  if (dir.empty()) return std::nullopt;
  for (const auto& p : {dir / ".." / "share" / "quillberg-desktop" / "engine" / "install.sh",
                        dir / "engine" / "install.sh"}) {
    std::error_code ec;
    // The error_code form makes a path that can't be examined count as absent instead of throwing.
    // Normalizing turns /opt/app/bin/../share/... into /opt/app/share/....
    if (std::filesystem::exists(p, ec)) return p.lexically_normal();
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> install_home() {
  if (auto h = platform::env_get("QUILLBERG_HOME")) return std::filesystem::path(*h);
  auto base = platform::xdg_data_home();
  if (base.empty()) return std::unexpected("no local data dir");
  return base / "Quillberg";
}

Json compute_engine_install_status(const std::filesystem::path& resource_dir) {
  const bool bundled = resolve_installer_script(resource_dir).has_value();
  const bool present = fs::is_qb_present();
  Json status = Json::object();
  status["bundled"] = bundled;
  // Without a bundled script this stays false even when qb is absent, since there would be nothing
  // to run.
  status["needs_install"] = bundled && !present;
  return status;
}

void start_engine_install(const InstallState& state, InstallerDeps deps) {
  auto& s = *state.run;
  // Test and claim are one atomic step, so two requests at the same moment can't both start a
  // thread.
  if (s.running.exchange(true)) {
    log_line(deps.sink, "[warn] an install is already running \u2014 showing its progress");
    return;
  }
  // Cleared only after the claim, so that a cancel left over from an earlier run doesn't mark this
  // one as cancelled.
  s.cancel_requested = false;
  // Detached on purpose: the run reports through its events and nobody waits for it.
  std::thread([run = state.run, d = std::move(deps)] { engine_install_thread(*run, d); }).detach();
}

void cancel_engine_install(const InstallState& state, const EventSink& sink) {
  auto& s = *state.run;
  // A pid is recorded only once the script has been spawned, so a cancel during wheel resolution
  // or the daemon stop does nothing.
  if (!s.process.pid()) return;
  // Set before the kill: the run's thread reads the flag soon after the script dies and would
  // otherwise report a plain failure.
  s.cancel_requested = true;
  log_line(sink, "[cancel] stopping the installer\u2026");
  // Signals nothing once the script has been reaped: its pid may be another process's.
  s.process.kill_tree();
}

bool engine_install_running(const InstallState& state) {
  return state.run->running;
}

}  // namespace qb::engine_install
