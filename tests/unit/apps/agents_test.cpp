/*
 * Tests how agents are found, launched, installed and stopped, with shell scripts in place of the
 * terminal and the qb tool. In the Consoles tests AgentApps starts the fake terminal, which logs
 * its arguments and runs the console's shell; that runs the fake qb, which writes its arguments
 * and pid below root_, while an EventLog collects the exit events. These are separate processes,
 * so the tests poll with eventually() for a file, an event or an ended process before they
 * compare. Environment variables steer both scripts and must be set before the launch.
 */
#include "apps/agents.hpp"

#include <gtest/gtest.h>

#include "console_fixture.hpp"

namespace qb::apps {
namespace {

using testing::ConsoleFixture;
using testing::eventually;
using testing::process_gone;
using testing::read_file;
using testing::with_start_grace;
using testing::write_exec;
namespace fsys = std::filesystem;

TEST(CmdSafe, RefusesWhatTheConsoleLineCannotCarry) {
  struct Case {
    // A std::string with a given length, so that one row can hold a NUL in the middle.
    std::string value;
    const char* shown;  // the quoted value in the refusal, or null when accepted
  };
  // Spaces, shell syntax and a backslash pass; an empty value, control characters and the signs "
  // & | < > ^ ! % do not. The message shows the value quoted and escaped: C:\100%\qb is refused
  // for its percent sign and appears with its backslashes doubled.
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", nullptr},
      {"http://a b --install-only -y", nullptr},  // one argument here: spaces are harmless
      {"http://h$(touch x);`id`'\\", nullptr},
      {"/opt/qb tools/qb", nullptr},
      {"", R"("")"},
      {"http://a\"b", R"("http://a\"b")"},
      {"a&b", R"("a&b")"},
      {"a|b", R"("a|b")"},
      {"a<b", R"("a<b")"},
      {"a>b", R"("a>b")"},
      {"a^b", R"("a^b")"},
      {"a!b", R"("a!b")"},
      {"C:\\100%\\qb", R"("C:\\100%\\qb")"},
      {"a\nb", R"("a\nb")"},
      {"a\tb\r", R"("a\tb\r")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"a\x1b[0m", R"("a\u{1b}[0m")"},
      {"a\x7f", R"("a\u{7f}")"},
      {"a\xc2\x85z", R"("a\u{85}z")"},  // C1 control NEL, as decoded text
      {"caf\xc3\xa9", nullptr},         // other non-ASCII text is fine
  };
  for (const auto& c : cases) {
    auto r = check_cmd_safe(c.value, "server URL");
    if (!c.shown) {
      EXPECT_TRUE(r.has_value()) << c.value;
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error(),
                std::string("server URL contains characters cmd.exe cannot pass through safely: ") +
                    c.shown);
    }
  }
}

class AppStatusTest : public ConsoleFixture {
 protected:
  // Collects anew on each call, so a change of files or environment between two calls shows. An id
  // that is not listed is reported as a failure, since false alone would look like a tool that is
  // not installed.
  bool installed(std::string_view id) {
    for (const auto& s : collect_app_status())
      if (s.id == id) return s.installed;
    ADD_FAILURE() << id;
    return false;
  }
};

TEST_F(AppStatusTest, ListsEveryIdInOrder) {
  auto st = collect_app_status();
  ASSERT_EQ(st.size(), agent_ids.size());
  for (std::size_t i = 0; i < st.size(); ++i) {
    EXPECT_EQ(st[i].id, agent_ids[i]);
    // The fixture's own folders are empty, but PATH also holds /usr/bin and /bin, so this presumes
    // a machine without these agents there.
    EXPECT_FALSE(st[i].installed) << st[i].id;
  }
}

// The two searches differ in what they accept: on PATH a file must be executable, while among the
// candidates a regular file will do. Mode 0644 therefore rules out hermes but not claude or dsh.
TEST_F(AppStatusTest, PathThenCandidates) {
  write_exec(bin_ / "codex", "#!/bin/sh\n");                            // on PATH
  write_exec(bin_ / "hermes", "#!/bin/sh\n", 0644);                     // not executable: no hit
  write_exec(home_dir_ / ".claude/local/claude", "#!/bin/sh\n", 0644);  // second candidate
  fsys::create_directories(home_dir_ / ".opencode/bin/opencode");       // a folder: no
  write_exec(home_dir_ / ".npm-global/bin/dsh", "x", 0644);             // a regular file is enough
  EXPECT_TRUE(installed("codex"));
  EXPECT_FALSE(installed("hermes"));
  EXPECT_TRUE(installed("claude"));
  EXPECT_FALSE(installed("opencode"));
  EXPECT_TRUE(installed("dsh"));
  EXPECT_FALSE(installed("openclaw"));

  {
    platform::ScopedEnv npm{"NPM_CONFIG_PREFIX", (root_ / "npm").string()};
    write_exec(root_ / "npm/bin/openclaw", "#!/bin/sh\n");
    EXPECT_TRUE(installed("openclaw"));
    // Without HOME nothing but PATH decides, npm's folder included.
    platform::ScopedEnv no_home{"HOME", std::nullopt};
    EXPECT_TRUE(agent_install_candidates("openclaw").empty());
    EXPECT_FALSE(installed("openclaw"));
    EXPECT_FALSE(installed("claude"));
    EXPECT_TRUE(installed("codex"));
  }
}

TEST_F(AppStatusTest, CandidatesUnderHome) {
  const fsys::path h = home_dir_;
  EXPECT_EQ(agent_install_candidates("claude"),
            (std::vector<fsys::path>{h / ".local/bin/claude", h / ".claude/local/claude"}));
  EXPECT_EQ(agent_install_candidates("opencode"),
            (std::vector<fsys::path>{h / ".opencode/bin/opencode"}));
  // The npm prefix adds its bin folder after the one under home; the vectors are compared whole,
  // so this order counts.
  platform::ScopedEnv npm{"NPM_CONFIG_PREFIX", "/opt/npm"};
  EXPECT_EQ(agent_install_candidates("dsh"),
            (std::vector<fsys::path>{h / ".npm-global/bin/dsh", "/opt/npm/bin/dsh"}));
  // Ids match by exact case, so "Claude" has no candidates.
  EXPECT_TRUE(agent_install_candidates("Claude").empty());
}

// A qb tool that logs its arguments (one per line, then "--"), then ends as FAKE_QB_MODE
// says: "fail" (exit 4), "hang" (waits until killed), "wait" (until FAKE_QB_RELEASE exists,
// at most 10 s), else at once.
constexpr const char* kFakeQb = R"SH(#!/bin/sh
{ for a in "$@"; do printf '%s\n' "$a"; done; printf -- '--\n'; } >>"$FAKE_QB_LOG"
echo $$ >"$FAKE_QB_PID"
case "${FAKE_QB_MODE:-}" in
  fail) exit 4 ;;
  hang) exec sleep 30 ;;
  wait) n=0; while [ ! -e "$FAKE_QB_RELEASE" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done ;;
esac
exit 0
)SH";

class Consoles : public ConsoleFixture {
 protected:
  // The base SetUp runs first because it empties root_, which would take the qb script with it.
  void SetUp() override {
    ConsoleFixture::SetUp();
    write_exec(qb_, kFakeQb);
  }
  // The pid is read before the base TearDown deletes qb.pid with the rest of root_. A pid of 0 is
  // left out because kill() with 0 would signal the test's own process group.
  void TearDown() override {
    // A run a failed test left behind.
    if (auto pid = qb_pid(); pid > 0 && !process_gone(pid)) ::kill(pid, SIGKILL);
    ConsoleFixture::TearDown();
  }
  // Gives 0 while the file is missing or still empty: the script's redirection creates it before
  // the pid is written, so tests wait for a value above 0. In hang mode the script replaces itself
  // with sleep and keeps this pid.
  pid_t qb_pid() {
    auto s = read_file(root_ / "qb.pid");
    return s.empty() ? 0 : static_cast<pid_t>(std::stol(s));
  }
  // Each run appends its arguments and then a "--" line, so text that ends in that line holds a
  // run logged in full.
  std::string qb_args() { return read_file(root_ / "qb.log"); }
  bool has_event(const std::string& name) {
    for (const auto& [n, p] : log_.snapshot())
      if (n == name) return true;
    return false;
  }

  // The folder name has a space, so a path split into words on its way to the shell would not
  // start the tool. The members below are built in the order they are declared and need this path.
  const fsys::path qb_ = root_ / "qb dir" / "qb";
  platform::ScopedEnv qb_bin_{"QUILLBERG_QB_BIN", qb_.string()};
  platform::ScopedEnv qb_log_{"FAKE_QB_LOG", (root_ / "qb.log").string()};
  platform::ScopedEnv qb_pid_{"FAKE_QB_PID", (root_ / "qb.pid").string()};
  platform::ScopedEnv qb_release_{"FAKE_QB_RELEASE", (root_ / "release").string()};
  // Unset, whatever the outer environment holds: the fake qb ends at once with status 0 unless a
  // test sets a mode of its own.
  platform::ScopedEnv qb_mode_{"FAKE_QB_MODE", std::nullopt};
  // A terminal that never starts the script closes its console soon.
  ScopedTimings short_grace_{with_start_grace(std::chrono::milliseconds(100))};
  // Declared last, so it is built with the environment and the short grace in force and destroyed
  // before they are undone.
  AgentApps apps_{config()};
};

TEST_F(Consoles, LaunchRefusalsInCheckOrder) {
  fsys::create_directories(root_ / "work");
  struct Case {
    std::string tool, server;
    std::optional<std::string> cwd;
    std::string error;
    // A launch takes its id after the checks of agent and working folder and before those of the
    // server URL. A missing folder thus leaves the counter alone, while a bad URL moves it on by
    // one.
    bool takes_launch_id;
  };
  const std::string w = (root_ / "work").string();
  const Case cases[] = {
      {"Claude", "http://x", std::nullopt, "unknown agent: Claude", false},
      {"", "http://x", std::nullopt, "unknown agent: ", false},
      {"claude", "http://x", "  //server/share ",
       "UNC network paths aren't supported as a "
       "working directory: //server/share",
       false},
      {"claude", "http://x", "\\\\srv\\x",
       "UNC network paths aren't supported as a working "
       "directory: \\\\srv\\x",
       false},
      {"claude", "http://x", "/\\x",
       "UNC network paths aren't supported as a working "
       "directory: /\\x",
       false},
      {"claude", "http://x", " " + w + "/missing ",
       "working directory does not exist: " + w + "/missing", false},
      // The character check comes before the scheme check.
      {"claude", "ftp://a&b", w,
       R"(server URL contains characters cmd.exe cannot pass through safely: "ftp://a&b")", true},
      {"claude", "\"http://x\"", std::nullopt,
       R"(server URL contains characters cmd.exe cannot pass through safely: "\"http://x\"")",
       true},
      {"codex", "", std::nullopt,
       R"(server URL contains characters cmd.exe cannot pass through safely: "")", true},
      {"claude", "HTTP://127.0.0.1:8080", std::nullopt,
       "server URL must be http(s): HTTP://127.0.0.1:8080", true},
      {"dsh", "127.0.0.1:8080", "   ", "server URL must be http(s): 127.0.0.1:8080", true},
  };
  for (const auto& c : cases) {
    auto before = apps_.peek_next_launch_id();
    auto r = apps_.launch_agent(c.tool, c.server, c.cwd, log_.sink());
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(apps_.peek_next_launch_id(), before + (c.takes_launch_id ? 1 : 0)) << c.error;
  }
  EXPECT_TRUE(terminal_calls().empty());
  // dsh, the agent that is tracked while it runs, is among the refused ones, so the empty list
  // shows that a refusal leaves no entry.
  EXPECT_TRUE(apps_.list_running_agents().empty());
}

TEST_F(Consoles, QbPathWithPercentRefusesLaunchAndInstall) {
  // apps_ has been built already with another path in the environment, so the refusals below show
  // that the path is read at the call.
  platform::ScopedEnv qb{"QUILLBERG_QB_BIN", "/opt/100%/qb"};
  const std::string text =
      R"(qb path contains characters cmd.exe cannot pass through safely: "/opt/100%/qb")";
  EXPECT_EQ(apps_.launch_agent("claude", "http://127.0.0.1:1", std::nullopt, {}).error(), text);
  EXPECT_EQ(apps_.install_agent("claude", {}).error(), text);
  // The agent's name is checked before the qb path, so the unknown agent is reported although the
  // path is bad as well.
  EXPECT_EQ(apps_.install_agent("CLAUDE", {}).error(), "unknown agent: CLAUDE");
}

TEST_F(Consoles, NoTerminal) {
  {
    platform::ScopedEnv term{"QUILLBERG_TERMINAL", std::nullopt};
    platform::ScopedEnv path{"PATH", bin_.string()};  // neither x-terminal-emulator nor xterm
    EXPECT_EQ(apps_.launch_agent("dsh", "http://127.0.0.1:1", std::nullopt, {}).error(),
              "no-terminal: Failed to open a terminal: no terminal emulator found "
              "(x-terminal-emulator or xterm); QUILLBERG_TERMINAL names one");
    // An entry left behind by the failed start would make the next launch of dsh fail as already
    // running.
    EXPECT_TRUE(apps_.list_running_agents().empty());
  }
  // A name that leads to no program is an error of its own; the search does not go on to
  // x-terminal-emulator or xterm.
  platform::ScopedEnv term{"QUILLBERG_TERMINAL", "no-such-terminal"};
  EXPECT_EQ(apps_.install_agent("dsh", {}).error(),
            "no-terminal: Failed to open a terminal: QUILLBERG_TERMINAL names no program: "
            "no-such-terminal");
}

TEST_F(Consoles, TerminalChoice) {
  platform::ScopedEnv path{"PATH", bin_.string()};
  platform::ScopedEnv term{"QUILLBERG_TERMINAL", std::nullopt};
  write_exec(bin_ / "xterm", "#!/bin/sh\n");
  EXPECT_EQ(find_terminal().value(), bin_ / "xterm");
  // Added after xterm has been found alone, to show that this name wins once both exist.
  write_exec(bin_ / "x-terminal-emulator", "#!/bin/sh\n");
  EXPECT_EQ(find_terminal().value(), bin_ / "x-terminal-emulator");
  // A blank value counts as unset. This and the other settings of the same variable end in reverse
  // order, so the first value comes back last.
  platform::ScopedEnv blank{"QUILLBERG_TERMINAL", "  "};
  EXPECT_EQ(find_terminal().value(), bin_ / "x-terminal-emulator");
  platform::ScopedEnv chosen{"QUILLBERG_TERMINAL", terminal_.string()};
  EXPECT_EQ(find_terminal().value(), terminal_);
}

TEST_F(Consoles, RunLineIsAnArgumentVector) {
  fsys::create_directories(root_ / "my work");
  // Shell syntax in the URL stays text: nothing here is parsed by a shell.
  const std::string server =
      "http://127.0.0.1:9/$(touch " + (root_ / "pwned").string() + ");`id` --install-only -y";
  ASSERT_TRUE(apps_.launch_agent("claude", server, " " + (root_ / "my work").string(), {}));
  // The log may be read while the script is still writing; the closing "--" line tells that the
  // arguments are complete.
  ASSERT_TRUE(eventually([&] { return qb_args().ends_with("--\n"); }));
  EXPECT_EQ(qb_args(), "launch\nclaude\n--server\n" + server + "\n--\n");
  // The touch command inside the URL would have made this file if a shell on the way had expanded
  // it.
  EXPECT_FALSE(fsys::exists(root_ / "pwned"));
  auto calls = terminal_calls();
  ASSERT_EQ(calls.size(), 1u);
  // After -c, sh takes the script, then quillberg-console as $0; the qb path, the agent and the
  // URL become $1, $2 and $3. They reach the script as separate words and never as part of its
  // text.
  const std::vector<std::string> want = {"pwd=" + (root_ / "my work").string(),
                                         "arg=-T",
                                         "arg=Quillberg claude",
                                         "arg=-e",
                                         "arg=/bin/sh",
                                         "arg=-c",
                                         std::string("arg=") + kRunScript,
                                         "arg=quillberg-console",
                                         "arg=" + qb_.string(),
                                         "arg=claude",
                                         "arg=" + server};
  EXPECT_EQ(calls[0], want);
  // Untracked: no entry, and a successful run does not keep the window.
  EXPECT_TRUE(apps_.list_running_agents().empty());
  // The fake terminal writes [closed] after the shell has ended. From then on the output is
  // complete, and the missing pause text in the next check means something.
  ASSERT_TRUE(
      eventually([&] { return read_file(term_out_).find("[closed]") != std::string::npos; }));
  EXPECT_EQ(read_file(term_out_).find("Press Enter"), std::string::npos);
}

TEST_F(Consoles, FailedRunPausesAndBlankCwdIsHome) {
  // The fake qb ends with status 4; it is the failure that brings up the pause, which a successful
  // launch goes without.
  platform::ScopedEnv mode{"FAKE_QB_MODE", "fail"};
  ASSERT_TRUE(apps_.launch_agent("hermes", "https://h:1", "  \t", {}));
  ASSERT_TRUE(eventually([&] {
    return read_file(term_out_).find("Press Enter to close this window...") != std::string::npos;
  }));
  auto calls = terminal_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0], "pwd=" + home_dir_.string());
}

TEST_F(Consoles, InstallAlwaysPausesAndReportsItsClose) {
  ASSERT_TRUE(apps_.install_agent("codex", log_.sink()));
  // The event comes after the shell has ended, so the log, the output and the folder can be read
  // below without further waiting.
  ASSERT_TRUE(eventually([&] { return has_event("app-install-exit"); }));
  auto ev = log_.snapshot();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(dump_json(ev[0].second), R"({"tool":"codex"})");
  EXPECT_EQ(qb_args(), "launch\ncodex\n--install-only\n-y\n--\n");
  EXPECT_NE(read_file(term_out_).find("Press Enter to close this window..."), std::string::npos);
  auto calls = terminal_calls();
  ASSERT_EQ(calls.size(), 1u);
  // A logged call starts with the working folder at index 0, then -T, the title at 2, -e, /bin/sh,
  // -c, and the script at 6.
  EXPECT_EQ(calls[0][2], "arg=Quillberg codex install");
  EXPECT_EQ(calls[0][6], std::string("arg=") + kInstallScript);
  // Checked without polling: the FIFO has to be gone by the time the event is sent.
  EXPECT_TRUE(fsys::is_empty(run_)) << "the FIFO is removed";
}

// A terminal that hands the window to a server returns at once: the close still waits for
// the console's own shell, and the start grace no longer runs once the shell has reported.
TEST_F(Consoles, CloseWaitsForTheShellWithADetachingTerminal) {
  using namespace std::chrono_literals;
  platform::ScopedEnv term_mode{"FAKE_TERM_MODE", "detach"};
  platform::ScopedEnv mode{"FAKE_QB_MODE", "wait"};
  // Long enough for a loaded machine to start the shell after the terminal has gone: a grace
  // that ran out first would rightly close the console.
  ScopedTimings grace{with_start_grace(1500ms)};
  ASSERT_TRUE(apps_.install_agent("opencode", log_.sink()));
  // A pid shows that the shell has started the tool, so the start has been reached before the
  // quiet period is measured.
  ASSERT_TRUE(eventually([&] { return qb_pid() > 0; }));
  ASSERT_TRUE(eventually([&] { return terminal_reaped(); }));
  // Well past the terminal's own end and the start grace.
  EXPECT_FALSE(eventually([&] { return has_event("app-install-exit"); }, 2000ms));
  // The fake qb looks for this file every 0.05 s and gives up after 200 rounds, about 10 s, so the
  // test has to get here within that time.
  std::ofstream(root_ / "release") << "";
  EXPECT_TRUE(eventually([&] { return has_event("app-install-exit"); }));
}

TEST_F(Consoles, TerminalThatNeverRunsTheShellStillCloses) {
  // The terminal exits with status 3 and starts no shell, so no report will come; the fixture's
  // grace of 100 ms ends the wait.
  platform::ScopedEnv term_mode{"FAKE_TERM_MODE", "fail"};
  ASSERT_TRUE(apps_.launch_agent("dsh", "http://127.0.0.1:1", std::nullopt, log_.sink()));
  ASSERT_TRUE(eventually([&] { return has_event("app-run-exit"); }));
  EXPECT_TRUE(apps_.list_running_agents().empty());
  // Accepted only if the closed console has given up its dsh entry.
  EXPECT_TRUE(apps_.launch_agent("dsh", "http://127.0.0.1:1", std::nullopt, {}));
}

TEST_F(Consoles, TrackedRunEndsByItself) {
  platform::ScopedEnv mode{"FAKE_QB_MODE", "wait"};
  ASSERT_TRUE(apps_.launch_agent("dsh", "http://127.0.0.1:8080", std::nullopt, log_.sink()));
  // Read without polling: the entry exists as soon as the launch returns.
  EXPECT_EQ(apps_.list_running_agents(), std::vector<std::string>{"dsh"});
  // Only dsh is tracked.
  ASSERT_TRUE(apps_.launch_agent("claude", "http://127.0.0.1:8080", std::nullopt, log_.sink()));
  EXPECT_EQ(apps_.list_running_agents(), std::vector<std::string>{"dsh"});
  // Both fake tools wait for the same file, so this ends the two runs together.
  std::ofstream(root_ / "release") << "";
  ASSERT_TRUE(eventually([&] { return has_event("app-run-exit"); }));
  auto ev = log_.snapshot();
  // The claude console was given the same sink, yet only the tracked run is expected to report its
  // end.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(dump_json(ev[0].second), R"({"tool":"dsh"})");
  EXPECT_TRUE(apps_.list_running_agents().empty());
}

TEST_F(Consoles, TrackedRunStoppedAndRefusedTwice) {
  platform::ScopedEnv mode{"FAKE_QB_MODE", "hang"};
  ASSERT_TRUE(apps_.launch_agent("dsh", "http://127.0.0.1:8080", std::nullopt, log_.sink()));
  EXPECT_EQ(apps_.launch_agent("dsh", "http://127.0.0.1:8080", std::nullopt, log_.sink()).error(),
            "dsh is already running");
  // Waits for the tool so that the stop below meets a running process and not one still starting.
  ASSERT_TRUE(eventually([&] { return qb_pid() > 0; }));
  pid_t tool = qb_pid();
  EXPECT_FALSE(process_gone(tool));

  apps_.stop_agent("claude");  // never tracked: nothing happens
  EXPECT_FALSE(process_gone(tool));

  apps_.stop_agent("dsh");
  // The entry goes at once, while the processes may take a moment to end and are polled for.
  EXPECT_TRUE(apps_.list_running_agents().empty());
  EXPECT_TRUE(eventually([&] { return process_gone(tool); }));
  // The console closes (its FIFO goes) without an event.
  EXPECT_TRUE(eventually([&] { return fsys::is_empty(run_); }));
  // Looked at after the console has closed, so that an event sent on closing would be seen.
  EXPECT_TRUE(log_.snapshot().empty());

  // Free again.
  fsys::remove(root_ / "qb.pid");
  ASSERT_TRUE(apps_.launch_agent("dsh", "http://127.0.0.1:8080", std::nullopt, log_.sink()));
  // The first run's pid file was removed, so a pid above 0 can only come from the second run.
  ASSERT_TRUE(eventually([&] { return qb_pid() > 0; }));
  apps_.stop_agent("dsh");
  EXPECT_TRUE(eventually([&] { return process_gone(qb_pid()); }));
}

TEST_F(Consoles, StopWithADetachingTerminal) {
  platform::ScopedEnv term_mode{"FAKE_TERM_MODE", "detach"};
  platform::ScopedEnv mode{"FAKE_QB_MODE", "hang"};
  // The shell may start well after the terminal has gone: the console waits for it.
  ScopedTimings long_grace{with_start_grace(std::chrono::seconds(10))};
  ASSERT_TRUE(apps_.launch_agent("dsh", "http://127.0.0.1:8080", std::nullopt, log_.sink()));
  ASSERT_TRUE(eventually([&] { return qb_pid() > 0; }));
  pid_t tool = qb_pid();
  // The fake terminal started the shell in a session of its own, so signalling the terminal's
  // process group cannot reach the tool; the stop has to go through the shell itself.
  apps_.stop_agent("dsh");
  EXPECT_TRUE(eventually([&] { return process_gone(tool); }));
  EXPECT_TRUE(eventually([&] { return fsys::is_empty(run_); }));
  EXPECT_TRUE(log_.snapshot().empty());
}

// Stopped before its shell has reported: the shell is ended as soon as it does.
TEST_F(Consoles, StopBeforeTheShellReports) {
  // The terminal returns at once, but the shell starts 0.5 s later, which leaves a gap in which
  // the stop can come first.
  platform::ScopedEnv term_mode{"FAKE_TERM_MODE", "late"};
  platform::ScopedEnv mode{"FAKE_QB_MODE", "hang"};
  ScopedTimings long_grace{with_start_grace(std::chrono::seconds(10))};
  // A separate object, built after the long grace is set and destroyed before it is undone.
  AgentApps apps{config()};
  ASSERT_TRUE(apps.launch_agent("dsh", "http://127.0.0.1:8080", std::nullopt, log_.sink()));
  // Once the terminal has gone and been reaped, the shell it left starting is out of its
  // tree's reach: a stop no longer signals the terminal's process group.
  ASSERT_TRUE(eventually([&] { return terminal_reaped(); }));
  apps.stop_agent("dsh");
  // The entry is freed although the shell has not yet reported; the rest of the stop is left to
  // the console's waiter.
  EXPECT_TRUE(apps.list_running_agents().empty());
  // The console's waiter ends once the late shell has reported and been killed.
  EXPECT_TRUE(eventually([&] { return fsys::is_empty(run_); }));
  // The late shell may be killed before it has started qb, so having no pid is a valid outcome. If
  // there is one, its process must end as well.
  if (pid_t tool = qb_pid(); tool > 0) {
    EXPECT_TRUE(eventually([&] { return process_gone(tool); }));
  }
  EXPECT_TRUE(log_.snapshot().empty());
}

}  // namespace
}  // namespace qb::apps
