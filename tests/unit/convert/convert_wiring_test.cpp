// convert_model and convert_cancel as the application's command table wires them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "app/dispatcher.hpp"
#include "app/states.hpp"
#include "desktop/bridge.hpp"
#include "desktop/testing.hpp"
#include "engine/engine_state.hpp"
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

class ConvertWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "models" / "done");
    std::ofstream(root_ / "models" / "done" / "quillberg_weight.json") << "{}";
    app_.core()->states.manage(engine::new_engine_state_with(
        daemon::new_daemon_client("http://127.0.0.1:1", std::nullopt)));
    app_.core()->states.manage(std::make_shared<ConvertState>());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("qb-convert-wiring-" + std::to_string(getpid()));
  platform::ScopedEnv cfg_{"XDG_CONFIG_HOME", (root_ / "cfg").string()};
  platform::ScopedEnv models_{"QUILLBERG_MODELS_DIR", (root_ / "models").string()};
  desktop::FakeHost host_;
  desktop::AppHandle app_ = desktop::make_test_app(host_);
};

TEST_F(ConvertWiring, CommandsAnswerNullOrTheErrorText) {
  struct Case {
    const char* cmd;
    const char* args;
    bool ok;
    std::string answer;  // the JSON, or the start of the error text
  } cases[] = {
      {"convert_model", R"({"id":"done"})", true, "null"},
      {"convert_model", R"({"id":"absent"})", false, "model not found"},
      {"convert_model", R"({"id":"../x"})", false, ""},
      {"convert_model", "{}", false, "invalid args `id` for command `convert_model`"},
      {"convert_cancel", R"({"id":"absent"})", true, "null"},
      {"convert_cancel", R"({"id":"../x"})", true, "null"},
  };
  for (const auto& c : cases) {
    auto [ok, v] = call(app_, c.cmd, c.args);
    EXPECT_EQ(ok, c.ok) << c.cmd << " " << c.args << " " << dump_json(v);
    if (c.ok)
      EXPECT_EQ(dump_json(v), c.answer) << c.cmd;
    else
      EXPECT_TRUE(v.is_string() && v.get<std::string>().starts_with(c.answer))
          << c.cmd << " " << dump_json(v);
  }
}

}  // namespace
}  // namespace qb::app
