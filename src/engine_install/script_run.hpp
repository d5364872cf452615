#pragma once
// Runs the installer script and streams what it prints: first on a pseudo-terminal (raw
// chunks as "engine-install-pty"), else with plain pipes (one "engine-install-log" per
// line). Every reader is joined before the run returns, so nothing follows its outcome.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/events.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"

namespace qb::engine_install {

// The process id of the running script, shared with the cancel command. A pid is free for
// reuse once its process has been reaped, so the runner marks the process exited (under
// the lock, before reaping) and a cancel after that signals nothing.
class InstallerProcess {
 public:
  void set(std::optional<pid_t> pid);
  void mark_exited();
  std::optional<pid_t> pid() const;
  // SIGKILL to the script's tree when it is alive; false when nothing was signalled.
  // The signals go out under the lock, so the process cannot be reaped meanwhile.
  bool kill_tree();

 private:
  mutable std::mutex mu_;
  std::optional<pid_t> pid_;
  bool exited_ = false;
};

// (success, exit code); a death by signal n reads 128 + n. No code when the end of the
// process could not be observed.
struct ScriptExit {
  bool success = false;
  std::optional<std::int32_t> code;
};
// A start failure text (the shell could not be started at all), or how the script ended.
using InstallOutcome = std::expected<ScriptExit, std::string>;

struct ScriptRun {
  std::filesystem::path script;
  std::filesystem::path home;
  std::string runtime_url;
  std::string kernel_url;
  // The child's environment besides the three variables: the overlay with the proxy
  // environment of the settings in force (script_environment()).
  std::vector<std::string> env;
  EventSink sink;
  InstallerProcess* process = nullptr;
  // Seams: the terminal start, and the pause that lets the reader drain after the end.
  std::function<std::expected<platform::PtyChild, platform::PtyError>(const platform::SpawnOptions&,
                                                                      platform::PtySize)>
      spawn_pty = platform::spawn_in_pty;
  std::chrono::milliseconds drain_pause{500};
};

// The overlay's environment with the proxy variables applied.
std::vector<std::string> script_environment();

InstallOutcome run_installer_script(const ScriptRun& run);

// ---- the stream helpers, with their carried state ----

// The replies (ESC "[1;1R" each) to the cursor-position queries ESC "[6n" completed by this
// chunk; carry keeps the last 3 bytes between calls.
std::string answer_cursor_queries(std::string& carry, std::string_view chunk);
// The text of pending + chunk up to an incomplete UTF-8 sequence at its end (held back in
// pending), invalid bytes as U+FFFD.
std::string decode_utf8_chunk(std::string& pending, std::string_view chunk);
// One plain-mode line: invalid bytes as U+FFFD, every trailing CR and LF removed.
std::string installer_line_text(std::string_view raw);

}  // namespace qb::engine_install
