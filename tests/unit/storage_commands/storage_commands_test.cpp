/*
 * Runs the storage commands through their table as a dispatcher would, against a temporary home,
 * an in-memory secret store and a fake host. A call looks the command up, lets it read its
 * arguments from the payload, and runs the resulting task on the app; a failure at any stage comes
 * back as the error of the reply. The fixture registers the shared state before each test, and
 * tests look at the same store and hooks from outside. The checks cover argument errors, settings,
 * usage and session documents, and file, folder and disk queries.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "../config/temp_home.hpp"
#include "app/commands.hpp"
#include "app/settings_saved.hpp"
#include "config/config_dir.hpp"
#include "config/documents.hpp"
#include "desktop/testing.hpp"
#include "fs/paths.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : storage_commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Member order matters: app_ is built from host_, so host_ must come before it, and the temporary
// home is set up before the rest. The store and the save hooks are shared pointers, so that a test
// can change them while the app holds the same objects.
class StorageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.core()->states.manage(saved_);
    app_.core()->states.manage(std::make_shared<config::DocumentState>(store_));
  }

  // Prepares and runs a command as the dispatcher would; a rejection is the error.
  Reply call(std::string_view name, desktop::Payload payload) {
    const CommandSpec* c = find_command(name);
    if (c == nullptr) return std::unexpected("no command " + std::string(name));
    Args args(name, payload);
    // Preparing reads the arguments and gives back a task without running it. A bad argument
    // therefore ends the call here, before the command has touched a file.
    auto task = c->prepare(args);
    if (!task) return std::unexpected(task.error());
    return (*task)(app_);
  }
  // The default is an empty object, which suits commands without arguments. The text must be valid
  // JSON, since it is parsed before the call is made.
  Reply call(std::string_view name, const char* json_args = "{}") {
    return call(name, desktop::Payload(Json::parse(json_args)));
  }

  testing::TempHome tmp_;
  std::shared_ptr<platform::MemorySecretStore> store_ =
      std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<SettingsSaved> saved_ = std::make_shared<SettingsSaved>();
  desktop::FakeHost host_;
  desktop::AppHandle app_ = desktop::make_test_app(host_);
};

TEST_F(StorageCommands, TableWays) {
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {
      {"models_dir_free_bytes", Way::Inline},
      {"load_settings", Way::Async},
      {"save_settings", Way::Async},
      {"load_usage", Way::Async},
      {"save_usage", Way::Async},
      {"session_read", Way::Async},
      {"session_write", Way::Async},
      {"session_delete", Way::Async},
      {"unreadable_documents", Way::Async},
      {"read_dir", Way::Async},
      {"save_text_file", Way::Sync},
      {"path_disk_space", Way::Sync},
      {"qb_present", Way::Sync},
  };
  // The equal count and the lookup of each name belong together: the lookup finds a missing
  // command, and the count shows one that was added without a row here.
  EXPECT_EQ(storage_commands().size(), std::size(cases));
  for (const auto& c : cases) {
    const CommandSpec* spec = find_command(c.name);
    ASSERT_NE(spec, nullptr) << c.name;
    EXPECT_EQ(spec->way, c.way) << c.name;
  }
}

TEST_F(StorageCommands, ArgumentRejections) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Messages are compared whole, including the command and the argument. A null value is reported
  // as a wrong type, not as a missing key, and a value of another kind is named by that kind.
  const Case cases[] = {
      {"read_dir", "{}",
       "invalid args `path` for command `read_dir`: command read_dir missing required key path"},
      {"read_dir", R"({"path":null})",
       "invalid args `path` for command `read_dir`: invalid type: null, expected a string"},
      {"save_settings", R"({"json":{"a":1}})",
       "invalid args `json` for command `save_settings`: invalid type: map, expected a string"},
      {"save_usage", R"({"json":5})",
       "invalid args `json` for command `save_usage`: invalid type: integer `5`, expected a "
       "string"},
      {"session_read", "{}",
       "invalid args `name` for command `session_read`: command session_read missing required "
       "key name"},
      // Arguments are read in table order: name before json, path before contents.
      {"session_write", "{}",
       "invalid args `name` for command `session_write`: command session_write missing required "
       "key name"},
      {"session_write", R"({"name":"x"})",
       "invalid args `json` for command `session_write`: command session_write missing required "
       "key json"},
      {"session_delete", R"({"name":["x"]})",
       "invalid args `name` for command `session_delete`: invalid type: sequence, expected a "
       "string"},
      {"save_text_file", R"({"contents":"x"})",
       "invalid args `path` for command `save_text_file`: command save_text_file missing "
       "required key path"},
      {"save_text_file", R"({"path":"/tmp/x"})",
       "invalid args `contents` for command `save_text_file`: command save_text_file missing "
       "required key contents"},
      {"path_disk_space", R"({"path":true})",
       "invalid args `path` for command `path_disk_space`: invalid type: boolean `true`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_FALSE(r) << c.name << " " << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.config()));  // no body ran
}

TEST_F(StorageCommands, BytesPayloadFailsArgumentsButNotArgumentlessCommands) {
  // A bytes payload has no keys, so a command fails as soon as it looks for its first argument.
  // Commands without arguments never look and run as usual.
  desktop::Payload bytes = desktop::Bytes{{1, 2, 3}};
  auto r = call("save_usage", bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `json` for command `save_usage`: command save_usage expected a value "
            "for key json but the IPC call used a bytes payload");
  EXPECT_EQ(call("load_usage", bytes).value(), Json(nullptr));
  EXPECT_TRUE(call("qb_present", bytes).value().is_boolean());
}

TEST_F(StorageCommands, DocumentsThroughTheCommands) {
  EXPECT_EQ(call("load_settings").value(), Json(nullptr));
  // The json argument is a string holding the document's text, hence the escaped quotes. The token
  // in it must arrive in the secret store, and load_settings must give it back within the text,
  // indented by two spaces and with the keys in their order.
  EXPECT_EQ(call("save_settings", R"({"json":"{\"version\":2,\"hf_token\":\"t\"}"})").value(),
            Json(nullptr));
  EXPECT_EQ(store_->entries()["hf_token"], "t");
  EXPECT_EQ(call("load_settings").value(), Json("{\n  \"version\": 2,\n  \"hf_token\": \"t\"\n}"));

  EXPECT_EQ(call("save_usage", R"({"json":"{}"})").value(), Json(nullptr));
  EXPECT_EQ(call("load_usage").value(), Json("{}"));

  EXPECT_EQ(call("session_write", R"({"name":"index","json":"[]"})").value(), Json(nullptr));
  EXPECT_EQ(call("session_read", R"({"name":"index"})").value(), Json("[]"));
  EXPECT_EQ(call("session_delete", R"({"name":"index"})").value(), Json(nullptr));
  // A deleted session reads as null, just like a document that was never written, and not as an
  // error.
  EXPECT_EQ(call("session_read", R"({"name":"index"})").value(), Json(nullptr));
  // This argument is a proper string, so it passes the preparation; the command itself refuses a
  // name that would lead out of its folder.
  EXPECT_EQ(call("session_read", R"({"name":"../x"})").error(), "invalid session name: \"../x\"");
}

// The application's hooks run in the order added after each successful save, never after a
// refused document, a keyring failure or a failed write.
TEST_F(StorageCommands, SavedSettingsHooksRunAfterEachSuccessfulSave) {
  std::vector<int> ran;
  saved_->add([&] { ran.push_back(1); });
  saved_->add([&] { ran.push_back(2); });
  // The document is put in as a JSON string value, so the rows below need no second level of
  // escaping.
  auto save = [&](const char* doc) {
    Json args = Json::object();
    args["json"] = doc;
    return call("save_settings", desktop::Payload(std::move(args)));
  };
  ASSERT_TRUE(save("{}"));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // An array is valid JSON but not a settings document, so the save is refused and neither hook
  // runs.
  EXPECT_TRUE(save("[]").error().text.starts_with("invalid settings document"));
  ASSERT_TRUE(save(R"({"a":1})"));
  // Two hooks after two good saves make four entries; the count must stay at 4 through the
  // failures that follow.
  EXPECT_EQ(ran.size(), 4u);
  store_->fail_set(true);
  // The token is what brings the secret store into this save, so that its failure can make the
  // save fail.
  EXPECT_FALSE(save(R"({"hf_token":"x"})"));
  store_->fail_set(false);
  EXPECT_EQ(ran.size(), 4u);
  std::filesystem::remove(config::settings_path());
  testing::write_file(config::settings_path() / "x", "");  // now a folder: the rename fails
  EXPECT_FALSE(save("{}"));
  EXPECT_EQ(ran.size(), 4u);
}

TEST_F(StorageCommands, UnreadableDocumentsAreToldOnceWithTheirCopy) {
  (void)call("unreadable_documents");
  // The call above empties the list of what may already be recorded, so the size check below
  // counts this document alone. The text is cut off in the middle of an object, which makes it
  // unreadable as JSON.
  testing::write_file(config::usage_path(), "{\"version\":2,");
  // The broken text is still handed over unchanged; the notice and the copy come on top of that.
  EXPECT_EQ(call("load_usage").value(), Json("{\"version\":2,"));
  auto told = call("unreadable_documents").value();
  ASSERT_EQ(told.size(), 1u) << told.dump();
  EXPECT_EQ(told[0]["kind"], "usage");
  EXPECT_EQ(told[0]["file"], config::usage_path().string());
  const std::string copy = told[0]["copy"].get<std::string>();
  EXPECT_TRUE(copy.starts_with(config::usage_path().string() + ".unreadable-")) << copy;
  EXPECT_EQ(testing::read_file(copy), "{\"version\":2,");
  // Reading the list clears it, so a second call returns an empty array.
  EXPECT_EQ(call("unreadable_documents").value(), Json::array());
}

TEST_F(StorageCommands, PathsThroughTheCommands) {
  std::filesystem::create_directories(tmp_.root() / "pick" / "sub");
  auto listing =
      call("read_dir", desktop::Payload(Json{{"path", (tmp_.root() / "pick").string()}}));
  ASSERT_TRUE(listing) << listing.error();
  // The reply names the resolved folder, so the expected path is resolved as well; the temporary
  // folder may lie behind a symbolic link.
  auto canonical = std::filesystem::canonical(tmp_.root() / "pick");
  // Comparing the dumped text also checks the order of the keys, which comparing values need not
  // do.
  EXPECT_EQ(listing->dump(), Json({{"path", canonical.string()},
                                   {"parent", canonical.parent_path().string()},
                                   {"dirs", {"sub"}}})
                                 .dump());
  auto root = call("read_dir", R"({"path":"/"})").value();
  // The root folder has no parent to go up to, and the reply says so with null instead of
  // repeating "/".
  EXPECT_TRUE(root["parent"].is_null());

  auto out = tmp_.root() / "chat.md";
  EXPECT_EQ(
      call("save_text_file", desktop::Payload(Json{{"path", out.string()}, {"contents", "# hi"}}))
          .value(),
      Json(nullptr));
  EXPECT_EQ(testing::read_file(out), "# hi");

  // Measured in the build folder, which is on a local disk; the temporary folder may be a RAM
  // disk, which has no figures.
  auto space = call("path_disk_space",
                    desktop::Payload(Json{{"path", std::filesystem::current_path().string()}}))
                   .value();
  ASSERT_TRUE(space.is_object());
  EXPECT_EQ(space.begin().key(), "free");
  EXPECT_GT(space["total"].get<std::uint64_t>(), 0u);
  // An empty path is answered with zeros and not with an error.
  EXPECT_EQ(call("path_disk_space", R"({"path":""})").value().dump(), R"({"free":0,"total":0})");

  platform::ScopedEnv models("QUILLBERG_MODELS_DIR", (tmp_.root() / "models-yet-to-be").string());
  auto free = call("models_dir_free_bytes").value();
  // A folder that has yet to be created still gets a number as its answer, not a failure.
  EXPECT_TRUE(free.is_number_unsigned());
  // This value replaces the one above for the rest of the test. The two objects are destroyed in
  // reverse order, so the earlier value is put back before the original.
  platform::ScopedEnv rel("QUILLBERG_MODELS_DIR", "no/such/relative/dir");
  EXPECT_EQ(call("models_dir_free_bytes").value(), Json(0u));
}

TEST_F(StorageCommands, QbPresent) {
  platform::ScopedEnv bin("QUILLBERG_QB_BIN", (tmp_.root() / "qb").string());
  EXPECT_EQ(call("qb_present").value(), Json(false));
  // An empty file is enough to count as present; its content is not looked at.
  testing::write_file(tmp_.root() / "qb", "");
  EXPECT_EQ(call("qb_present").value(), Json(true));
}

// A write that fails part way (here: a file-size limit) is answered as a failure that names
// the path as passed: the export writes the chosen file in place, so the user must learn that
// it is incomplete. No temporary sibling is made. A link is written through, not replaced.
TEST_F(StorageCommands, SaveTextFileFailurePartWayIsReported) {
  auto out = tmp_.root() / "notes.md";
  testing::write_file(out, "old");
  // The size limit holds for a whole process, so it is set in a child and the test process keeps
  // its own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ would kill the process at the limit. Ignored, it lets the write fail with
    // an error that the function can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is 8 bytes and the text is longer, so the start of it fits and the rest is
    // refused.
    rlimit lim{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = fs::write_text_file(out.string(), "a much longer text than eight bytes");
    // The exit code carries the result: 0 if the write claimed success, 1 for the exact message
    // expected, 2 for another one. _exit skips destructors, so the child cannot remove the
    // temporary home that the parent still uses.
    if (r) ::_exit(0);
    ::_exit(r.error() == "failed to write " + out.string() + ": File too large" ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the write should have failed, naming the path";
  // The child has failed by now, so a temporary file it had made beside the target would still be
  // lying here.
  for (const auto& e : std::filesystem::directory_iterator(tmp_.root())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }

  auto link = tmp_.root() / "link.md";
  std::filesystem::create_symlink(out, link);
  ASSERT_TRUE(
      call("save_text_file", desktop::Payload(Json{{"path", link.string()}, {"contents", "new"}})));
  // Both checks are needed: replacing the link by a file would fail the first, and leaving the
  // target alone would fail the second.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::read_file(out), "new");
}

}  // namespace
}  // namespace qb::app
