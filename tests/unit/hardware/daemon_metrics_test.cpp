// hardware_snapshot's engine memory from the engine simulator's /engine/metrics, and its
// responsiveness when the daemon accepts but does not answer. The NVIDIA library is loaded
// by its bare name, which the test's LD_LIBRARY_PATH points at the fake.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/hardware_wiring.hpp"
#include "app/states.hpp"
#include "common/runtime.hpp"
#include "common/timings.hpp"
#include "daemon.hpp"
#include "desktop/testing.hpp"
#include "hardware/hardware.hpp"
#include "util.hpp"

namespace {

using namespace std::chrono_literals;
using qb::hardware::HardwareSnapshot;

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    qbsim::DaemonConfig cfg;
    cfg.token = "tok-1";
    daemon_ = std::make_unique<qbsim::Daemon>(cfg);
    ASSERT_TRUE(daemon_->start());
    auto c = qb::daemon::new_daemon_client("http://127.0.0.1:" + std::to_string(daemon_->port()),
                                           std::string("tok-1"));
    engine_ = qb::engine::new_engine_state_with(c);
    hw_ = qb::hardware::new_hw_state();
  }
  void TearDown() override { daemon_->stop(); }
  void fault(const nlohmann::json& list) {
    ASSERT_TRUE(daemon_->faults().add_from_json({{"/engine/metrics", list}}));
  }
  HardwareSnapshot snapshot() {
    return qb::hardware::take_hardware_snapshot(*hw_, qb::app::engine_source(*engine_));
  }
  std::unique_ptr<qbsim::Daemon> daemon_;
  std::shared_ptr<qb::engine::EngineState> engine_;
  std::unique_ptr<qb::hardware::HwState> hw_;
};

TEST_F(Metrics, EngineUsageFromTheDaemon) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> app;
  } cases[] = {
      {"no engine processes", {{"body", {{"ramBytes", 5}, {"vramBytes", 7}, {"pids", {}}}}}, {}},
      {"engine running",
       {{"body", {{"ramBytes", 5}, {"vramBytes", 7}, {"pids", {4242}}}}},
       std::pair<std::uint64_t, std::uint64_t>{5, 7}},
      {"vramBytes missing", {{"body", {{"ramBytes", 5}, {"pids", {4242}}}}}, {}},
      {"repeated key",
       {{"body", R"({"ramBytes":5,"ramBytes":6,"vramBytes":7,"pids":[4242]})"}},
       {}},
      {"error status", {{"status", 500}, {"body", {{"detail", "boom"}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault(nlohmann::json::array({c.fault}));
    auto snap = snapshot();
    ASSERT_EQ(snap.app.has_value(), c.app.has_value());
    if (c.app) {
      EXPECT_EQ(snap.app->ram_bytes, c.app->first);
      EXPECT_EQ(snap.app->vram_bytes, c.app->second);
    }
    // With a daemon client every appVramBytes is null.
    for (const auto& g : snap.gpus) EXPECT_FALSE(g.app_vram_bytes);
  }
  // The real answer without an engine: no pids, so no usage.
  EXPECT_FALSE(snapshot().app);
  // One request per snapshot, with the token.
  auto journal = daemon_->journal().dump(0, "/engine/metrics")["entries"];
  ASSERT_EQ(journal.size(), std::size(cases) + 1);
  EXPECT_NE(journal[0].dump().find("tok-1"), std::string::npos);
}

TEST_F(Metrics, FakeLibraryFoundByItsBareName) {
  auto snap = snapshot();
  ASSERT_EQ(snap.gpus.size(), 1u) << "LD_LIBRARY_PATH should lead to the fake";
  // The same GPU the simulator's engine and bench report by default.
  EXPECT_EQ(snap.gpus[0].uuid, "GPU-5e0f3a1c-7d2b-4c8e-9a61-0000000000a1");
  EXPECT_TRUE(snap.driver_version);
}

TEST_F(Metrics, UnreachableDaemon) {
  daemon_->stop();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(snapshot().app);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // refused at once
}

TEST_F(Metrics, SilentDaemonHoldsUpNoSnapshotPastItsBoundNorTheRuntime) {
  hw_->daemon_wait = 500ms;
  // The first request is held for 4 s; later ones answer at once.
  fault(nlohmann::json::array(
      {{{"delay_ms", 4000}, {"body", {{"ramBytes", 5}, {"vramBytes", 7}, {"pids", {4242}}}}}}));
  // The machine's own figures come after the bound, the daemon's part marked unavailable.
  auto t0 = std::chrono::steady_clock::now();
  auto first = snapshot();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_TRUE(first.app_unavailable);
  EXPECT_FALSE(first.app);
  EXPECT_GT(first.ram.total_bytes, 0u);
  EXPECT_GT(first.cpu.cores, 0u);
  // While that request is held, a snapshot asks nothing more and waits for nothing.
  for (int i = 0; i < 3; ++i) {
    auto t1 = std::chrono::steady_clock::now();
    auto next = snapshot();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 400ms) << i;
    EXPECT_TRUE(next.app_unavailable) << i;
    EXPECT_GT(next.ram.total_bytes, 0u) << i;
  }
  EXPECT_EQ(daemon_->journal().dump(0, "/engine/metrics")["entries"].size(), 1u);
  // Once the daemon has answered, the next snapshot asks again and has its part.
  for (auto until = std::chrono::steady_clock::now() + 20s;; std::this_thread::sleep_for(20ms)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the held request never ended";
    std::lock_guard lk(hw_->daemon_part->mu);
    if (!hw_->daemon_part->in_flight) break;
  }
  auto after = snapshot();
  EXPECT_FALSE(after.app_unavailable);
  EXPECT_FALSE(after.app);  // the real answer: no engine
  EXPECT_EQ(daemon_->journal().dump(0, "/engine/metrics")["entries"].size(), 2u);

  // Many polls against a daemon that never answers leave the runtime free for other work.
  fault(nlohmann::json::array({{{"delay_ms", 3000}, {"sticky", true}}}));
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i)
    qb::Runtime::global().spawn([&] {
      (void)snapshot();
      ++done;
    });
  std::promise<void> ran;
  auto t2 = std::chrono::steady_clock::now();
  qb::Runtime::global().spawn([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t2, 2s);
  for (auto until = std::chrono::steady_clock::now() + 5s; done < 40;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "snapshots waited for the daemon";
    std::this_thread::sleep_for(20ms);
  }
  daemon_->faults().clear();
}

// The three commands as the dispatcher runs them, on the application's managed states.
TEST_F(Metrics, Commands) {
  qb::desktop::FakeHost host;
  auto app = qb::desktop::make_test_app(host);
  app.core()->states.manage<qb::app::HwState>(std::shared_ptr<qb::app::HwState>(std::move(hw_)));
  app.core()->states.manage<qb::engine::EngineState>(engine_);
  auto call = [&](std::string_view name, const char* args) -> qb::app::Reply {
    for (const auto& c : qb::app::hardware_commands()) {
      if (c.name != name) continue;
      qb::desktop::Payload payload(qb::Json::parse(args));
      qb::app::Args a(name, payload);
      auto task = c.prepare(a);
      if (!task) return std::unexpected(task.error());
      return (*task)(app);
    }
    return std::unexpected(std::string("no command"));
  };
  auto snap = call("hardware_snapshot", "{}");
  ASSERT_TRUE(snap);
  std::vector<std::string> keys;
  for (auto it = snap->begin(); it != snap->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "ram", "gpus", "app", "appUnavailable",
                                            "driverVersion", "cudaDriverVersion"}));
  EXPECT_TRUE((*snap)["app"].is_null());

  auto none = call("bench_profile", "{}");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());

  EXPECT_FALSE(call("bench_bw", R"({"args":[1]})"));
  qbsim::Knobs::global().set("QBSIM_BENCH_MS", "120");
  auto prof = call("bench_bw", R"({"args":["--gpu","GPU-5e0f3a1c-7d2b-4c8e-9a61-0000000000a1"]})");
  qbsim::Knobs::global().set("QBSIM_BENCH_MS", std::nullopt);
  ASSERT_TRUE(prof) << prof.error();
  EXPECT_EQ((*prof)["uuid"], "GPU-5e0f3a1c-7d2b-4c8e-9a61-0000000000a1");
  auto events = host.events();
  ASSERT_EQ(events.size(), 12u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "bench-progress");
    EXPECT_EQ(events[i].second["done"], i + 1);
  }
  auto again = call("bench_profile", "{}");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["uuid"], (*prof)["uuid"]);
}

}  // namespace
