#pragma once
// A temporary HOME, PATH and runtime folder with a fake terminal emulator: it logs its
// arguments and working folder, then runs the program after -e in a session of its own
// (as a terminal's shell is), with standard input from /dev/null so the consoles' "press
// Enter" pause returns at once and their output in a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/terminal.hpp"
#include "common/events.hpp"
#include "common/json.hpp"
#include "common/timings.hpp"
#include "platform/env.hpp"

namespace qb::apps::testing {

namespace fsys = std::filesystem;

inline std::string read_file(const fsys::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_exec(const fsys::path& p, const std::string& text, unsigned mode = 0755) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// Polls cond every 5 ms for up to limit.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// True when no process has that id any more (or only its zombie is left).
// The timings in force with another console start grace.
inline Timings with_start_grace(std::chrono::milliseconds grace) {
  auto t = timings();
  t.console_start_grace = grace;
  return t;
}

inline bool process_gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// FAKE_TERM_MODE: empty (run the program and wait, like xterm), "detach" (start it and
// return at once, like a terminal with a server), "late" (the same, the program starting
// 0.5 s later), "fail" (return without running it). The last terminal's pid is in
// $FAKE_TERM_LOG.pid.
inline constexpr const char* kFakeTerminal = R"SH(#!/bin/sh
echo $$ >"$FAKE_TERM_LOG.pid"
{ printf 'pwd=%s\n' "$(pwd)"; for a in "$@"; do printf 'arg=%s\n' "$a"; done; printf 'end\n'; } >>"$FAKE_TERM_LOG"
while [ $# -gt 0 ] && [ "$1" != "-e" ]; do shift; done
shift
case "${FAKE_TERM_MODE:-}" in
  fail) exit 3 ;;
  detach) /usr/bin/setsid "$@" </dev/null >>"$FAKE_TERM_OUT" 2>&1 & exit 0 ;;
  late) /usr/bin/setsid /bin/sh -c 'sleep 0.5; exec "$@"' late "$@" </dev/null >>"$FAKE_TERM_OUT" 2>&1 &
    exit 0 ;;
esac
/usr/bin/setsid -w "$@" </dev/null >>"$FAKE_TERM_OUT" 2>&1
echo '[closed]' >>"$FAKE_TERM_OUT"
)SH";

// Events as a sink records them; the record outlives the fixture, as console waiters may.
class EventLog {
 public:
  EventSink sink() {
    return [st = state_](std::string_view name, Json payload) {
      std::lock_guard lk(st->mu);
      st->events.emplace_back(std::string(name), std::move(payload));
    };
  }
  std::vector<std::pair<std::string, Json>> snapshot() {
    std::lock_guard lk(state_->mu);
    return state_->events;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ConsoleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::remove_all(root_);
    fsys::create_directories(bin_);
    fsys::create_directories(home_dir_);
    fsys::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    write_exec(terminal_, kFakeTerminal);
  }
  void TearDown() override {
    // A console's last writes (its terminal's closing line) may still be landing.
    std::error_code ec;
    eventually(
        [&] { return fsys::remove_all(root_, ec) != static_cast<std::uintmax_t>(-1) && !ec; },
        std::chrono::seconds(2));
  }

  TerminalConfig config() {
    TerminalConfig cfg;
    cfg.runtime_dir = [dir = run_]() -> std::expected<fsys::path, std::string> { return dir; };
    return cfg;
  }

  // The last terminal's pid, or 0 before one has started.
  pid_t terminal_pid() {
    auto s = read_file(fsys::path(term_log_.string() + ".pid"));
    return s.empty() ? 0 : static_cast<pid_t>(std::stol(s));
  }
  // True once the last terminal has ended and its console's waiter has reaped it: until then
  // a stop may still signal the terminal's process group.
  bool terminal_reaped() {
    pid_t pid = terminal_pid();
    std::error_code ec;
    return pid > 0 && !fsys::exists("/proc/" + std::to_string(pid), ec) && !ec;
  }

  // The terminal's logged invocations, each a list of "pwd=..." then "arg=..." lines.
  std::vector<std::vector<std::string>> terminal_calls() {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(term_log_));
    std::string line;
    std::vector<std::string> cur;
    while (std::getline(in, line)) {
      if (line == "end") {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }

  const fsys::path root_ = fsys::temp_directory_path() /
                           ("qb-apps-" + std::to_string(::getpid()) + "-" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  const fsys::path bin_ = root_ / "bin";
  const fsys::path home_dir_ = root_ / "home";
  const fsys::path run_ = root_ / "run";
  const fsys::path terminal_ = root_ / "term" / "fake-terminal";
  const fsys::path term_log_ = root_ / "term.log";
  const fsys::path term_out_ = root_ / "term.out";
  platform::ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  platform::ScopedEnv home_{"HOME", home_dir_.string()};
  platform::ScopedEnv npm_{"NPM_CONFIG_PREFIX", std::nullopt};
  platform::ScopedEnv term_{"QUILLBERG_TERMINAL", terminal_.string()};
  platform::ScopedEnv term_log_env_{"FAKE_TERM_LOG", term_log_.string()};
  platform::ScopedEnv term_out_env_{"FAKE_TERM_OUT", term_out_.string()};
  platform::ScopedEnv term_mode_{"FAKE_TERM_MODE", std::nullopt};
  platform::ScopedEnv data_{"XDG_DATA_HOME", (root_ / "data").string()};
  EventLog log_;
};

}  // namespace qb::apps::testing
