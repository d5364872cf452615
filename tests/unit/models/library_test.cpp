/*
 * Runs the model library's folder operations on real temporary directories: import, delete,
 * catalog override and opening a path. An import puts a symbolic link to the source into the
 * models directory, so the tests look both at the entry there and at the source behind it. Errors
 * are compared as full texts wherever they do not depend on the system. The warm-up canceller and
 * the opener are passed in as callbacks, which lets the tests record when they are called and make
 * them fail.
 */
#include "models/library.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "fixtures.hpp"
#include "models/scan.hpp"

namespace qb::models {
namespace {

using qb::testing::symlink_to;
using qb::testing::TempDir;
using qb::testing::write_safetensors;
using qb::testing::write_text;
namespace stdfs = std::filesystem;

// Enough for a folder to count as loadable once a safetensors file lies beside it.
const char* kConfig = R"({"num_hidden_layers":1})";
// The error for a source that passes the first look at its file names but cannot be described as a
// model afterwards.
const char* kNotLoadable =
    "directory is not a loadable checkpoint (need config.json + safetensors, an QBW index, or a "
    ".gguf)";

// Uses lstat, which looks at the entry itself and not at its target, so a dangling link still
// counts as a link. A missing entry gives false.
bool is_link_entry(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The smallest folder these tests import as a safetensors model: a config and one shard with an
// empty header.
void make_checkpoint(const stdfs::path& dir) {
  write_text(dir / "config.json", kConfig);
  write_safetensors(dir / "model.safetensors", "{}");
}

// Folds both outcomes into one string. The "ok:" prefix keeps a successful id from being mistaken
// for an error text.
std::string import_error(const stdfs::path& models, const std::string& src,
                         std::optional<std::string_view> name = std::nullopt) {
  auto r = import_model_dir(models, src, name);
  return r ? "ok:" + *r : r.error();
}

TEST(Import, LinksAndDeleteUnlinks) {
  TempDir outside, home;
  make_checkpoint(outside / "My-Model");
  auto models = home / "models";  // created by the import
  // The trailing slash must not produce an empty id: the last real component, My-Model, is used.
  auto id = import_model_dir(models, (outside / "My-Model").string() + "/", std::nullopt);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "My-Model");
  EXPECT_TRUE(is_link_entry(models / "My-Model"));
  // The link holds the canonical path, so the expected side is made canonical too; the temporary
  // directory may itself be reached through a link.
  EXPECT_EQ(stdfs::read_symlink(models / "My-Model"), stdfs::canonical(outside / "My-Model"));

  auto list = scan_models_dir(models);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].imported);

  // A null canceller is accepted, and the delete goes ahead without one.
  ASSERT_TRUE(delete_model(models, "My-Model", nullptr));
  // symlink_status does not follow links, so this would also catch a leftover link whose target is
  // gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(models / "My-Model")));
  EXPECT_TRUE(stdfs::exists(outside / "My-Model" / "model.safetensors"));  // source untouched
}

// A given name is trimmed, including the wide Unicode space U+3000, and a blank one falls back to
// the folder's name. The same source may be imported repeatedly under different ids. Without a
// name, a path that is empty, is the root or ends in ".." gives nothing to derive an id from.
TEST(Import, ModelIds) {
  TempDir outside, home;
  make_checkpoint(outside / "src");
  auto models = home / "models";
  const std::string src = (outside / "src").string();
  EXPECT_EQ(import_error(models, src, "  Renamed \xE3\x80\x80"), "ok:Renamed");
  EXPECT_EQ(import_error(models, src, " \t "), "ok:src");  // a blank name: the folder's
  EXPECT_EQ(import_error(models, src + "/.", "third"), "ok:third");
  EXPECT_EQ(import_error(models, "/"), "cannot derive a model name from the source path");
  EXPECT_EQ(import_error(models, src + "/.."), "cannot derive a model name from the source path");
  EXPECT_EQ(import_error(models, ""), "cannot derive a model name from the source path");
  EXPECT_EQ(import_error(models, src, ".x"), "invalid model id \".x\": must not start with '.'");
}

// The source does not exist either, yet the error is about the id: the id is checked first, and
// the models directory has not been created by then.
TEST(Import, RefusedBeforeTheDiskIsTouched) {
  TempDir home;
  auto models = home / "models";
  EXPECT_EQ(import_error(models, "/nowhere/C:"),
            "invalid model id \"C:\": contains a reserved character");
  EXPECT_FALSE(stdfs::exists(models));
}

// The checks go from cheap to thorough: the source exists, is a directory, holds a model-like file
// and, once linked, describes as a model. Each step has its own error.
TEST(Import, SourceChecks) {
  TempDir outside, home;
  auto models = home / "models";
  EXPECT_EQ(import_error(models, (outside / "missing").string()),
            "source not accessible: No such file or directory");
  write_text(outside / "file", "x");
  EXPECT_EQ(import_error(models, (outside / "file").string()),
            "source is not a directory: " + (outside / "file").string());
  stdfs::create_directory(outside / "plain");
  write_text(outside / "plain" / "notes.txt", "x");
  EXPECT_EQ(import_error(models, (outside / "plain").string()),
            "source directory doesn't look like a model checkpoint (no *.safetensors, *.gguf, or "
            "quillberg_weight.json)");
  // Looks like one (a shard) but does not describe (no config.json): the link goes again.
  write_text(outside / "shard-only" / "a.safetensors", "x");
  EXPECT_EQ(import_error(models, (outside / "shard-only").string()), kNotLoadable);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(models / "shard-only")));
  // A gguf folder imports.
  write_text(outside / "g" / "m.Q4_0.gguf", "x");
  EXPECT_EQ(import_error(models, (outside / "g").string()), "ok:g");

  // A plain file stands where a parent directory is needed, so creating the models directory
  // fails. Just the prefix is compared, because the rest of the message may vary.
  write_text(home / "blocker", "x");
  EXPECT_EQ(import_error(home / "blocker" / "models", (outside / "g").string(), "g2")
                .rfind("failed to create models dir: ", 0),
            0u);
}

// Refuses a source that equals the models directory, lies inside it or contains it, since a link
// to any of these would tie the library to itself. The paths are compared by whole components:
// data/models2 is not inside data/models. The error repeats the path as the caller gave it, even
// when it was reached through a link.
TEST(Import, Containment) {
  TempDir root;
  auto models = root / "data" / "models";
  make_checkpoint(models / "inner");
  make_checkpoint(root / "data" / "models2");
  const std::string tail = ": the source is the models directory, or contains / lives inside it";
  EXPECT_EQ(import_error(models, models.string(), "a"), "cannot import " + models.string() + tail);
  EXPECT_EQ(import_error(models, (models / "inner").string(), "b"),
            "cannot import " + (models / "inner").string() + tail);
  EXPECT_EQ(import_error(models, (root / "data").string(), "c"),
            "cannot import " + (root / "data").string() + tail);
  // Through a link the canonical paths still meet.
  symlink_to(models, root / "alias");
  EXPECT_EQ(import_error(models, (root / "alias").string(), "d"),
            "cannot import " + (root / "alias").string() + tail);
  // A sibling whose name only starts with the models directory's is fine.
  EXPECT_EQ(import_error(models, (root / "data" / "models2").string()), "ok:models2");
}

// Any entry of that name blocks the import, even an empty folder. The dangling link matters
// because a check that follows links would report the name as free.
TEST(Import, ExistingEntries) {
  TempDir outside, home;
  make_checkpoint(outside / "m");
  auto models = home / "models";
  stdfs::create_directories(models / "m");
  EXPECT_EQ(import_error(models, (outside / "m").string()), "a model named m already exists");
  symlink_to(outside / "gone", models / "d");
  EXPECT_EQ(import_error(models, (outside / "m").string(), "d"), "a model named d already exists");
}

// The canceller records each call, so the list at the end shows which deletes reached it and in
// what order.
TEST(Delete, EntriesAndWarmupOrder) {
  TempDir home;
  auto models = home.path();
  std::vector<std::string> events;
  const WarmupCanceller cancel = [&](std::string_view id) {
    events.push_back("cancel:" + std::string(id));
  };

  write_text(models / "abc.gguf", "x");
  // The id has no extension: abc finds the single file abc.gguf.
  ASSERT_TRUE(delete_model(models, "abc", cancel));
  EXPECT_FALSE(stdfs::exists(models / "abc.gguf"));

  auto missing = delete_model(models, "abc", cancel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "model not found");

  write_text(models / "dir" / "sub" / "f", "x");
  TempDir outside;
  write_text(outside / "keep", "x");
  // A recursive removal that followed this link would empty the outside folder; the link itself
  // must go and its target stay.
  symlink_to(outside.path(), models / "dir" / "link");  // not followed by the removal
  ASSERT_TRUE(delete_model(models, "dir", cancel));
  EXPECT_FALSE(stdfs::exists(models / "dir"));
  EXPECT_TRUE(stdfs::exists(outside / "keep"));

  symlink_to(outside / "gone", models / "dangling");
  ASSERT_TRUE(delete_model(models, "dangling", cancel));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(models / "dangling")));

  // The leading dot fails the id check, so no path is built from "../x" and no warm-up is
  // cancelled.
  auto bad = delete_model(models, "../x", cancel);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid model id \"../x\": must not start with '.'");

  // abc appears twice because the canceller is called even when the model turns out to be missing.
  // The invalid id leaves no event.
  EXPECT_EQ(events, (std::vector<std::string>{"cancel:abc", "cancel:abc", "cancel:dir",
                                              "cancel:dangling"}));
}

// No override is a success holding nullopt, and a directory of that name counts as none. Existing
// text is returned unchanged, without being parsed.
TEST(Catalog, Override) {
  TempDir t;
  auto r = catalog_override(t.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  stdfs::create_directory(t / "models.json");
  EXPECT_EQ(*catalog_override(t.path()), std::nullopt);
  stdfs::remove(t / "models.json");
  write_text(t / "models.json", "[{\"id\":\"x\"}]");
  EXPECT_EQ(*catalog_override(t.path()), "[{\"id\":\"x\"}]");
  // The byte 0xFF cannot occur in UTF-8, so the file exists but its text is refused. This is an
  // error, not a missing override.
  write_text(t / "models.json", "\xFF");
  r = catalog_override(t.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to read " + (t / "models.json").string() +
                           ": stream did not contain valid UTF-8");
  stdfs::remove(t / "models.json");
  ASSERT_EQ(::mkfifo((t / "models.json").c_str(), 0600), 0);
  EXPECT_FALSE(catalog_override(t.path()));  // an error, never a hang
}

// The path is checked before the opener runs, so the missing path leaves the list empty. The
// opener's own error is passed on with the path in front.
TEST(OpenPath, ChecksThenOpens) {
  TempDir t;
  std::vector<stdfs::path> opened;
  Opener ok = [&](const stdfs::path& p) -> std::expected<void, std::string> {
    opened.push_back(p);
    return {};
  };
  auto r = open_path((t / "missing").string(), ok);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path does not exist: " + (t / "missing").string());
  EXPECT_TRUE(opened.empty());

  ASSERT_TRUE(open_path(t.path().string(), ok));
  EXPECT_EQ(opened, std::vector<stdfs::path>{t.path()});

  Opener failing = [](const stdfs::path&) -> std::expected<void, std::string> {
    return std::unexpected("no handler");
  };
  r = open_path(t.path().string(), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to open " + t.path().string() + ": no handler");
}

// Trailing slashes and a final "." are ignored, so /a/b/. still gives b. The root, a lone "." and
// a path ending in ".." have no usable name and give nullopt; ".." is not resolved to a parent.
TEST(PathComponent, Last) {
  EXPECT_EQ(last_path_component("/a/b"), "b");
  EXPECT_EQ(last_path_component("/a/b/"), "b");
  EXPECT_EQ(last_path_component("/a/b/."), "b");
  EXPECT_EQ(last_path_component("b"), "b");
  EXPECT_EQ(last_path_component("/"), std::nullopt);
  EXPECT_EQ(last_path_component("/a/.."), std::nullopt);
  EXPECT_EQ(last_path_component("."), std::nullopt);
}

}  // namespace
}  // namespace qb::models
