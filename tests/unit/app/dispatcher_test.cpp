/*
 * Sends commands by name with JSON text as arguments through call_command and checks whether a
 * command was found, whether it succeeded and what it answered. The fixture gives each test an
 * empty directory tree, points the home, config, data and models variables into it, and manages a
 * DocumentState backed by a secret store in memory. Commands that read or write documents
 * therefore work on that tree and not on the user's files. Error texts are compared whole, so a
 * change of wording in the argument readers shows up here.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>

#include "command_call.hpp"
#include "config/documents.hpp"
#include "desktop/testing.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

using testing::call_command;

// The members depend on their order: root_ comes first because the variables after it are built
// from it, and host_ comes before app_, which is made from it. They are destroyed in reverse, so
// app_ goes before the host.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by process id, so a tree left by an earlier process with the same id
    // is cleared before use.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    app_.core()->states.manage(
        std::make_shared<config::DocumentState>(std::make_shared<platform::MemorySecretStore>()));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("qb-dispatch-" + std::to_string(getpid()));
  platform::ScopedEnv home_{"HOME", root_.string()};
  platform::ScopedEnv cfg_{"XDG_CONFIG_HOME", (root_ / "cfg").string()};
  platform::ScopedEnv data_{"XDG_DATA_HOME", (root_ / "data").string()};
  platform::ScopedEnv models_{"QUILLBERG_MODELS_DIR", (root_ / "models").string()};
  desktop::FakeHost host_;
  desktop::AppHandle app_ = desktop::make_test_app(host_);
};

TEST_F(Dispatch, NamesMatchExactly) {
  // Each entry is one small step from a real name: a missing letter, another case, a trailing
  // space, nothing at all. None may be found, so lookup neither folds case nor trims. Not being
  // handled is the expected outcome, hence require_handled is off.
  for (const char* name : {"scan_model", "Scan_models", "SYSTEM_INFO", "system_info ", ""}) {
    EXPECT_FALSE(call_command(app_, name, "{}", {.require_handled = false}).handled) << name;
  }
  EXPECT_TRUE(call_command(app_, "system_info", "{}").handled);
}

TEST_F(Dispatch, SystemInfoTextAndKeyOrder) {
  auto a = call_command(app_, "system_info", R"({"ignored":1})");
  ASSERT_TRUE(a.ok);
  // Comparing the dumped text and not the parsed value makes the order of the keys part of the
  // check.
  EXPECT_EQ(dump_json(a.value), R"({"app_version":"0.2.0-beta.18","api_port":1919})");
}

TEST_F(Dispatch, ArgumentErrorsRejectBeforeTheBodyRuns) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  } cases[] = {
      {"read_dir", "{}",
       "invalid args `path` for command `read_dir`: command read_dir missing required key path"},
      {"read_dir", R"({"path":null})",
       "invalid args `path` for command `read_dir`: invalid type: null, expected a string"},
      {"save_text_file", R"({"path":"/tmp/x"})",
       "invalid args `contents` for command `save_text_file`: command save_text_file missing "
       "required key contents"},
      {"session_write", R"({"json":"{}"})",
       "invalid args `name` for command `session_write`: command session_write missing required "
       "key name"},
      {"set_tray_labels", R"({"labels":5})",
       "invalid args `labels` for command `set_tray_labels`: invalid type: integer `5`, expected "
       "struct TrayLabels"},
      // The wire notes a repeated key; the reader of the record rejects it.
      {"set_tray_labels",
       R"({"labels":{"show":"a","show":"b","stopDaemon":"c","quit":"d","forceQuit":"e"}})",
       "invalid args `labels` for command `set_tray_labels`: duplicate field `show`"},
  };
  // An unhandled command ends the test at once, since its answer would say nothing about argument
  // errors. The other two checks let the remaining cases run.
  for (const auto& c : cases) {
    auto a = call_command(app_, c.cmd, c.args);
    ASSERT_TRUE(a.handled) << c.cmd;
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.value, c.error) << c.cmd;
  }
}

TEST_F(Dispatch, ExtraKeysAreIgnoredAndOptionalNullIsAbsent) {
  auto w = call_command(app_, "session_write", R"({"name":"s1","json":"{\"a\":1}","extra":[1,2]})");
  ASSERT_TRUE(w.ok) << w.value;
  auto r = call_command(app_, "session_read", R"({"name":"s1","other":null})");
  ASSERT_TRUE(r.ok);
  // The document comes back as the string that was written, not as a parsed object.
  EXPECT_EQ(r.value, "{\"a\":1}");
}

TEST_F(Dispatch, ModelsDirFreeBytesIsZeroWithoutAnExistingAncestor) {
  // Replaces the absolute path set by the fixture. The climb from relative/models finds no
  // existing directory, and the command answers 0 and does not reject.
  platform::ScopedEnv rel("QUILLBERG_MODELS_DIR", "relative/models");
  auto a = call_command(app_, "models_dir_free_bytes", "{}");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, 0);
}

TEST_F(Dispatch, ModelsDirPathAnswersItsSourceOnlyWhenAsked) {
  auto bare = call_command(app_, "models_dir_path", "{}");
  ASSERT_TRUE(bare.ok);
  // Without withSource the answer is a bare string; with it, an object holding path and source.
  EXPECT_EQ(bare.value, (root_ / "models").string());
  auto with = call_command(app_, "models_dir_path", R"({"withSource":true})");
  ASSERT_TRUE(with.ok);
  EXPECT_EQ(dump_json(with.value),
            R"({"path":")" + (root_ / "models").string() + R"(","source":"env"})");
  // With the first variable gone the second one supplies the path, and the source changes from env
  // to default.
  platform::ScopedEnv unset("QUILLBERG_MODELS_DIR", std::nullopt);
  platform::ScopedEnv fallback("QUILLBERG_DEFAULT_MODELS_DIR", (root_ / "demo").string());
  auto demo = call_command(app_, "models_dir_path", R"({"withSource":true})");
  ASSERT_TRUE(demo.ok);
  EXPECT_EQ(demo.value["source"], "default");
  EXPECT_EQ(demo.value["path"], (root_ / "demo").string());
}

TEST_F(Dispatch, TrayLabelsWithoutATray) {
  // All four labels are present, so the arguments are accepted and the rejection comes from the
  // command itself, as the test application has no tray.
  auto a = call_command(app_, "set_tray_labels",
                        R"({"labels":{"show":"a","stopDaemon":"b","quit":"c","forceQuit":"d"}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "tray icon not found");
}

TEST_F(Dispatch, EveryCommandHasAUniqueName) {
  auto names = command_names();
  EXPECT_FALSE(names.empty());
  // The set compares the characters of the views, not their addresses, so two entries with equal
  // text shrink it below the size of names.
  std::set<std::string_view> seen(names.begin(), names.end());
  EXPECT_EQ(seen.size(), names.size());
}

}  // namespace
}  // namespace qb::app
