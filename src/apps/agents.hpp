#pragma once
// The companion coding-agent tools: which look installed, and consoles that install or
// launch them through the qb tool. Only dsh is tracked while it runs, so that it can be
// shown as running and stopped.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/terminal.hpp"
#include "common/events.hpp"

namespace qb::apps {

// In the order the page lists them.
inline constexpr std::array<std::string_view, 6> agent_ids = {"claude",   "codex",  "opencode",
                                                              "openclaw", "hermes", "dsh"};
inline constexpr std::string_view kTrackedAgent = "dsh";

bool is_agent_id(std::string_view tool);

struct AppStatus {
  std::string id;
  bool installed = false;
};

// Where each tool's own installer puts it, under HOME (empty when HOME is unset), then
// $NPM_CONFIG_PREFIX/bin/{id} when that is set.
std::vector<std::filesystem::path> agent_install_candidates(std::string_view id);

// One entry per agent id, in order: found on PATH, else a candidate that is a regular file.
std::vector<AppStatus> collect_app_status();

// Refuses an empty value and one holding controls (C0, DEL, C1) or ! " % & < > ^ |.
// "{label} contains characters cmd.exe cannot pass through safely: {quoted value}".
std::expected<void, std::string> check_cmd_safe(std::string_view value, std::string_view label);

// The fixed console scripts. Values arrive only as positional parameters: a run gets qb,
// tool and server (and the FIFO when tracked), an install qb, tool and the FIFO.
extern const char* const kRunScript;
extern const char* const kTrackedRunScript;
extern const char* const kInstallScript;

// The tracked runs and the consoles' lifecycle. Thread-safe; close callbacks may outlive
// this object (they hold its registry).
class AgentApps {
 public:
  explicit AgentApps(TerminalConfig cfg);

  // Errors, first failing check wins: "unknown agent: {tool}", the working-folder texts,
  // "{tool} is already running", the qb path and server URL checks, "server URL must be
  // http(s): {server}", "Failed to open a terminal: {e}". A tracked run's close sends
  // app-run-exit {tool} to sink.
  std::expected<void, std::string> launch_agent(std::string_view tool, std::string_view server,
                                                const std::optional<std::string>& cwd,
                                                EventSink sink);
  // The install console always pauses; its close sends app-install-exit {tool}.
  std::expected<void, std::string> install_agent(std::string_view tool, EventSink sink);
  std::vector<std::string> list_running_agents() const;
  // Ends the tracked run's processes; no app-run-exit follows. An id with no run is no error.
  void stop_agent(std::string_view tool);

  // The launch id the next launch takes (tests).
  std::uint64_t peek_next_launch_id() const { return next_launch_id_.load(); }

 private:
  struct Tracked {
    std::uint64_t launch_id = 0;
    std::shared_ptr<Console> console;
  };
  struct Registry {
    std::mutex mu;
    std::map<std::string, Tracked, std::less<>> runs;
  };
  static void on_agent_run_exit(const std::shared_ptr<Registry>& reg, const std::string& tool,
                                std::uint64_t launch_id, const EventSink& sink);

  TerminalConfig cfg_;
  std::shared_ptr<Registry> reg_ = std::make_shared<Registry>();
  std::atomic<std::uint64_t> next_launch_id_{1};
};

}  // namespace qb::apps
