/*
 * Checks starting, sharing and ending a local daemon by running real processes, sockets and
 * signals, with the fake daemon program as the other side. A test picks a free port, builds a
 * launch plan for it, runs the launch and then compares the events sent to the app, the launched
 * flag, and what the fake wrote to its report and pid files. FAKE_DAEMON_* variables choose the
 * fake's behaviour, so they must be set before the launch, because the child takes its environment
 * at spawn. The later tests go through an engine runtime instead, where concurrent starts,
 * quitting and the settings file decide how the launch is made and ended.
 */
#include "daemon/launch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../../unit/daemon/scripted_server.hpp"
#include "build_paths.hpp"
#include "common/timings.hpp"
#include "desktop/testing.hpp"
#include "engine/engine_commands.hpp"
#include "engine/engine_state.hpp"
#include "engine/receipts.hpp"
#include "platform/env.hpp"
#include "platform/port_owner.hpp"
#include "platform/process.hpp"

namespace {

using namespace qb::daemon;
namespace fsys = std::filesystem;
using qb::testing::free_port;
using qb::testing::http_reply;
using qb::testing::RecordedRequest;
using qb::testing::ScriptedServer;
using qb::testing::ThreadedServer;

const std::string kFake = QB_FAKE_DAEMON_BIN;

// Holds the shortened waits, a scratch directory and the app that receives events, and cleans up
// the processes a test leaves behind. A test registers the port of a daemon in daemons_ before
// launching it, so an assertion that ends the test early still leaves TearDown able to find it.
class Launch : public ::testing::Test {
 protected:
  // The expected durations and messages in the tests are written out from these values: 1500 ms is
  // the "did not answer within 1.5 s" text and the lower time bounds, and 300 ms is the kill grace
  // in the concurrent test's bound. Changing one here means changing those too.
  void SetUp() override {
    qb::Timings t;
    t.daemon_health = std::chrono::milliseconds(500);
    t.launch_deadline = std::chrono::milliseconds(1500);
    t.launch_poll = std::chrono::milliseconds(100);
    t.launch_kill_grace = std::chrono::milliseconds(300);
    timings_.emplace(t);
    // The process id and test name keep test programs running side by side out of each other's
    // files. Clearing the directory first matters when a process id comes round again, since an
    // old report or pid file would be read as this run's.
    dir_ = fsys::temp_directory_path() /
           ("qb-launch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_);
    report_ = dir_ / "report.txt";
  }
  // Launched daemons are detached and their pids are not handed to the test, so they are looked up
  // by the port they listen on; a port with no listener is skipped. Holders were spawned here and
  // are ended by pid. Timings a test overrides in its own body are restored before this runs, so
  // the fixture's override is the last to be undone.
  void TearDown() override {
    for (auto port : daemons_)
      if (auto pid = qb::platform::listening_pid(port)) ::kill(*pid, SIGKILL);
    for (pid_t p : holders_) qb::platform::kill_process_tree(p);
    timings_.reset();
    fsys::remove_all(dir_);
  }

  // Leaves cwd, token and spawned at their defaults. The launched flag is shared with the fixture,
  // so a test can read it after the plan is gone. Tests that need an engine state to own the
  // daemon use plan_of instead.
  DaemonLaunchPlan plan_for(std::uint16_t port, std::vector<std::string> argv) {
    DaemonLaunchPlan p;
    p.base_url = "http://127.0.0.1:" + std::to_string(port);
    p.argv = std::move(argv);
    p.port = port;
    p.events = app_.event_sink();
    p.launched = launched_;
    return p;
  }
  std::vector<std::string> fake_argv(std::uint16_t port) {
    return {kFake, "daemon", "--host", "127.0.0.1", "--port", std::to_string(port)};
  }
  // A process of its own holding the port, started from bin (the fake, or a link to it).
  pid_t hold(std::uint16_t port, const std::string& bin, std::vector<std::string> more = {}) {
    qb::platform::SpawnOptions o;
    o.argv = {bin, "hold", std::to_string(port)};
    o.argv.insert(o.argv.end(), more.begin(), more.end());
    o.env = qb::platform::env_block();
    o.out = qb::platform::Stdio::Pipe;
    auto c = qb::platform::spawn_process(o);
    EXPECT_TRUE(c);
    // The holder prints "ready" and a newline, six bytes, after its listen has succeeded. Blocking
    // on them guarantees the port is taken before the caller probes it; without this wait a launch
    // could find the port still free.
    char buf[6];
    EXPECT_EQ(::read(c->out_fd, buf, 6), 6);
    ::close(c->out_fd);
    holders_.push_back(c->pid);
    return c->pid;
  }
  // Gives each event as its name, a space and its JSON, starting at mark_. Tests that loop over
  // cases move mark_ to the current event count first, so a case is not compared with the events
  // of the one before.
  std::vector<std::string> events_json() {
    std::vector<std::string> out;
    auto all = host_.events();
    for (std::size_t i = mark_; i < all.size(); ++i)
      out.push_back(all[i].first + " " + qb::dump_json(all[i].second));
    return out;
  }
  // Splits at the first space, so "cwd /tmp/x/work dir" gives key "cwd" and the value "/tmp/x/work
  // dir". Repeated keys collect in file order, which lets the "arg" list be compared directly with
  // an argv. A line without a space, such as the rest of a multi-line environment value, becomes
  // its own key and value, because npos + 1 wraps to 0. A missing file gives an empty map.
  std::map<std::string, std::vector<std::string>> report() {
    std::map<std::string, std::vector<std::string>> r;
    std::ifstream f(report_);
    for (std::string line; std::getline(f, line);) {
      auto sp = line.find(' ');
      r[line.substr(0, sp)].push_back(line.substr(sp + 1));
    }
    return r;
  }

  // "daemon PID" / "child PID" lines the fake daemons wrote to FAKE_DAEMON_PIDS.
  std::vector<std::string> noted_pids(const std::string& what) {
    std::vector<std::string> out;
    std::ifstream f(dir_ / "pids.txt");
    for (std::string w, pid; f >> w >> pid;)
      if (w == what) out.push_back(pid);
    return out;
  }
  // True as well when the pid file is missing or empty, so callers also check the number of noted
  // pids; otherwise a daemon that never started would pass as one that was ended.
  bool all_noted_gone() {
    std::ifstream f(dir_ / "pids.txt");
    for (std::string w, pid; f >> w >> pid;)
      if (!qb::platform::process_gone(std::stoi(pid))) return false;
    return true;
  }
  // An engine runtime over a fresh engine state whose client is at port, relaunching with
  // plan_for(port, ...) as the engine start does.
  qb::engine::EngineRuntime runtime_at(std::uint16_t port) {
    qb::engine::EngineRuntime rt;
    rt.state = qb::engine::new_engine_state_with(
        new_daemon_client("http://127.0.0.1:" + std::to_string(port), std::nullopt));
    rt.state->daemon->watchers_started->store(true);  // no watcher threads here
    rt.sink = app_.event_sink();
    return rt;
  }
  // Redirects the plan from the fixture's flag to the runtime's own state. The spawned list is
  // what lets that state find the daemon again and end it on quit or after a failed launch.
  DaemonLaunchPlan plan_of(const qb::engine::EngineRuntime& rt, std::uint16_t port,
                           std::vector<std::string> argv) {
    auto p = plan_for(port, std::move(argv));
    p.events = rt.sink;
    p.launched = rt.state->launched_by_app;
    p.spawned = rt.state->spawned_daemons;
    return p;
  }

  std::optional<qb::ScopedTimings> timings_;
  // Must stay above app_, whose initialiser is built over it: members are constructed in
  // declaration order.
  qb::desktop::FakeHost host_;
  qb::desktop::AppHandle app_ = qb::desktop::make_test_app(host_);
  // What the engine state holds: set once a launch creates a daemon process.
  LaunchedFlag launched_ = std::make_shared<std::atomic<bool>>(false);
  // Index of the first host event that belongs to the current case.
  std::size_t mark_ = 0;
  fsys::path dir_, report_;
  // Ports whose listener TearDown kills.
  std::vector<std::uint16_t> daemons_;
  std::vector<pid_t> holders_;
};

// In slow:300 mode the fake does not listen for its first 300 ms, so the launch has to go on
// polling after early checks fail. The fake writes its report before that sleep, so the report is
// complete by the time a health check succeeds.
TEST_F(Launch, StartsTheDaemonDetachedWithItsEnvironment) {
  auto port = free_port();
  daemons_.push_back(port);
  qb::platform::ScopedEnv rep("FAKE_DAEMON_REPORT", report_.string());
  qb::platform::ScopedEnv mode("FAKE_DAEMON_MODE", "slow:300");
  auto plan = plan_for(port, fake_argv(port));
  plan.cwd = dir_.string();
  plan.token = "tok-secret";
  launch_daemon_worker(plan);
  EXPECT_TRUE(events_json().empty());
  EXPECT_TRUE(launched_->load());
  EXPECT_TRUE(daemon_health_ok(new_daemon_client(plan.base_url, {})));

  auto r = report();
  EXPECT_EQ(r["arg"], plan.argv);
  EXPECT_EQ(r["cwd"], std::vector<std::string>{dir_.string()});
  auto& env = r["env"];
  EXPECT_NE(std::find(env.begin(), env.end(), "QUILLBERG_CONVERT_PROGRESS=1"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "QUILLBERG_DAEMON_TOKEN=tok-secret"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "FAKE_DAEMON_MODE=slow:300"), env.end());
  // The token may travel in the environment but not in the arguments, which process listings show.
  for (const auto& a : r["arg"]) EXPECT_EQ(a.find("tok-secret"), std::string::npos);
  // Own session means the daemon leads a session of its own, so it is not tied to the terminal or
  // session of the program that launched it.
  EXPECT_EQ(r["session"], std::vector<std::string>{"own"});
  EXPECT_EQ(r["stdout"], std::vector<std::string>{"/dev/null"});
  // 0-2 and the listing's own descriptor: nothing inherited.
  EXPECT_LE(r["fd"].size(), 4u);
}

// The program path does not exist, so any attempt to spawn it would show up as a failure event.
TEST_F(Launch, DaemonAlreadyUpMeansNothingToDo) {
  ScriptedServer srv([](const RecordedRequest&) { return http_reply(200, "{}"); });
  auto plan = plan_for(srv.port(), {"/nonexistent/qb", "daemon"});
  launch_daemon_worker(plan);
  EXPECT_TRUE(events_json().empty());
  EXPECT_FALSE(launched_->load());
  // Only health checks: a busy machine may time the first one out and ask again.
  ASSERT_GE(srv.requests().size(), 1u);
  for (const auto& r : srv.requests()) EXPECT_EQ(r.target, "/health");
}

// Both cases run the same binary, but the second goes through a link called qb with an extra word
// "serve", and must be named "qb serve" rather than after the link's target.
TEST_F(Launch, PortHeldByAnotherProgramIsNamed) {
  auto link = dir_ / "qb";
  fsys::create_symlink(kFake, link);
  struct Case {
    std::string bin;
    std::vector<std::string> more;
    std::string name;
  } cases[] = {
      {kFake, {}, "test_daemon_fake_daemon"},
      {link.string(), {"serve"}, "qb serve"},
  };
  for (const auto& c : cases) {
    mark_ = host_.events().size();
    auto port = free_port();
    pid_t holder = hold(port, c.bin, c.more);
    auto start = std::chrono::steady_clock::now();
    launch_daemon_worker(plan_for(port, {"/nonexistent/qb"}));
    // The holder accepts connections and closes them without a reply, which could also be a daemon
    // still starting. The launch therefore has to use up its whole deadline before it blames the
    // port's owner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(events_json(), std::vector<std::string>{
                                 "daemon-launch-failed " +
                                 fmt::format(R"({{"url":"http://127.0.0.1:{}","port":{},)"
                                             R"("reason":"port-in-use","pid":{},"name":"{}"}})",
                                             port, port, holder, c.name)});
  }
}

// Calls 1 to 3 get 503 and the fourth gets 200. With 100 ms between polls that falls well inside
// the 1500 ms deadline, so the busy port must not be reported as held by another program.
TEST_F(Launch, PortHeldByADaemonStillStartingIsNotReported) {
  std::atomic<int> calls{0};
  ScriptedServer srv(
      [&](const RecordedRequest&) { return http_reply(++calls <= 3 ? 503 : 200, "{}"); });
  launch_daemon_worker(plan_for(srv.port(), {"/nonexistent/qb"}));
  EXPECT_TRUE(events_json().empty());
  EXPECT_GE(calls.load(), 4);
}

TEST_F(Launch, ReservedPortIsReportedWithoutSpawning) {
  auto port = free_port();
  LaunchHooks hooks;
  // Replaces just the bind attempt, answering as a system does when it refuses the port to this
  // user. The port is really free, so a launch that ignored the probe would start the fake, and
  // its report file would give that away.
  hooks.probe = [](const std::string& host, std::uint16_t p) {
    return probe_port_with(
        host, p, [](const std::string&, std::uint16_t) { return BindOutcome::AccessDenied; },
        find_port_owner);
  };
  qb::platform::ScopedEnv rep("FAKE_DAEMON_REPORT", report_.string());
  launch_daemon_worker(plan_for(port, fake_argv(port)), hooks);
  EXPECT_EQ(
      events_json(),
      std::vector<std::string>{fmt::format(
          R"(daemon-launch-failed {{"url":"http://127.0.0.1:{}","port":{},"reason":"port-reserved","pid":0,"name":""}})",
          port, port)});
  EXPECT_FALSE(fsys::exists(report_));
}

TEST_F(Launch, DaemonThatNeverAnswersWaitsTheDeadlineOneThatExitsEndsTheWaitAtOnce) {
  struct Case {
    std::string mode;
    bool waits;  // the whole deadline
    // Extra JSON placed before the object's closing brace. The \n in the raw string is the
    // two-character JSON escape, and the final newline of the fake's output is not kept.
    std::string tail;
  } cases[] = {
      {"unhealthy", true, ""},
      {"exit", false,
       R"(,"exit":"exit code: 3","stderr":"fake daemon: reading the settings\nfake daemon: no model store")"},
  };
  for (const auto& c : cases) {
    mark_ = host_.events().size();
    // The flag is shared by the cases, so it is cleared to make sure this launch is the one that
    // sets it.
    launched_->store(false);
    auto port = free_port();
    daemons_.push_back(port);
    qb::platform::ScopedEnv m("FAKE_DAEMON_MODE", c.mode);
    auto start = std::chrono::steady_clock::now();
    launch_daemon_worker(plan_for(port, fake_argv(port)));
    auto took = std::chrono::steady_clock::now() - start;
    if (c.waits) {
      EXPECT_GE(took, std::chrono::milliseconds(1500)) << c.mode;
      EXPECT_LT(took, std::chrono::milliseconds(4000)) << c.mode;
    } else {
      EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.mode;
    }
    // Set in both cases: the flag records that a process was created, not that it ever answered.
    EXPECT_TRUE(launched_->load());
    EXPECT_EQ(
        events_json(),
        std::vector<std::string>{fmt::format(
            R"(daemon-launch-failed {{"url":"http://127.0.0.1:{}","port":{},"reason":"{}","pid":0,"name":""{}}})",
            port, port, c.waits ? "unknown" : "exited", c.tail)})
        << c.mode;
  }
}

TEST_F(Launch, ALaunchLineThatEndsAtOnceIsAnsweredAtOnceWithItsStatusAndLastLines) {
  auto t = qb::timings();
  t.launch_deadline = std::chrono::milliseconds(8000);  // far above any answer expected here
  qb::ScopedTimings long_wait(t);
  auto port = free_port();
  daemons_.push_back(port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  // The path is quoted because the shell splits this line into words.
  const std::string fake = fmt::format("'{}' daemon --host 127.0.0.1 --port {}", kFake, port);
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> failure;  // none: the daemon answers
  } cases[] = {
      {"fails, with more lines than kept",
       "for i in 1 2 3 4 5 6 7 8; do echo \"line $i\" >&2; done; printf 'no newline' >&2; exit 7",
       "ended at once (exit code: 7): line 4\nline 5\nline 6\nline 7\nline 8\nno newline"},
      {"killed by a signal, controls in its output",
       "printf 'bad \\033[31mcolour\\033[0m\\r\\n' >&2; kill -SEGV $$",
       "ended at once (signal: 11 (SIGSEGV)): bad [31mcolour[0m"},
      {"ends well having started nothing", "exit 0", "ended at once (exit code: 0)"},
      // A launcher that starts the daemon in its session and leaves is waited for.
      {"hands over to a daemon and ends well", fake + " & exit 0", std::nullopt},
  };
  for (const auto& c : cases) {
    qb::platform::ScopedEnv m("FAKE_DAEMON_MODE", "ok");
    auto plan = plan_for(port, {"sh", "-c", c.script});
    // Without a port the launch has no socket to probe, so what it reports has to come from the
    // shell's exit and from the health checks on the URL.
    plan.port.reset();  // as a custom daemon_launch line
    auto start = std::chrono::steady_clock::now();
    auto failure = launch_daemon_outcome(plan);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(4000)) << c.name;
    if (!c.failure) {
      EXPECT_EQ(failure, std::nullopt) << c.name;
      continue;
    }
    EXPECT_EQ(failure, "the daemon started for " + url + " " + *c.failure) << c.name;
  }
}

// Eight starts find nothing listening on the port. One of them runs the relaunch and the other
// seven wait for its result, so all eight must end with the same error while one daemon was
// spawned.
TEST_F(Launch, ConcurrentStartsShareOneLaunchOfADaemonThatNeverAnswers) {
  auto port = free_port();
  qb::platform::ScopedEnv pids("FAKE_DAEMON_PIDS", (dir_ / "pids.txt").string());
  qb::platform::ScopedEnv mode("FAKE_DAEMON_MODE", "silent");
  qb::platform::ScopedEnv stubborn("FAKE_DAEMON_STUBBORN", "1");
  auto rt = runtime_at(port);
  constexpr int kStarts = 8;
  std::atomic<std::chrono::steady_clock::time_point> launched_at{};
  rt.relaunch_daemon = [&](const qb::engine::EngineRuntime& r, const DaemonClient&) {
    // The launch waits until every other start waits for it: a start that launched on its
    // own would show as a second daemon.
    for (int i = 0; i < 20000; ++i) {
      {
        std::lock_guard lk(r.state->relaunch.mu);
        if (r.state->relaunch.waiting == kStarts - 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken after the gathering, so the time spent waiting for the other starts does not count
    // towards the bound below.
    launched_at = std::chrono::steady_clock::now();
    return launch_daemon_outcome(plan_of(r, port, fake_argv(port)));
  };
  std::vector<std::string> errors(kStarts);
  std::vector<std::chrono::steady_clock::time_point> answered(kStarts);
  {
    // Leaving this block joins the threads. Each one writes its own slot of errors and answered,
    // so both can be read afterwards without a lock.
    std::vector<std::jthread> starts;
    for (int i = 0; i < kStarts; ++i)
      starts.emplace_back([&, i] {
        auto r = qb::engine::engine_start(rt, "/m", 8000, {});
        answered[i] = std::chrono::steady_clock::now();
        errors[i] = r ? "started" : r.error();
      });
  }
  EXPECT_EQ(noted_pids("daemon").size(), 1u);
  // The daemon still counts as adopted after it has been ended, while alive() below no longer
  // lists it.
  EXPECT_EQ(rt.state->spawned_daemons->adopted(), 1u);
  // One health wait, the grace before SIGKILL (the fake ignores SIGTERM), and slack for a
  // loaded machine: well below the eight waits in a row that a launch per start would take.
  auto bound = launched_at.load() + std::chrono::milliseconds(1500 + 300 + 5000);
  auto url = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_LT(answered[i], bound) << i;
    EXPECT_TRUE(errors[i].starts_with("daemon-unreachable: " + url + " (")) << errors[i];
    EXPECT_TRUE(errors[i].ends_with("; relaunch failed: the daemon started for " + url +
                                    " did not answer within 1.5 s"))
        << errors[i];
  }
  // The daemon that never answered went with the child in its group, before any quit.
  EXPECT_EQ(noted_pids("child").size(), 1u);
  EXPECT_TRUE(rt.state->spawned_daemons->alive().empty());
  // Checks the real processes, not just the state's list. A silent daemon never listens, so a
  // search by port could not find it.
  EXPECT_TRUE(all_noted_gone());
  EXPECT_EQ(events_json(),
            std::vector<std::string>{fmt::format(R"(daemon-launch-failed {{"url":"{}","port":{},)"
                                                 R"("reason":"unknown","pid":0,"name":""}})",
                                                 url, port)});
}

// Runs the three ways of quitting against the same stubborn daemon. In each, the whole process
// group must be gone before the exit hook is called, because after that nothing would be left
// running to end it.
TEST_F(Launch, QuitEndsASpawnedDaemonThatStaysAfterItsShutdown) {
  // The fake answers the stop and the shutdown but stays, ignoring SIGTERM, with a child.
  using Quit = std::function<void(const qb::engine::EngineRuntime&, const qb::engine::TrayHooks&)>;
  struct Case {
    std::string name;
    Quit quit;
  } cases[] = {
      {"quit", qb::engine::tray_quit},
      {"force quit", qb::engine::tray_force_quit},
      {"session end",
       [](const qb::engine::EngineRuntime& rt, const qb::engine::TrayHooks& h) {
         qb::engine::session_quit(rt, h, "SIGTERM");
       }},
  };
  qb::platform::ScopedEnv stubborn("FAKE_DAEMON_STUBBORN", "1");
  for (const auto& c : cases) {
    // The fake appends to this file, so it is removed to let each case count its own pids.
    fsys::remove(dir_ / "pids.txt");
    qb::platform::ScopedEnv pids("FAKE_DAEMON_PIDS", (dir_ / "pids.txt").string());
    auto port = free_port();
    auto rt = runtime_at(port);
    ASSERT_EQ(launch_daemon_outcome(plan_of(rt, port, fake_argv(port))), std::nullopt) << c.name;
    // One entry although two processes run: the daemon is listed, its child is not.
    ASSERT_EQ(rt.state->spawned_daemons->alive().size(), 1u) << c.name;
    // Starts at -1 so that a quit which never calls the exit hook fails the check for 0.
    int exited = -1;
    qb::engine::TrayHooks hooks;
    hooks.exit = [&](int code) {
      exited = code;
      // Nothing of the daemon's is left by the time the program exits.
      EXPECT_TRUE(rt.state->spawned_daemons->alive().empty()) << c.name;
      EXPECT_TRUE(all_noted_gone()) << c.name;
    };
    c.quit(rt, hooks);
    EXPECT_EQ(exited, 0) << c.name;
    EXPECT_EQ(noted_pids("daemon").size(), 1u) << c.name;
    EXPECT_EQ(noted_pids("child").size(), 1u) << c.name;
  }
}

TEST_F(Launch, StartAgainstAHungDaemonAnswersAfterOneStatusWaitAndOneRelaunch) {
  // A listener that accepts and never answers, as a stopped daemon's socket does.
  std::mutex mu;
  std::vector<std::string> asked;  // request lines
  ThreadedServer hung([&](int fd) {
    std::string head;
    qb::testing::read_head(fd, head);
    {
      std::lock_guard lk(mu);
      asked.push_back(head.substr(0, head.find(" HTTP/")));
    }
    char b;
    // Holds the connection open until the client gives up and closes it, so each request runs into
    // the client's own timeout instead of a closed socket.
    while (::recv(fd, &b, 1, 0) > 0) {
    }
    ::close(fd);
  });
  // Distinct values make the waits tell apart: 400 ms for the status request appears as "0.4 s" in
  // the error, and the launch deadline stays at 1.5 s. The override starts from the current
  // timings so the fixture's other values are kept.
  auto t = qb::timings();
  t.daemon_request = std::chrono::milliseconds(400);
  t.daemon_health = std::chrono::milliseconds(100);
  qb::ScopedTimings short_waits(t);
  auto port = hung.port();
  auto rt = runtime_at(port);
  rt.relaunch_daemon = [&](const qb::engine::EngineRuntime& r, const DaemonClient&) {
    return launch_daemon_outcome(plan_of(r, port, {"/nonexistent/qb"}));
  };
  auto start = std::chrono::steady_clock::now();
  auto r = qb::engine::engine_start(rt, "/m", 8000, {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The listener lives in this test program, so the owner named in the error is the test itself,
  // with its own pid.
  EXPECT_EQ(r.error(),
            fmt::format("daemon-unreachable: http://127.0.0.1:{} (the daemon did not answer "
                        "within 0.4 s); relaunch failed: the daemon port {} is held by "
                        "test_daemon_launch (pid {}), which did not answer within 1.5 s",
                        port, port, ::getpid()));
  // One status wait, then the launch's health waits; the status is not asked again.
  EXPECT_GE(took, std::chrono::milliseconds(400 + 1500));
  // The sum is 7000 ms, of which 5000 is slack. A second status wait of 400 ms would fit into that
  // unnoticed, which is why the requests are also counted below.
  EXPECT_LT(took, std::chrono::milliseconds(400 + 100 + 1500 + 5000));
  EXPECT_EQ(rt.state->spawned_daemons->adopted(), 0u);
  std::lock_guard lk(mu);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "GET /engine/status");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /engine/status"), 1);
  // Everything apart from the one status request must be a health check.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /health"),
            static_cast<std::ptrdiff_t>(asked.size()) - 1);
}

// The spawn itself fails, so no process exists: the flag stays false and the report carries
// "ran_nothing", unlike a daemon that started and then exited.
TEST_F(Launch, ProgramNotFoundLeavesTheFlagAlone) {
  auto port = free_port();
  auto plan = plan_for(port, {"no-such-qb-program-for-tests", "daemon"});
  plan.port.reset();  // a custom line: no port check, port 0 in the report
  launch_daemon_worker(plan);
  EXPECT_FALSE(launched_->load());
  EXPECT_EQ(
      events_json(),
      std::vector<std::string>{fmt::format(
          R"(daemon-launch-failed {{"url":"http://127.0.0.1:{}","port":0,"reason":"unknown","pid":0,"name":"","ran_nothing":true}})",
          port)});
}

// The 5 in daemon_launch is not a string and must be left out, as the argument list reported by
// the fake shows. The working directory has a space in its name, so it must reach the daemon in
// one piece.
TEST_F(Launch, CustomLaunchLineFromTheSettingsThroughTheEngineState) {
  auto port = free_port();
  daemons_.push_back(port);
  auto cfg = dir_ / "cfg";
  auto cwd = dir_ / "work dir";
  fsys::create_directories(cfg / "quillberg");
  fsys::create_directories(cwd);
  qb::Json doc = {{"version", 2},
                  {"daemon_launch",
                   {kFake, 5, "daemon", "--host", "127.0.0.1", "--port", std::to_string(port)}},
                  {"daemon_cwd", cwd.string()}};
  std::ofstream(cfg / "quillberg" / "desktop.json") << qb::dump_json(doc);
  // These must be in place before the engine state is created below, since it takes the settings
  // and the daemon's address from them.
  qb::platform::ScopedEnv xdg("XDG_CONFIG_HOME", cfg.string());
  qb::platform::ScopedEnv url("QUILLBERG_DAEMON_URL", "http://127.0.0.1:" + std::to_string(port));
  qb::platform::ScopedEnv tok("QUILLBERG_DAEMON_TOKEN", std::nullopt);
  qb::platform::ScopedEnv rep("FAKE_DAEMON_REPORT", report_.string());

  auto state = qb::engine::new_engine_state(std::make_shared<qb::platform::MemorySecretStore>());
  ASSERT_TRUE(state->daemon);
  app_.core()->states.manage<qb::engine::EngineState>(state);
  qb::engine::start_daemon_launch(*state, app_.event_sink());  // returns at once
  bool up = false;
  // Polls for about 5 s at least, 100 rounds of 50 ms, because the launch goes on in the
  // background.
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = daemon_health_ok(*state->daemon);
  }
  ASSERT_TRUE(up);
  EXPECT_TRUE(state->launched_by_app->load());  // what quit reads
  // The fake writes to a temporary name and renames it, so once the report exists it is complete.
  for (int i = 0; i < 100 && !fsys::exists(report_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto r = report();
  EXPECT_EQ(r["arg"], (std::vector<std::string>{kFake, "daemon", "--host", "127.0.0.1", "--port",
                                                std::to_string(port)}));
  EXPECT_EQ(r["cwd"], std::vector<std::string>{cwd.string()});
  EXPECT_TRUE(events_json().empty());
}

// Goes through a free port, a held one and one without an owner. The first probe must not keep the
// port bound, because the holder takes that same port next.
TEST_F(Launch, ProbePortOnRealSockets) {
  auto port = free_port();
  EXPECT_EQ(probe_port("127.0.0.1", port).kind, PortProbe::Kind::Free);
  pid_t holder = hold(port, kFake);
  auto p = probe_port("127.0.0.1", port);
  EXPECT_EQ(p.kind, PortProbe::Kind::Owned);
  EXPECT_EQ(p.pid, static_cast<std::uint32_t>(holder));
  EXPECT_EQ(p.name, "test_daemon_fake_daemon");
  auto owner = find_port_owner(port);
  EXPECT_EQ(owner.pid, static_cast<std::uint32_t>(holder));
  // A different free port, as the first one is still held. No owner is given as pid 0 and the name
  // "unknown".
  auto none = find_port_owner(free_port());
  EXPECT_EQ(none.pid, 0u);
  EXPECT_EQ(none.name, "unknown");
}

}  // namespace
