// The client, the control endpoints and the launch against the engine simulator.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../../unit/daemon/scripted_server.hpp"
#include "build_paths.hpp"
#include "common/timings.hpp"
#include "daemon/control.hpp"
#include "daemon/launch.hpp"
#include "desktop/testing.hpp"
#include "platform/env.hpp"
#include "platform/port_owner.hpp"
#include "platform/process.hpp"

namespace {

using namespace qb::daemon;
namespace fsys = std::filesystem;
using qb::platform::ScopedEnv;
using qb::testing::free_port;

// A non-empty QB_SIM_BIN in the environment wins over the path compiled in under the same name, so
// another simulator can be tried without a rebuild.
std::string sim_bin() {
  if (auto v = qb::platform::env_get("QB_SIM_BIN"); v && !v->empty()) return *v;
  return QB_SIM_BIN;
}

// Checks f before each 50 ms pause, so the default 200 tries last about 10 s plus the time f
// itself takes. There is no further check after the last pause.
template <class F>
bool eventually(F f, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves the rest of SetUp undone, yet TearDown still runs, so its steps must cope
    // with an empty timings_ and an empty dir_.
    if (!fsys::exists(sim_bin())) GTEST_SKIP() << "engine simulator not built: " << sim_bin();
    qb::Timings t;
    t.launch_deadline = std::chrono::milliseconds(8000);
    t.launch_poll = std::chrono::milliseconds(100);
    timings_.emplace(t);
    dir_ = fsys::temp_directory_path() /
           ("qb-sim-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory of the same name may be left from an earlier run.
    fsys::remove_all(dir_);
    fsys::create_directories(dir_ / "model");
  }
  void TearDown() override {
    // A launched daemon or engine is known here only by its port. The tests record each port
    // before using it, so a failed assertion leaves no listener behind.
    for (auto port : ports_)
      if (auto pid = qb::platform::listening_pid(port)) ::kill(*pid, SIGKILL);
    for (pid_t p : children_) qb::platform::kill_process_tree(p);
    timings_.reset();
    fsys::remove_all(dir_);
  }
  // The port goes into the address, the arguments and the plan itself, and the three must agree.
  // Events end up in host_, and the launch shares launched_ with the fixture.
  DaemonLaunchPlan plan_for(std::uint16_t port) {
    DaemonLaunchPlan p;
    p.base_url = "http://127.0.0.1:" + std::to_string(port);
    p.argv = {sim_bin(), "daemon", "--host", "127.0.0.1", "--port", std::to_string(port)};
    p.port = port;
    p.events = app_.event_sink();
    p.launched = launched_;
    return p;
  }
  // Renders each event from mark_ on as its name, a space and its JSON, so a test can compare
  // whole lines as text.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto all = host_.events();
    for (std::size_t i = mark_; i < all.size(); ++i)
      out.push_back(all[i].first + " " + qb::dump_json(all[i].second));
    return out;
  }

  std::optional<qb::ScopedTimings> timings_;
  qb::desktop::FakeHost host_;
  // Built from host_, so it has to be declared after it: members are initialised in order of
  // declaration.
  qb::desktop::AppHandle app_ = qb::desktop::make_test_app(host_);
  // What the engine state holds: set once a launch creates a daemon process.
  LaunchedFlag launched_ = std::make_shared<std::atomic<bool>>(false);
  // Index of the first host event that belongs to the case being run. Earlier ones are ignored by
  // events().
  std::size_t mark_ = 0;
  fsys::path dir_;
  std::vector<std::uint16_t> ports_;
  std::vector<pid_t> children_;
};

TEST_F(Sim, LaunchedDaemonAnswersEveryControlEndpoint) {
  auto port = free_port();
  ports_.push_back(port);
  auto plan = plan_for(port);
  plan.token = "sim-token";
  // Set before the launch because a child process receives its environment when it starts.
  ScopedEnv s("QBSIM_LOAD_MS", "200");
  launch_daemon_worker(plan);
  // The worker runs on this thread, and the health check below is made once without polling, so a
  // quiet return has to mean a daemon that already answers. The message indexes the list only when
  // the assertion fails.
  ASSERT_TRUE(events().empty()) << events()[0];
  EXPECT_TRUE(launched_->load());

  auto c = new_daemon_client(plan.base_url + "/", std::string("sim-token"));
  EXPECT_TRUE(daemon_health_ok(c));
  EXPECT_EQ(daemon_health_version(c), "0.2.0");

  // The token reached the daemon through its environment.
  auto anon = new_daemon_client(plan.base_url, {});
  auto refused = daemon_engine_status(anon);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DaemonErrorKind::Status);
  EXPECT_EQ(refused.error().text, "daemon 401: invalid or missing token");
  // Health answers without a token while the engine status does not.
  EXPECT_TRUE(daemon_health_ok(anon));

  auto st = daemon_engine_status(c);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(st->running);
  auto m = daemon_engine_metrics(c);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->pids.empty());

  // Stopping when no engine runs is a success marked as already stopped, not an error.
  auto already = daemon_stop_engine(c, false);
  ASSERT_TRUE(already) << already.error();
  EXPECT_TRUE(already->already);

  auto engine_port = free_port();
  ports_.push_back(engine_port);
  auto model = (dir_ / "model").string();
  auto pid = daemon_start_engine(c, model, engine_port, {"--max-running-requests", "4"});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_GT(*pid, 0u);
  // The start call hands back a pid before the engine is necessarily up, so the status is polled
  // until it names the model.
  ASSERT_TRUE(eventually([&] {
    auto s = daemon_engine_status(c);
    return s && s->running && s->model == model;
  }));
  auto busy = daemon_start_engine(c, model, engine_port, {});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().starts_with("daemon 409: ")) << busy.error();

  // The engine holds its port and is named by its command line.
  ASSERT_TRUE(eventually(
      [&] { return probe_port("127.0.0.1", engine_port).kind != PortProbe::Kind::Free; }));
  auto owner = probe_port("127.0.0.1", engine_port);
  EXPECT_EQ(owner.kind, PortProbe::Kind::Owned);
  EXPECT_EQ(owner.name, "qb serve");

  m = daemon_engine_metrics(c);
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->pids.empty());

  auto stop = daemon_stop_engine(c, true);
  ASSERT_TRUE(stop) << stop.error();
  EXPECT_TRUE(stop->stopped);
  ASSERT_TRUE(stop->accounting);
  EXPECT_FALSE(stop->accounting->receiptId.empty());

  EXPECT_TRUE(daemon_post_shutdown(c));
  // The daemon may still be answering when the shutdown call returns, so its end is awaited.
  EXPECT_TRUE(eventually([&] { return !daemon_health_ok(c); }));
}

TEST_F(Sim, DaemonThatNeverGetsHealthyOrExitsAtOnce) {
  qb::Timings t;
  t.launch_deadline = std::chrono::milliseconds(1500);
  t.launch_poll = std::chrono::milliseconds(100);
  // Replaces the fixture's longer deadline for this test and is destroyed before TearDown ends the
  // outer one.
  qb::ScopedTimings short_wait(t);
  struct Case {
    const char* knob;
    const char* value;
    const char* failure;  // the payload after the pid and name
  } cases[] = {{"QBSIM_DAEMON_NEVER_HEALTHY", "1", R"("reason":"unknown","pid":0,"name":"")"},
               {"QBSIM_DAEMON_EXIT", "1",
                R"("reason":"exited","pid":0,"name":"","exit":"exit code: 1","stderr":"")"}};
  for (const auto& k : cases) {
    // Moves the mark past the previous case's event, so exactly one event is expected below.
    mark_ = host_.events().size();
    auto port = free_port();
    ports_.push_back(port);
    // Cleared for each case, so the final check proves that this launch set it.
    launched_->store(false);
    ScopedEnv e(k.knob, k.value);
    launch_daemon_worker(plan_for(port));
    EXPECT_EQ(events(), std::vector<std::string>{fmt::format(
                            R"(daemon-launch-failed {{"url":"http://127.0.0.1:{}","port":{},{}}})",
                            port, port, k.failure)})
        << k.knob;
    // The flag records that a process was created, which holds even when the launch then fails.
    EXPECT_TRUE(launched_->load());
  }
}

}  // namespace
