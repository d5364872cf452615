// The engine commands and tray actions as the application wires them.
#include "app/engine_wiring.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.hpp"
#include "desktop/bridge.hpp"
#include "desktop/testing.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::pair<bool, Json> call(const desktop::AppHandle& app, const std::string& cmd,
                           const std::string& args) {
  std::string wire = R"({"v":1,"key":")" + kKey + R"(","load":"L","id":1,"cmd":")" + cmd +
                     R"(","args":)" + args + "}";
  auto m = desktop::decode_call(wire, kKey);
  EXPECT_TRUE(m) << wire;
  if (!m) return {};
  auto done = std::make_shared<std::promise<std::pair<bool, Json>>>();
  desktop::CommandMessage msg;
  msg.name = m->cmd;
  msg.payload = m->payload;
  msg.duplicate_key = m->duplicate_key;
  msg.responder = desktop::Responder([done](bool ok, Json v) { done->set_value({ok, v}); });
  EXPECT_TRUE(dispatch_command(msg, app)) << cmd;
  auto fut = done->get_future();
  if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << cmd << " was not answered";
    return {};
  }
  return fut.get();
}

class EngineWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.core()->states.manage(engine::new_engine_state_with(
        daemon::new_daemon_client("http://127.0.0.1:1", std::nullopt)));
  }
  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("qb-engine-wiring-" + std::to_string(getpid()));
  platform::ScopedEnv cfg_{"XDG_CONFIG_HOME", (root_ / "cfg").string()};
  desktop::FakeHost host_;
  desktop::AppHandle app_ = desktop::make_test_app(host_);
};

TEST_F(EngineWiring, CommandsAnswerForADaemonThatIsDown) {
  struct Case {
    const char* cmd;
    const char* args;
    bool ok;
    std::string answer;  // the JSON, or the start of the error text
  } cases[] = {
      {"engine_backend", "{}", true,
       R"({"kind":"daemon","daemonUrl":"http://127.0.0.1:1","os":"linux"})"},
      {"engine_status", "{}", true,
       R"({"running":false,"pid":null,"modelPath":null,"uptimeS":null})"},
      {"engine_version", "{}", true, "null"},
      {"engine_gpu_arg_supported", R"({"force":null})", true, "null"},
      {"warmup_is_warmed", R"({"id":"m"})", true, "false"},
      {"warmup_mark", R"({"id":"m"})", true, "null"},
      {"accounting_pending", "{}", false, "daemon-unreachable: http://127.0.0.1:1 ("},
      {"engine_stop", R"({"force":true})", false, "daemon-unreachable: http://127.0.0.1:1 ("},
      {"engine_start", R"({"modelPath":"/m","port":70000,"extraArgs":[]})", false,
       "invalid args `port` for command `engine_start`: invalid value: integer `70000`"},
      {"accounting_ack", "{}", false,
       "invalid args `receiptId` for command `accounting_ack`: command accounting_ack missing "
       "required key receiptId"},
  };
  for (const auto& c : cases) {
    auto [ok, v] = call(app_, c.cmd, c.args);
    EXPECT_EQ(ok, c.ok) << c.cmd << " " << dump_json(v);
    if (c.ok)
      EXPECT_EQ(dump_json(v), c.answer) << c.cmd;
    else
      EXPECT_TRUE(v.is_string() && v.get<std::string>().starts_with(c.answer))
          << c.cmd << " " << dump_json(v);
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "cfg" / "quillberg" / "warmup.json"));
}

TEST_F(EngineWiring, TrayQuitWithoutAnAppStartedDaemonExitsAtOnce) {
  auto actions = engine_tray_actions(true);
  ASSERT_TRUE(actions.quit);
  actions.quit(app_);  // this process never launched a daemon
  EXPECT_EQ(host_.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(host_.events().empty());
}

}  // namespace
}  // namespace qb::app
