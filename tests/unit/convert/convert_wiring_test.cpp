// convert_model and convert_cancel as the application's command table wires them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/states.hpp"
#include "command_call.hpp"
#include "desktop/testing.hpp"
#include "engine/engine_state.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

using testing::call_command;

class ConvertWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "models" / "done");
    // The weight file makes "done" an already converted model, so its command answers without a
    // job or a daemon.
    std::ofstream(root_ / "models" / "done" / "quillberg_weight.json") << "{}";
    // Both states must be registered before a command is called, because the conversion commands
    // work on the engine state and the job table kept there.
    app_.core()->states.manage(engine::new_engine_state_with(
        daemon::new_daemon_client("http://127.0.0.1:1", std::nullopt)));
    app_.core()->states.manage(std::make_shared<ConvertState>());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Declared before the environment overlays, which build their values from it. The overlays in
  // turn come before app_, so the application is made with the test's folders already in place.
  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("qb-convert-wiring-" + std::to_string(getpid()));
  platform::ScopedEnv cfg_{"XDG_CONFIG_HOME", (root_ / "cfg").string()};
  platform::ScopedEnv models_{"QUILLBERG_MODELS_DIR", (root_ / "models").string()};
  desktop::FakeHost host_;
  desktop::AppHandle app_ = desktop::make_test_app(host_);
};

TEST_F(ConvertWiring, CommandsAnswerNullOrTheErrorText) {
  // The same bad id "../x" is an error for convert_model but a plain null for convert_cancel,
  // where there is simply nothing to stop.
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
    auto a = call_command(app_, c.cmd, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args << " " << dump_json(a.value);
    // A successful answer must match exactly as JSON text. An error must be a JSON string and is
    // compared only by its beginning.
    if (c.ok)
      EXPECT_EQ(dump_json(a.value), c.answer) << c.cmd;
    else
      EXPECT_TRUE(a.value.is_string() && a.value.get<std::string>().starts_with(c.answer))
          << c.cmd << " " << dump_json(a.value);
  }
}

}  // namespace
}  // namespace qb::app
