// The engine install commands through the dispatcher, their events through the app's path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "answering_proxy.hpp"
#include "command_call.hpp"
#include "desktop/testing.hpp"
#include "engine_install/installer.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

// Runs a command without arguments and waits up to 30 seconds for its answer. It returns the
// success flag and the value as a pair, so tests can unpack it.
std::pair<bool, Json> call(const desktop::AppHandle& app, const std::string& cmd) {
  auto a = testing::call_command(app, cmd, "{}", {.wait = std::chrono::seconds(30)});
  return {a.ok, a.value};
}

// Points the release, API and daemon addresses at a dead port and the data and config directories
// into a tree of its own, so the result does not depend on the machine's network or an installed
// engine.
struct InstallCommands : ::testing::Test {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qb-install-cmds-" + std::to_string(::getpid()));
  platform::ScopedEnv data{"XDG_DATA_HOME", (root / "data").string()};
  platform::ScopedEnv cfg{"XDG_CONFIG_HOME", (root / "cfg").string()};
  // Nothing answers on port 9 of loopback: no release, no daemon.
  platform::ScopedEnv release{"QUILLBERG_ENGINE_RELEASE_BASE", "http://127.0.0.1:9/rel"};
  platform::ScopedEnv api{"QUILLBERG_ENGINE_API_BASE", "http://127.0.0.1:9"};
  platform::ScopedEnv daemon{"QUILLBERG_DAEMON_URL", "http://127.0.0.1:9"};
  platform::ScopedEnv wheel{"QUILLBERG_WHEEL", std::nullopt};
  qb::testing::StoredProxy proxy;
  desktop::FakeHost host;
  desktop::AppHandle app = desktop::make_test_app(host);
  // Declared last because its initializer uses both app and proxy, which must already be built. It
  // registers the install state and the Network with the application and keeps the install state,
  // so a test can watch the same object the commands use.
  std::shared_ptr<engine_install::InstallState> install = [this] {
    auto s = std::make_shared<engine_install::InstallState>();
    app.core()->states.manage(s);
    app.core()->states.manage(std::make_shared<net::Network>(proxy.sources()));
    return s;
  }();
  void TearDown() override { std::filesystem::remove_all(root); }
};

}  // namespace

TEST_F(InstallCommands, InstallWithoutTheScriptReportsOnceThroughTheAppEvents) {
  auto [ok, value] = call(app, "engine_install");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  // The command's null answer does not carry the outcome, so the test polls until the install has
  // ended, for at most 2000 rounds of 5 ms, about 10 seconds. The events are read only after that.
  for (int i = 0; i < 2000 && engine_install::engine_install_running(*install); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string m = "engine installer (engine/install.sh) was not found in the app resources";
  auto events = host.events();
  // Stops the test on any other count, since the checks below index both entries. The log line
  // must come before the done event, and both carry the same message.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "engine-install-log");
  EXPECT_EQ(events[0].second, m);
  EXPECT_EQ(events[1].first, "engine-install-done");
  EXPECT_EQ(dump_json(events[1].second), R"({"success":false,"message":")" + m + "\"}");

  std::tie(ok, value) = call(app, "engine_install_cancel");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  EXPECT_EQ(host.events().size(), 2u);  // nothing was running: nothing logged
}

TEST_F(InstallCommands, UpdateStatusNeverRejects) {
  auto [ok, value] = call(app, "engine_update_status");
  ASSERT_TRUE(ok) << value;
  // An unreachable release server is reported as known being false, with empty lists, inside a
  // successful answer.
  EXPECT_EQ(dump_json(value),
            R"({"known":false,"update_available":false,"installed":[],"latest":[]})");
}

// The wheel resolution behind the status asks through the application's Network. 127.0.0.2
// is no loopback name, so a proxy is asked for it.
TEST_F(InstallCommands, UpdateStatusAsksThroughTheApplicationsNetwork) {
  qb::testing::AnsweringProxy server(R"({"schema":1})");
  const std::string origin = "http://127.0.0.2:" + std::to_string(qb::testing::free_port());
  platform::ScopedEnv base{"QUILLBERG_ENGINE_RELEASE_BASE", origin + "/rel"};
  // The Network was built from proxy.sources() before this setting was made, so the test also
  // needs it to pick up a proxy stored later.
  proxy.set({"custom", server.url(), {}, {}});
  auto [ok, value] = call(app, "engine_update_status");
  ASSERT_TRUE(ok) << value;
  auto lines = server.request_lines();
  ASSERT_FALSE(lines.empty());
  // The full address in the request line is the form used towards a proxy. A direct request would
  // name only the path, starting at /rel.
  EXPECT_EQ(lines.front(), "GET " + origin + "/rel/engine-linux_x86_64.json HTTP/1.1");
}

}  // namespace qb::app
