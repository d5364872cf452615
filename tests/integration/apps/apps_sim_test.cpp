// The companion-tool commands end to end: the real dispatcher and consoles, a fake terminal
// and the engine simulator as the qb tool.
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "build_paths.hpp"
#include "command_call.hpp"
#include "console_fixture.hpp"
#include "desktop/testing.hpp"

namespace qb::app {
namespace {

using apps::testing::eventually;
using apps::testing::read_file;
using testing::call_command;

// The environment variable wins over the built-in path, and an empty variable counts as unset.
std::string sim_bin() {
  if (auto v = platform::env_get("QB_SIM_BIN"); v && !v->empty()) return *v;
  return QB_SIM_BIN;
}

// Runs the commands with the simulator standing in for the qb tool: the environment overrides
// below point the code at it, and host_ records the events the tests look for.
class AppsWithSim : public apps::testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // A skip returns from SetUp here, before AgentApps is registered, yet TearDown still runs;
    // that is why TearDown looks for the state before it stops anything.
    if (!std::filesystem::exists(sim_bin())) GTEST_SKIP() << "no engine simulator";
    app_.core()->states.manage(new_agent_apps(""));
  }
  void TearDown() override {
    // Leave no tracked run behind: its console would outlive the test's folders.
    if (app_.try_state<AgentApps>()) (void)call_command(app_, "stop_app", {{"tool", "dsh"}});
    ConsoleFixture::TearDown();
  }
  // Copies the matching events in the order recorded, so a caller can index the result while later
  // events still arrive.
  std::vector<std::pair<std::string, Json>> events_named(const std::string& name) {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : host_.events())
      if (e.first == name) out.push_back(e);
    return out;
  }
  Json status() { return call_command(app_, "apps_status", Json::object()).value; }

  // As members, these overrides are in place before SetUp runs and stay until after TearDown. run_
  // belongs to the base class, so it is already constructed here.
  platform::ScopedEnv qb_{"QUILLBERG_QB_BIN", sim_bin()};
  platform::ScopedEnv runtime_{"XDG_RUNTIME_DIR", run_.string()};
  platform::ScopedEnv markers_{"QBSIM_LAUNCH_MARKERS", "1"};
  platform::ScopedEnv launch_{"QBSIM_LAUNCH", std::nullopt};
  platform::ScopedEnv run_ms_{"QBSIM_LAUNCH_RUN_MS", std::nullopt};
  // Must stay ahead of app_, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  desktop::FakeHost host_;
  desktop::AppHandle app_ = desktop::make_test_app(host_);
};

TEST_F(AppsWithSim, InstallThenStatus) {
  auto before = status();
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(dump_json(before[5]), R"({"id":"dsh","installed":false})");

  auto r = call_command(app_, "install_app", {{"tool", "openclaw"}});
  ASSERT_TRUE(r.ok) << dump_json(r.value);
  EXPECT_TRUE(r.value.is_null());
  // The command's own answer does not mean the install has ended; the exit event does, so the
  // output and the new status are read only after it.
  ASSERT_TRUE(eventually([&] { return !events_named("app-install-exit").empty(); }));
  EXPECT_EQ(dump_json(events_named("app-install-exit")[0].second), R"({"tool":"openclaw"})");
  EXPECT_NE(read_file(term_out_).find("openclaw installed."), std::string::npos);

  auto after = status();
  // Checks both directions at once: openclaw must now be installed and each other tool must still
  // not be.
  for (const auto& s : after) EXPECT_EQ(s["installed"], s["id"] == "openclaw") << dump_json(s);

  auto bad = call_command(app_, "install_app", {{"tool", "Claude"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "unknown agent: Claude");
}

// A codex run is not tracked: once its console has closed, it is in no running list and has sent
// no event, unlike the dsh runs below.
TEST_F(AppsWithSim, LaunchOfAServerTool) {
  auto r = call_command(app_, "launch_app",
                        {{"tool", "codex"}, {"server", "http://127.0.0.1:8080"}, {"cwd", nullptr}});
  ASSERT_TRUE(r.ok) << dump_json(r.value);
  // Waiting for the closing mark first gives the later check that "Press Enter" is absent its
  // meaning, as the output is then complete.
  ASSERT_TRUE(
      eventually([&] { return read_file(term_out_).find("[closed]") != std::string::npos; }));
  auto out = read_file(term_out_);
  EXPECT_NE(out.find("=== codex (simulated by qb-sim) ==="), std::string::npos) << out;
  EXPECT_NE(out.find("using the model server at http://127.0.0.1:8080"), std::string::npos);
  EXPECT_EQ(out.find("Press Enter"), std::string::npos);
  EXPECT_EQ(call_command(app_, "running_apps", Json::object()).value, Json::array());
  EXPECT_TRUE(host_.events().empty());
}

TEST_F(AppsWithSim, TrackedRunStopped) {
  auto r = call_command(app_, "launch_app", {{"tool", "dsh"}, {"server", "http://127.0.0.1:8080"}});
  ASSERT_TRUE(r.ok) << dump_json(r.value);
  // Read without waiting: the run is listed as soon as launch_app has answered, which is also what
  // makes the second launch below fail.
  EXPECT_EQ(call_command(app_, "running_apps", Json::object()).value, Json::array({"dsh"}));
  auto again =
      call_command(app_, "launch_app", {{"tool", "dsh"}, {"server", "http://127.0.0.1:8080"}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, "dsh is already running");
  // The banner shows that the tool itself has started, so the stop below acts on a live run.
  ASSERT_TRUE(eventually([&] {
    return read_file(term_out_).find("=== dsh (simulated by qb-sim) ===") != std::string::npos;
  }));

  auto stop = call_command(app_, "stop_app", {{"tool", "dsh"}});
  ASSERT_TRUE(stop.ok);
  EXPECT_TRUE(stop.value.is_null());
  // The entry is gone when stop_app returns, while the terminal and the files in the runtime
  // folder may take longer and are waited for.
  EXPECT_EQ(call_command(app_, "running_apps", Json::object()).value, Json::array());
  // The console closes, with no event: the shell is ended and its terminal after it, or, when
  // the stop came before the console had taken the shell's report, the terminal with it.
  EXPECT_TRUE(eventually([&] { return terminal_reaped(); }));
  EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(run_ / "quillberg-desktop"); }));
  // A requested stop is silent; only a run that ends by itself reports app-run-exit, as the next
  // test shows.
  EXPECT_TRUE(events_named("app-run-exit").empty());
}

TEST_F(AppsWithSim, TrackedRunEndsByItself) {
  // Replaces the fixture's setting for this test only, so the simulated run ends without a stop.
  platform::ScopedEnv run_ms{"QBSIM_LAUNCH_RUN_MS", "50"};
  auto r = call_command(app_, "launch_app", {{"tool", "dsh"}, {"server", "http://127.0.0.1:8080"}});
  ASSERT_TRUE(r.ok) << dump_json(r.value);
  ASSERT_TRUE(eventually([&] { return !events_named("app-run-exit").empty(); }));
  EXPECT_EQ(dump_json(events_named("app-run-exit")[0].second), R"({"tool":"dsh"})");
  // No wait is needed: the run has left the list by the time its exit event can be seen.
  EXPECT_EQ(call_command(app_, "running_apps", Json::object()).value, Json::array());
  EXPECT_NE(read_file(term_out_).find("dsh ended"), std::string::npos);
}

TEST_F(AppsWithSim, RefusalTexts) {
  struct Case {
    Json args;
    std::string error;
  };
  // Each case has one thing wrong and expects the exact text, with the offending value echoed as
  // given. The last one shows that the scheme check is case-sensitive.
  const Case cases[] = {
      {{{"tool", "gpt"}, {"server", "http://x"}}, "unknown agent: gpt"},
      {{{"tool", "dsh"}, {"server", "http://x"}, {"cwd", "//nas/share"}},
       "UNC network paths aren't supported as a working directory: //nas/share"},
      {{{"tool", "dsh"}, {"server", "http://x"}, {"cwd", "/no/such/folder"}},
       "working directory does not exist: /no/such/folder"},
      {{{"tool", "dsh"}, {"server", "http://x|y"}},
       R"(server URL contains characters cmd.exe cannot pass through safely: "http://x|y")"},
      {{{"tool", "dsh"}, {"server", "HTTP://x"}}, "server URL must be http(s): HTTP://x"},
  };
  for (const auto& c : cases) {
    auto a = call_command(app_, "launch_app", c.args);
    EXPECT_FALSE(a.ok) << c.error;
    EXPECT_EQ(a.value, c.error);
  }
  // Shadows the fixture's simulator path until the test ends; the percent sign is what gets the
  // path refused.
  platform::ScopedEnv qb{"QUILLBERG_QB_BIN", "/opt/50%/qb"};
  auto a = call_command(app_, "install_app", {{"tool", "dsh"}});
  EXPECT_EQ(a.value,
            R"(qb path contains characters cmd.exe cannot pass through safely: "/opt/50%/qb")");
  // Missing arguments are the table's rejections, never a body's.
  EXPECT_FALSE(call_command(app_, "launch_app", {{"tool", "dsh"}}).ok);
  // Stopping a tool that has no run counts as success, not as an error.
  EXPECT_TRUE(call_command(app_, "stop_app", {{"tool", "claude"}}).ok);
  // Covers the whole test: no refusal above got as far as opening a terminal.
  EXPECT_TRUE(terminal_calls().empty());
}

}  // namespace
}  // namespace qb::app
