/*
 * Starts the companion tools in terminal windows, to run or to install them, and reports which are
 * installed or running. Launches and installs check their arguments, then hand a fixed shell
 * script and its positional parameters to open_terminal. Runs of the one tracked tool are entered
 * in a registry shared with their close callback, where a launch id ties the entry to its
 * terminal. Whoever removes the entry first decides the outcome: stop_agent does so silently,
 * on_agent_run_exit sends an event.
 */
#include "apps/agents.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "common/text.hpp"
#include "common/timings.hpp"
#include "fs/paths.hpp"
#include "platform/env.hpp"

namespace qb::apps {
namespace {

// stat follows symbolic links, so a link to a regular file counts and a dangling one does not.
bool is_plain_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The working folder of a launch, or none (the terminal starts in ours).
std::expected<std::optional<std::filesystem::path>, std::string> working_folder(
    const std::optional<std::string>& cwd) {
  if (cwd) {
    std::string_view trimmed = text::trim(*cwd);
    if (!trimmed.empty()) {
      auto sep = [](char c) { return c == '/' || c == '\\'; };
      // Either separator counts in either place, so both //host/share and \\host\share are
      // refused, while /srv/work passes on to the folder test.
      if (trimmed.size() >= 2 && sep(trimmed[0]) && sep(trimmed[1])) {
        return std::unexpected(
            fmt::format("UNC network paths aren't supported as a working directory: {}", trimmed));
      }
      // The text is taken literally: "~/x" is not expanded, and a relative path is looked up from
      // this process's current directory.
      if (!is_folder(std::string(trimmed))) {
        return std::unexpected(fmt::format("working directory does not exist: {}", trimmed));
      }
      return std::filesystem::path(std::string(trimmed));
    }
  }
  // Reached when no folder was given or it was blank. Unlike a folder the caller named, an
  // unusable HOME is no error and only leads to the empty result below.
  auto home = platform::env_get("HOME");
  if (home && !home->empty() && text::is_valid_utf8(*home) && is_folder(*home)) {
    return std::filesystem::path(*home);
  }
  // A success holding no folder, as distinct from the errors above.
  return std::optional<std::filesystem::path>{};
}

Json tool_payload(std::string_view tool) {
  return Json{{"tool", tool}};
}

}  // namespace

// "|| pause" of a run: the window stays only when the tool failed.
const char* const kRunScript =
    "\"$1\" launch \"$2\" --server \"$3\" || "
    "{ printf '\\n%s' 'Press Enter to close this window...'; read -r _; }";
// The shell holds fd 3 (the FIFO) for its whole life and tells its pid first; the tool
// does not get the descriptor, so the hang-up is the shell's own end. A FIFO already given
// up on (its terminal ended long before the shell started) is left alone.
const char* const kTrackedRunScript =
    "[ -p \"$4\" ] && exec 3<>\"$4\" && printf '%s\\n' \"$$\" >&3; "
    "\"$1\" launch \"$2\" --server \"$3\" 3>&- || "
    "{ printf '\\n%s' 'Press Enter to close this window...'; read -r _; }";
// "& pause" of an install: the window always stays until Enter.
const char* const kInstallScript =
    "[ -p \"$3\" ] && exec 3<>\"$3\" && printf '%s\\n' \"$$\" >&3; "
    "\"$1\" launch \"$2\" --install-only -y 3>&-; "
    "printf '\\n%s' 'Press Enter to close this window...'; read -r _";

bool is_agent_id(std::string_view tool) {
  return std::find(agent_ids.begin(), agent_ids.end(), tool) != agent_ids.end();
}

// Without a usable HOME the list is empty, even when the npm prefix is set. An id without a branch
// here also gets none, so it counts as installed only when found on PATH.
std::vector<std::filesystem::path> agent_install_candidates(std::string_view id) {
  auto home_var = platform::env_get("HOME");
  if (!home_var || home_var->empty() || !text::is_valid_utf8(*home_var)) return {};
  const std::filesystem::path home(*home_var);
  const std::string name(id);
  std::vector<std::filesystem::path> out;
  if (id == "claude") {
    out = {home / ".local/bin/claude", home / ".claude/local/claude"};
  } else if (id == "codex") {
    out = {home / ".local/bin/codex"};
  } else if (id == "opencode") {
    out = {home / ".opencode/bin/opencode"};
  } else if (id == "openclaw") {
    out = {home / ".npm-global/bin/openclaw"};
  } else if (id == "hermes") {
    out = {home / ".local/bin/hermes"};
  } else if (id == "dsh") {
    out = {home / ".npm-global/bin/dsh"};
  } else {
    return {};
  }
  // npm's global prefix, where "npm install -g" puts the node-based tools.
  if (auto prefix = platform::env_get("NPM_CONFIG_PREFIX");
      prefix && !prefix->empty() && text::is_valid_utf8(*prefix)) {
    // Added for each id handled above: with the prefix /opt/npm, "codex" also gets
    // /opt/npm/bin/codex.
    out.push_back(std::filesystem::path(*prefix) / "bin" / name);
  }
  return out;
}

std::vector<AppStatus> collect_app_status() {
  std::vector<AppStatus> out;
  for (std::string_view id : agent_ids) {
    // A hit on PATH settles it; the known install places are tried only for tools this process's
    // PATH does not reach.
    bool installed = fs::find_on_path(id);
    if (!installed) {
      auto candidates = agent_install_candidates(id);
      installed = std::any_of(candidates.begin(), candidates.end(),
                              [](const auto& p) { return is_plain_file(p); });
    }
    out.push_back({std::string(id), installed});
  }
  return out;
}

std::expected<void, std::string> check_cmd_safe(std::string_view value, std::string_view label) {
  bool unsafe = value.empty();
  for (std::size_t i = 0; i < value.size() && !unsafe; ++i) {
    auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x20 || b == 0x7F) unsafe = true;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < value.size()) {
      auto n = static_cast<unsigned char>(value[i + 1]);
      if (n >= 0x80 && n <= 0x9F) unsafe = true;
    }
    if (std::string_view("!\"%&<>^|").find(static_cast<char>(b)) != std::string_view::npos) {
      unsafe = true;
    }
  }
  if (!unsafe) return {};
  return std::unexpected(fmt::format(
      "{} contains characters cmd.exe cannot pass through safely: {}", label, text::quoted(value)));
}

AgentApps::AgentApps(TerminalConfig cfg) : cfg_(std::move(cfg)) {}

std::expected<void, std::string> AgentApps::launch_agent(std::string_view tool,
                                                         std::string_view server,
                                                         const std::optional<std::string>& cwd,
                                                         EventSink sink) {
  if (!is_agent_id(tool)) return std::unexpected(fmt::format("unknown agent: {}", tool));
  auto folder = working_folder(cwd);
  if (!folder) return std::unexpected(folder.error());
  // Drawn before the remaining checks, so a refused launch uses up a number. Gaps do no harm, as
  // ids are only compared for equality.
  const std::uint64_t launch_id = next_launch_id_.fetch_add(1);
  const bool tracked = tool == kTrackedAgent;

  // Held through the terminal's start to the insert, so that the close of a very short run
  // always finds its entry.
  std::lock_guard lk(reg_->mu);
  // The lock is held from this test to the insert, so two launches at once cannot both find the
  // tool absent. Untracked tools skip the test and may have several windows open.
  if (tracked && reg_->runs.contains(tool)) {
    return std::unexpected(fmt::format("{} is already running", tool));
  }
  const std::string qb = fs::resolve_qb_binary().string();
  if (auto ok = check_cmd_safe(qb, "qb path"); !ok) return ok;
  if (auto ok = check_cmd_safe(server, "server URL"); !ok) return ok;
  if (!server.starts_with("http://") && !server.starts_with("https://")) {
    return std::unexpected(fmt::format("server URL must be http(s): {}", server));
  }

  ConsoleSpec spec;
  spec.title = fmt::format("Quillberg {}", tool);
  spec.script = tracked ? kTrackedRunScript : kRunScript;
  // These become $1, $2 and $3 of the script, so their order must match it. The tracked script's
  // $4, the FIFO, is not among them.
  spec.params = {qb, std::string(tool), std::string(server)};
  spec.cwd = *folder;
  if (tracked) {
    // Holds its own share of the registry, so the callback can still use it after this AgentApps
    // is gone.
    spec.on_close = [reg = reg_, name = std::string(tool), launch_id, sink] {
      on_agent_run_exit(reg, name, launch_id, sink);
    };
  }
  auto console = open_terminal(cfg_, std::move(spec));
  if (!console) return std::unexpected(console.error());
  // Only a tracked run keeps its console here; list_running_agents and stop_agent know nothing of
  // the others.
  if (tracked) reg_->runs[std::string(tool)] = Tracked{launch_id, std::move(*console)};
  return {};
}

std::expected<void, std::string> AgentApps::install_agent(std::string_view tool, EventSink sink) {
  if (!is_agent_id(tool)) return std::unexpected(fmt::format("unknown agent: {}", tool));
  const std::string qb = fs::resolve_qb_binary().string();
  if (auto ok = check_cmd_safe(qb, "qb path"); !ok) return ok;
  ConsoleSpec spec;
  spec.title = fmt::format("Quillberg {} install", tool);
  spec.script = kInstallScript;
  spec.params = {qb, std::string(tool)};
  // Installs are not entered in the registry. The event carries only the tool's name, not whether
  // the install succeeded.
  spec.on_close = [name = std::string(tool), sink] {
    if (sink) sink("app-install-exit", tool_payload(name));
  };
  auto console = open_terminal(cfg_, std::move(spec));
  if (!console) return std::unexpected(console.error());
  return {};
}

std::vector<std::string> AgentApps::list_running_agents() const {
  std::lock_guard lk(reg_->mu);
  std::vector<std::string> out;
  for (const auto& [id, run] : reg_->runs) out.push_back(id);
  return out;
}

void AgentApps::stop_agent(std::string_view tool) {
  // Moved out of the entry under the lock but stopped after its release: stopping may wait, and
  // the close callback takes the same mutex.
  std::shared_ptr<Console> console;
  {
    std::lock_guard lk(reg_->mu);
    auto it = reg_->runs.find(tool);
    if (it == reg_->runs.end()) return;
    console = std::move(it->second.console);
    reg_->runs.erase(it);
  }
  // The entry is gone first, so the console's close sends no event.
  if (console) console->stop(timings().console_stop_wait);
}

// The id guards against a late close: if run 4 was stopped and run 5 started, the close of run 4
// finds id 5 in the entry and leaves it alone.
void AgentApps::on_agent_run_exit(const std::shared_ptr<Registry>& reg, const std::string& tool,
                                  std::uint64_t launch_id, const EventSink& sink) {
  {
    std::lock_guard lk(reg->mu);
    auto it = reg->runs.find(tool);
    // A run that was stopped or replaced sends nothing.
    if (it == reg->runs.end() || it->second.launch_id != launch_id) return;
    reg->runs.erase(it);
  }
  // Sent after the lock is released and the entry erased, so a receiver may call
  // list_running_agents and will not see this run.
  if (sink) sink("app-run-exit", tool_payload(tool));
}

}  // namespace qb::apps
