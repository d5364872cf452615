// The model library's entries of the command table: ways, argument reading, bodies.
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include "desktop/testing.hpp"
#include "fixtures.hpp"
#include "models/scan_cache.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

using qb::testing::TempDir;
using qb::testing::write_text;

// Looks a command up by its exact name in the table. An unknown name throws, so a misspelt command
// ends the test with a message instead of handing back a reference to nothing.
const CommandSpec& spec(std::string_view name) {
  for (const auto& c : models_commands()) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no command " + std::string(name));
}

// Prepares and runs a command as the dispatcher would.
Reply call(std::string_view name, Json args) {
  // Reading the arguments and running the body are separate steps: prepare turns the payload into
  // a task, and a bad argument stops here, before an application exists. The "rejected: " prefix
  // lets a test tell such an error from one the body returned.
  desktop::Payload payload = std::move(args);
  Args a(name, payload);
  auto task = spec(name).prepare(a);
  if (!task) return std::unexpected("rejected: " + task.error());
  // delete_model reaches the engine's warm-ups through the application; scan_models keeps
  // what it read in the application's scan cache.
  desktop::FakeHost host;
  // A new application and scan cache for each call, so one call can affect the next through the
  // disk and the environment, not through the cache.
  auto app = desktop::make_test_app(host);
  app.core()->states.manage(std::make_shared<models::ScanCache>());
  return (*task)(app);
}

// The vectors are compared whole, so adding, dropping or reordering a command fails here too.
TEST(ModelsCommands, TableIsAllAsync) {
  std::vector<std::string> names;
  for (const auto& c : models_commands()) {
    names.emplace_back(c.name);
    EXPECT_EQ(c.way, Way::Async) << c.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"scan_models", "import_model", "delete_model",
                                             "open_path", "models_dir_path", "catalog_override"}));
}

// Covers a missing key, an explicit null and a wrong type, each with its own wording. Keys are
// case-sensitive: {"ID":"x"} counts as having no id. The name of import_model may be left out, but
// a number in it is still refused.
TEST(ModelsCommands, ArgumentRejections) {
  struct Row {
    const char* command;
    const char* args;
    const char* error;
  };
  const Row rows[] = {
      {"import_model", "{}",
       "rejected: invalid args `sourceDir` for command `import_model`: command import_model "
       "missing required key sourceDir"},
      {"import_model", R"({"sourceDir":null})",
       "rejected: invalid args `sourceDir` for command `import_model`: invalid type: null, "
       "expected a string"},
      {"import_model", R"({"sourceDir":"/x","name":5})",
       "rejected: invalid args `name` for command `import_model`: invalid type: integer `5`, "
       "expected a string"},
      {"delete_model", R"({"ID":"x"})",
       "rejected: invalid args `id` for command `delete_model`: command delete_model missing "
       "required key id"},
      {"delete_model", R"({"id":["x"]})",
       "rejected: invalid args `id` for command `delete_model`: invalid type: sequence, expected "
       "a string"},
      {"open_path", "{}",
       "rejected: invalid args `path` for command `open_path`: command open_path missing required "
       "key path"},
  };
  for (const auto& r : rows) {
    auto got = call(r.command, Json::parse(r.args));
    ASSERT_FALSE(got) << r.command << " " << r.args;
    EXPECT_EQ(got.error(), r.error);
  }
}

TEST(ModelsCommands, BodiesUseTheModelsDirectory) {
  TempDir home, outside;
  auto models = home / "models";
  // Must be set before the first call, since the commands find their directory through it. The
  // directory does not exist yet, and scanning it gives an empty array, not an error.
  platform::ScopedEnv env("QUILLBERG_MODELS_DIR", models.string());

  EXPECT_EQ(call("models_dir_path", Json::object()).value(), Json(models.string()));
  EXPECT_EQ(call("scan_models", Json::object()).value(), Json::array());
  EXPECT_EQ(call("catalog_override", Json::object()).value(), Json(nullptr));

  write_text(outside / "m" / "x.Q4_0.gguf", "gguf");
  // A null name and stray keys are fine.
  auto id = call("import_model",
                 Json{{"sourceDir", (outside / "m").string()}, {"name", nullptr}, {"force", 1}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, Json("m"));
  auto list = call("scan_models", Json::object()).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "m");
  EXPECT_EQ(list[0]["imported"], true);
  EXPECT_EQ(list[0]["quant"], "Q4_0");

  // A well-formed path passes the argument step, so this error comes from the body and has no
  // "rejected: " prefix.
  auto bad = call("open_path", Json{{"path", (home / "missing").string()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path does not exist: " + (home / "missing").string());

  EXPECT_EQ(call("delete_model", Json{{"id", "m"}}).value(), Json(nullptr));
  EXPECT_EQ(call("delete_model", Json{{"id", "m"}}).error(), "model not found");
  // The override comes back as a JSON string holding the file's text: Json("[]") is two
  // characters, not an empty array.
  write_text(models / "models.json", "[]");
  EXPECT_EQ(call("catalog_override", Json::object()).value(), Json("[]"));
}

}  // namespace
}  // namespace qb::app
