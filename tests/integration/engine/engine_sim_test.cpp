// The engine runtime end to end against the engine simulator: engine commands, watchers,
// receipts, tray actions, warm-ups, version and the GPU-argument probe.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "../../unit/daemon/scripted_server.hpp"
#include "command_call.hpp"
#include "common/timings.hpp"
#include "daemon/control.hpp"
#include "desktop/testing.hpp"
#include "engine/engine_commands.hpp"
#include "engine/probe.hpp"
#include "engine/receipts.hpp"
#include "engine/warmup.hpp"
#include "engine/watchers.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace qb::engine;
using qb::Json;
using qb::platform::ScopedEnv;
using qb::testing::EventLog;
using qb::testing::eventually;
using qb::testing::free_port;
using qb::testing::SimDaemon;
namespace fsys = std::filesystem;

class EngineSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fsys::exists(qb::testing::sim_bin()))
      GTEST_SKIP() << "engine simulator not built: " << qb::testing::sim_bin();
    dir_ = fsys::temp_directory_path() /
           ("qb-engine-sim-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_ / "model");
    std::ofstream(dir_ / "model" / "config.json") << R"({"model_type":"llama"})";
  }
  void TearDown() override {
    if (stop_) stop_->store(true);
    cancel_all_warmups(runtime());
    daemon_.reset();
    for (auto port : ports_)
      if (auto pid = qb::platform::listening_pid(port)) ::kill(*pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // watchers see the stop
    fsys::remove_all(dir_);
  }
  SimDaemon& start_daemon(std::map<std::string, std::string> knobs = {}) {
    if (!daemon_port_) daemon_port_ = free_port();
    daemon_.emplace(daemon_port_, std::move(knobs));
    EXPECT_TRUE(daemon_->up());
    return *daemon_;
  }
  EngineRuntime runtime() {
    EngineRuntime rt;
    rt.state = state_;
    rt.sink = events_.sink();
    rt.config_dir = dir_ / "config";
    rt.qb_binary = [] { return fsys::path(qb::testing::sim_bin()); };
    auto url = "http://127.0.0.1:" + std::to_string(daemon_port_);
    rt.settings_client = [url] { return std::optional(qb::daemon::new_daemon_client(url, {})); };
    rt.resolve_client = rt.settings_client;
    rt.stop_watchers = stop_;
    return rt;
  }
  void use_daemon() {
    if (!daemon_port_) daemon_port_ = free_port();
    state_ = new_engine_state_with(qb::daemon::new_daemon_client(
        "http://127.0.0.1:" + std::to_string(daemon_port_), std::nullopt));
    state_->launched_by_app->store(true);  // as if this program had started it
  }
  std::uint16_t engine_port() {
    auto p = free_port();
    ports_.push_back(p);
    return p;
  }
  std::string model() const { return (dir_ / "model").string(); }

  fsys::path dir_;
  std::uint16_t daemon_port_ = 0;
  std::optional<SimDaemon> daemon_;
  std::shared_ptr<EngineState> state_ = new_engine_state_with(std::nullopt);
  EventLog events_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  static qb::Timings watcher_timings() {
    qb::Timings t = qb::timings();
    t.engine_log_reconnect = std::chrono::milliseconds(50);
    t.engine_exit_poll = std::chrono::milliseconds(40);
    return t;
  }
  qb::ScopedTimings timings_{watcher_timings()};
  std::vector<std::uint16_t> ports_;
};

TEST_F(EngineSim, StartStatusStopGracefulAndForcedWithReceipts) {
  use_daemon();
  start_daemon({{"QBSIM_ENGINE_CHILDREN", "2"}});
  auto rt = runtime();
  auto port = engine_port();

  auto pid = engine_start(rt, model(), port, {"--host", "127.0.0.1"});
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_GT(*pid, 0u);
  ASSERT_TRUE(eventually([&] {
    auto s = engine_status(rt);
    return s["running"] == true && s["pid"] == *pid;
  }));
  auto s = engine_status(rt);
  EXPECT_EQ(s["modelPath"], model());
  EXPECT_TRUE(s["uptimeS"].is_number_unsigned());
  // The engine's log reaches the page as stdout lines.
  EXPECT_TRUE(eventually([&] { return !events_.lines("stdout").empty(); }));

  // Wait until the workers and their children exist: the tree is the engine and four more.
  ASSERT_TRUE(eventually([&] {
    return capture_engine_process_tree(qb::platform::system_process_table(), *pid).size() == 5;
  }));
  auto stop = engine_stop(rt, false);
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_TRUE(stop->stopped);
  ASSERT_TRUE(stop->accounting);
  EXPECT_EQ(stop->accounting->reason, "stop");
  ASSERT_EQ(state_->stopped_engine_pids.size(), 5u);
  EXPECT_EQ(state_->stopped_engine_pids.front(), *pid);

  // One exit, with the daemon's exit code and the engine's pid.
  ASSERT_TRUE(eventually([&] { return events_.of("engine-exit").size() == 1; }));
  auto status = qb::daemon::daemon_engine_status(*state_->daemon);
  ASSERT_TRUE(status);
  Json expected = Json::object();
  expected["code"] = qb::json_or_null(status->lastExitCode);
  expected["pid"] = *pid;
  EXPECT_EQ(events_.of("engine-exit")[0], expected);

  // A forced stop of the next run; its receipt says so.
  auto pid2 = engine_start(rt, model(), port, {});
  ASSERT_TRUE(pid2) << pid2.error();
  EXPECT_TRUE(state_->stopped_engine_pids.empty());
  ASSERT_TRUE(eventually([&] { return engine_status(rt)["running"] == true; }));
  // The exit watcher polls: a run that ends between two polls is never seen running, so
  // give it several polls (more under a loaded sanitizer build) before ending this one.
  std::this_thread::sleep_for(15 * watcher_timings().engine_exit_poll);
  auto forced = engine_stop(rt, true);
  ASSERT_TRUE(forced) << forced.error();
  ASSERT_TRUE(forced->accounting);
  EXPECT_EQ(forced->accounting->reason, "force-stop");
  ASSERT_TRUE(eventually([&] { return events_.of("engine-exit").size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several polls later
  EXPECT_EQ(events_.of("engine-exit").size(), 2u);
  EXPECT_EQ(events_.of("engine-exit")[1]["pid"], *pid2);

  // Both receipts are pending until acknowledged.
  auto pending = accounting_pending(rt);
  ASSERT_TRUE(pending) << pending.error();
  std::vector<std::string> ids;
  for (const auto& r : pending->receipts) ids.push_back(r.receiptId);
  EXPECT_EQ(ids,
            (std::vector<std::string>{stop->accounting->receiptId, forced->accounting->receiptId}));
  ASSERT_TRUE(accounting_ack(rt, ids[0]));
  pending = accounting_pending(rt);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->receipts.size(), 1u);
  EXPECT_EQ(pending->receipts[0].receiptId, ids[1]);

  // The already-stopped engine: no receipt.
  auto again = engine_stop(rt, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already);
  EXPECT_FALSE(again->accounting);
}

TEST_F(EngineSim, SecondStartWhileALingeringChildHoldsThePort) {
  use_daemon();
  // A minute at the test's time scale: the child must outlast the stop and the second start
  // however slow the machine is; TearDown kills it through its port.
  start_daemon({{"QBSIM_LINGER_MS", "1200000"}});
  auto rt = runtime();
  auto port = engine_port();
  auto pid = engine_start(rt, model(), port, {});
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(eventually([&] {
    return engine_status(rt)["running"] == true &&
           capture_engine_process_tree(qb::platform::system_process_table(), *pid).size() == 2;
  }));
  ASSERT_TRUE(engine_stop(rt, true));
  auto second = engine_start(rt, model(), port, {});
  ASSERT_FALSE(second);
  auto owner = qb::platform::listening_pid(port);
  ASSERT_TRUE(owner);
  EXPECT_EQ(second.error(), fmt::format("port-in-use:{}:{}:qb serve", port, *owner));
  EXPECT_NE(std::find(state_->stopped_engine_pids.begin(), state_->stopped_engine_pids.end(),
                      static_cast<std::uint32_t>(*owner)),
            state_->stopped_engine_pids.end());
}

TEST_F(EngineSim, EngineDeathIsReportedOnceWithItsCode) {
  use_daemon();
  auto& d = start_daemon();
  auto rt = runtime();
  auto pid = engine_start(rt, model(), engine_port(), {});
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(eventually([&] { return engine_status(rt)["running"] == true; }));
  std::this_thread::sleep_for(15 * watcher_timings().engine_exit_poll);  // the watcher saw it
  Json crash = Json::object();
  crash["code"] = 3;
  ASSERT_FALSE(d.control("/_sim/engine/crash", crash).is_null());
  ASSERT_TRUE(eventually([&] { return !events_.of("engine-exit").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto exits = events_.of("engine-exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(qb::dump_json(exits[0]), fmt::format(R"({{"code":3,"pid":{}}})", *pid));
}

TEST_F(EngineSim, LogStreamHidesProgressAndFollowsTheCursorAcrossARestart) {
  use_daemon();
  auto& d = start_daemon();
  auto rt = runtime();
  ensure_engine_watchers(*state_->daemon, rt);
  auto post = [&](SimDaemon& to, std::vector<std::string> texts) {
    Json recs = Json::array();
    for (auto& t : texts) recs.push_back(Json{{"kind", "stdout"}, {"text", t}});
    return to.control("/_sim/log", Json{{"records", recs}});
  };
  auto next = post(d, {"first line", "converting QBCONVERT dense 1 4", "QBCONVERT experts 2 4"});
  ASSERT_TRUE(next.contains("nextSeq"));
  ASSERT_TRUE(eventually([&] { return state_->daemon->log_cursor->load() == next["nextSeq"]; }));
  auto logs = events_.of("engine-log");
  std::vector<std::string> shown;
  for (auto& p : logs)
    shown.push_back(p["line"].get<std::string>() + "/" + p["kind"].get<std::string>());
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2], "first line/stdout");
  EXPECT_EQ(shown.back(), "converting/progress");
  for (auto& p : logs) EXPECT_EQ(p["stream"], "stdout");

  // A new daemon on the same port counts from 0 again: the stream goes on from its start.
  d.kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto& d2 = start_daemon();
  auto next2 = post(d2, {"after restart"});
  ASSERT_TRUE(eventually([&] { return events_.has_line("stdout", "after restart"); }));
  ASSERT_TRUE(eventually([&] { return state_->daemon->log_cursor->load() == next2["nextSeq"]; }));
  EXPECT_LT(next2["nextSeq"].get<std::uint64_t>(), next["nextSeq"].get<std::uint64_t>());
  std::size_t count = 0;
  for (auto& l : events_.lines("stdout")) count += l == "first line";
  EXPECT_EQ(count, 1u);  // nothing replayed from the first daemon
}

// Tray hooks that write what the window and the process were asked to do into trace.
TrayHooks traced_hooks(std::vector<std::string>& trace) {
  TrayHooks hooks;
  hooks.show_window = [&trace] { trace.push_back("show"); };
  hooks.exit = [&trace](int c) { trace.push_back("exit " + std::to_string(c)); };
  return hooks;
}

TEST_F(EngineSim, TrayQuitAndForceQuit) {
  std::vector<std::string> trace;
  TrayHooks hooks = traced_hooks(trace);

  // A daemon the user started keeps running (and so does its engine).
  use_daemon();
  auto& d = start_daemon();
  auto rt = runtime();
  ASSERT_TRUE(engine_start(rt, model(), engine_port(), {}));
  state_->launched_by_app->store(false);
  tray_quit(rt, hooks);
  EXPECT_EQ(trace, std::vector<std::string>{"exit 0"});
  EXPECT_TRUE(qb::daemon::daemon_health_ok(d.client()));

  // The app's own daemon: stop, receipt, shutdown, exit.
  state_->launched_by_app->store(true);
  trace.clear();
  ASSERT_TRUE(eventually([&] { return engine_status(rt)["running"] == true; }));
  tray_quit(rt, hooks);
  EXPECT_EQ(trace, std::vector<std::string>{"exit 0"});
  auto receipts = events_.of("accounting-receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["reason"], "stop");
  EXPECT_TRUE(eventually([&] { return !qb::daemon::daemon_health_ok(d.client()); }));

  // A daemon that refuses the stop: force quit reports it, still shuts down and exits.
  trace.clear();
  auto& d2 = start_daemon();
  Json fault = Json::parse(
      R"({"faults":{"POST /engine/stop":[{"status":500,"body":{"detail":"refusing"}}]}})");
  ASSERT_FALSE(d2.control("/_sim/faults", fault).is_null());
  tray_force_quit(rt, hooks);
  EXPECT_EQ(trace, std::vector<std::string>{"exit 0"});
  auto errors = events_.of("engine-lifecycle-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "force quit: engine stop failed: daemon 500: refusing");
  EXPECT_TRUE(eventually([&] { return !qb::daemon::daemon_health_ok(d2.client()); }));

  // Quit when the stop is refused: the window comes back and nothing exits.
  trace.clear();
  auto& d3 = start_daemon();
  ASSERT_FALSE(d3.control("/_sim/faults", fault).is_null());
  tray_quit(rt, hooks);
  EXPECT_EQ(trace, std::vector<std::string>{"show"});
  EXPECT_TRUE(qb::daemon::daemon_health_ok(d3.client()));
}

// "Stop daemon & engine" then "Quit": the stop took the receipt and the daemon with it, so
// quit finds nothing left to stop and exits instead of refusing.
TEST_F(EngineSim, QuitAfterTheTraysStopDaemonExits) {
  std::vector<std::string> trace;
  TrayHooks hooks = traced_hooks(trace);
  use_daemon();
  auto& d = start_daemon();
  auto rt = runtime();
  ASSERT_TRUE(engine_start(rt, model(), engine_port(), {}));
  ASSERT_TRUE(eventually([&] { return engine_status(rt)["running"] == true; }));
  tray_stop_daemon(rt);
  EXPECT_EQ(events_.of("accounting-receipt").size(), 1u);
  ASSERT_TRUE(eventually([&] { return !qb::daemon::daemon_health_ok(d.client()); }));
  ASSERT_TRUE(eventually([&] { return !qb::platform::listening_pid(daemon_port_); }));

  tray_quit(rt, hooks);
  EXPECT_EQ(trace, std::vector<std::string>{"exit 0"});
  EXPECT_TRUE(events_.of("engine-lifecycle-error").empty());
}

class Warmup : public EngineSim {
 protected:
  void SetUp() override {
    EngineSim::SetUp();
    if (IsSkipped()) return;
    use_daemon();
    start_daemon();
  }
  // Runs one warm-up to its end; the lines it relayed (stderr).
  // The entry goes before the final report or the record, so wait for those too.
  std::vector<std::string> run_one(const EngineRuntime& rt, bool succeeds = false) {
    start_kernel_warmup(rt, "m", dir_ / "model");
    EXPECT_TRUE(eventually([&] { return !is_warmup_running(rt, "m"); }, 400));
    EXPECT_TRUE(eventually([&] {
      if (succeeds) return !load_warmup_record(rt.config_dir).empty();
      auto lines = events_.lines("stderr");
      return !lines.empty() && (lines.back().starts_with("kernel warmup for ") ||
                                lines.back().starts_with("kernel warmup skipped"));
    }));
    return events_.lines("stderr");
  }
};

TEST_F(Warmup, SuccessMarksTheModelWithTheEngineVersion) {
  auto rt = runtime();
  auto lines = run_one(rt, true);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "kernel warmup started for m");
  EXPECT_EQ(lines.back(), "warmup: done");
  EXPECT_EQ(load_warmup_record(rt.config_dir),
            (std::map<std::string, std::string>{{"m", "0.2.0"}}));
  EXPECT_TRUE(is_model_warmed(rt, "m"));
  // Already warmed: nothing runs and nothing is said.
  events_.all.clear();
  start_kernel_warmup(rt, "m", dir_ / "model");
  EXPECT_TRUE(eventually([&] { return !is_warmup_running(rt, "m"); }));
  EXPECT_TRUE(events_.lines("stderr").empty());
}

TEST_F(Warmup, FailuresAreReportedAsLogLines) {
  auto rt = runtime();
  std::string dir = (dir_ / "model").string();
  struct Case {
    const char* knob;
    std::vector<std::string> lines;
  } cases[] = {
      {"fail:3",
       {"kernel warmup started for m", "warmup: compiling kernels for " + dir,
        "kernel warmup for m exited with exit code: 3: RuntimeError: kernel compilation failed "
        "(simulated)"}},
      {"fail-silent:2",
       {"kernel warmup started for m", "kernel warmup for m exited with exit code: 2"}},
      {"signal:9",
       {"kernel warmup started for m", "kernel warmup for m exited with signal: 9 (SIGKILL)"}},
      // Reading stops at a line that is not UTF-8: nothing after it is relayed. (The
      // simulator ignores SIGPIPE, so it still ends with 0.)
      {"badutf8", {"kernel warmup started for m", "warmup: compiling kernels for " + dir}},
      {"crlf", {}},  // checked below: no "\r" survives
  };
  for (const auto& c : cases) {
    ScopedEnv knob("QBSIM_WARMUP", c.knob);
    {
      std::lock_guard lk(events_.mu);
      events_.all.clear();
    }
    const bool ok = std::string(c.knob) == "crlf" || std::string(c.knob) == "badutf8";
    auto lines = run_one(rt, ok);
    if (std::string(c.knob) == "badutf8") {
      EXPECT_EQ(lines, c.lines);
      fsys::remove(rt.config_dir / "warmup.json");
      continue;
    }
    if (ok) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "warmup: done");
      for (auto& l : lines) EXPECT_EQ(l.find('\r'), std::string::npos) << l;
      fsys::remove(rt.config_dir / "warmup.json");
      continue;
    }
    EXPECT_EQ(lines, c.lines) << c.knob;
    EXPECT_TRUE(load_warmup_record(rt.config_dir).empty()) << c.knob;
  }
}

TEST_F(Warmup, SkippedDisabledOrWithoutConfig) {
  auto rt = runtime();
  {
    ScopedEnv off("QUILLBERG_NO_KERNEL_WARMUP", "1");
    start_kernel_warmup(rt, "m", dir_ / "model");
    EXPECT_FALSE(is_warmup_running(rt, "m"));
  }
  ScopedEnv not_quite("QUILLBERG_NO_KERNEL_WARMUP", " 1");
  fsys::create_directories(dir_ / "gguf-only");
  start_kernel_warmup(rt, "g", dir_ / "gguf-only");
  EXPECT_TRUE(eventually([&] { return !is_warmup_running(rt, "g"); }));
  EXPECT_TRUE(events_.lines("stderr").empty());

  Json fault = Json::parse(
      R"({"faults":{"/engine/status":[{"body":"{\"running\":false,\"starting\":true}"}]}})");
  ASSERT_FALSE(daemon_->control("/_sim/faults", fault).is_null());
  EXPECT_EQ(run_one(rt), std::vector<std::string>{
                             "kernel warmup skipped for m: engine busy or daemon unavailable"});
  daemon_->kill();
  events_.all.clear();
  EXPECT_EQ(run_one(rt), std::vector<std::string>{
                             "kernel warmup skipped for m: engine busy or daemon unavailable"});
}

TEST_F(Warmup, CancelKillsTheWholeTreeAndReportsNothing) {
  auto rt = runtime();
  for (const char* mode : {"hang", "tree"}) {
    ScopedEnv knob("QBSIM_WARMUP", mode);
    events_.all.clear();
    start_kernel_warmup(rt, "m", dir_ / "model");
    start_kernel_warmup(rt, "m", dir_ / "model");  // one per model
    ASSERT_TRUE(eventually(
        [&] { return events_.has_line("stderr", "warmup: compiling kernels for " + model()); }));
    // The warm-up leads its own process group; find it among our children.
    pid_t leader = 0;
    for (pid_t p : qb::platform::process_descendants(::getpid())) {
      auto cmd = qb::platform::process_cmdline(p);
      if (cmd && cmd->size() > 1 && (*cmd)[1] == "warmup" && ::getpgid(p) == p) leader = p;
    }
    ASSERT_GT(leader, 0) << mode;
    if (std::string(mode) == "tree") {
      ASSERT_TRUE(
          eventually([&] { return qb::platform::process_descendants(leader).size() == 2; }));
    }
    cancel_warmup_for_model(rt, "m");
    EXPECT_FALSE(is_warmup_running(rt, "m"));
    EXPECT_TRUE(eventually([&] { return ::killpg(leader, 0) != 0; })) << mode;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto lines = events_.lines("stderr");
    EXPECT_EQ(lines, (std::vector<std::string>{"kernel warmup started for m",
                                               "warmup: compiling kernels for " + model()}))
        << mode;
    EXPECT_TRUE(load_warmup_record(rt.config_dir).empty());
  }
}

// The model's delete, as the page sends it, ends its warm-up in the application's state.
TEST_F(Warmup, DeleteCommandCancelsTheModelsWarmup) {
  auto rt = runtime();
  ScopedEnv knob("QBSIM_WARMUP", "hang");
  ScopedEnv models("QUILLBERG_MODELS_DIR", dir_.string());
  qb::desktop::FakeHost host;
  auto app = qb::desktop::make_test_app(host);
  app.core()->states.manage(state_);
  start_kernel_warmup(rt, "model", dir_ / "model");
  ASSERT_TRUE(
      eventually([&] { return events_.has_line("stderr", "kernel warmup started for model"); }));
  auto r = qb::app::testing::call_command(app, "delete_model", Json{{"id", "model"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_FALSE(is_warmup_running(rt, "model"));
  EXPECT_FALSE(fsys::exists(dir_ / "model"));
}

TEST_F(Warmup, EngineStartCancelsWarmups) {
  auto rt = runtime();
  ScopedEnv knob("QBSIM_WARMUP", "hang");
  start_kernel_warmup(rt, "m", dir_ / "model");
  ASSERT_TRUE(
      eventually([&] { return events_.has_line("stderr", "kernel warmup started for m"); }));
  auto pid = engine_start(rt, model(), engine_port(), {});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_FALSE(is_warmup_running(rt, "m"));
}

TEST_F(EngineSim, VersionAndGpuArgumentProbe) {
  use_daemon();
  auto& d = start_daemon();
  auto rt = runtime();
  auto file = rt.config_dir / "gpu-arg-probe.json";
  auto read_file = [&] {
    std::ifstream f(file);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  EXPECT_EQ(query_engine_version(rt), "0.2.0");
  EXPECT_EQ(probe_gpu_arg_support(rt, false), true);
  EXPECT_FALSE(fsys::exists(file));

  d.control("/_sim/knobs", Json{{"QBSIM_HEALTH_VERSION", "0.1.2"}});
  EXPECT_EQ(query_engine_version(rt), "0.1.2");
  // A leftover at a fixed temporary name does not keep the record from being written.
  fsys::create_directories(rt.config_dir /
                           ("gpu-arg-probe.json.tmp." + std::to_string(::getpid())));
  {
    ScopedEnv help("QBSIM_HELP_GPU", "yes");
    EXPECT_EQ(probe_gpu_arg_support(rt, false), true);
  }
  EXPECT_EQ(read_file(), "{\n  \"version\": \"0.1.2\",\n  \"supported\": true\n}");
  {
    ScopedEnv help("QBSIM_HELP_GPU", "no");
    EXPECT_EQ(probe_gpu_arg_support(rt, false), true);  // cached
    EXPECT_EQ(probe_gpu_arg_support(rt, true), false);  // forced: run again
  }
  for (const char* variant : {"gpus", "equals"}) {
    ScopedEnv help("QBSIM_HELP_GPU", variant);
    EXPECT_EQ(probe_gpu_arg_support(rt, true), false) << variant;
  }
  {
    ScopedEnv help("QBSIM_HELP_GPU", "exit:2");
    EXPECT_EQ(probe_gpu_arg_support(rt, true), std::nullopt);
    // The cache was emptied; the file (last probe: false) answers now.
    EXPECT_EQ(probe_gpu_arg_support(rt, false), false);
  }
  // A file for another version is ignored and replaced.
  std::ofstream(file) << R"({"version":"0.1.1","supported":true})";
  rt.state = new_engine_state_with(client_of(rt));  // a fresh state: nothing cached
  {
    ScopedEnv help("QBSIM_HELP_GPU", "gpus");
    EXPECT_EQ(probe_gpu_arg_support(rt, false), false);
  }
  EXPECT_NE(read_file().find("\"0.1.2\""), std::string::npos);

  d.control("/_sim/knobs", Json{{"QBSIM_HEALTH_VERSION", "v0.1.5"}});
  {
    ScopedEnv help("QBSIM_HELP_GPU", "yes");
    EXPECT_EQ(probe_gpu_arg_support(rt, true), true);  // unreadable, so probed
  }
  d.kill();
  EXPECT_EQ(query_engine_version(rt), std::nullopt);
  EXPECT_EQ(probe_gpu_arg_support(rt, false), std::nullopt);

  // Without a client the version comes from `qb --version`.
  EngineRuntime local = rt;
  local.state = new_engine_state_with(std::nullopt);
  local.resolve_client = [] { return std::optional<qb::daemon::DaemonClient>(); };
  ScopedEnv v("QBSIM_VERSION", "0.1.9");
  EXPECT_EQ(query_engine_version(local), "0.1.9");
}

}  // namespace
