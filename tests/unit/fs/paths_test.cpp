/*
 * Checks how qb::fs picks the models folder and the qb binary, searches PATH, lists folders and
 * writes text files. Most tests arrange environment variables, the settings file or the record
 * file inside a temporary home, then call the same function again after each change, so an answer
 * cached from an earlier call would fail them. Within one scope the ScopedEnv declared last is the
 * one in force, which lets a test climb the order of precedence step by step.
 */
#include "fs/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "../config/temp_home.hpp"
#include "config/config_dir.hpp"
#include "platform/env.hpp"

namespace qb::fs {
namespace {

using platform::ScopedEnv;
using testing::write_file;

class Paths : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return tmp_.root(); }
  // The mode is set by chmod after the write because chmod ignores the umask; passing 0644 gives a
  // file that exists but cannot be run.
  void make_exe(const std::filesystem::path& p, mode_t mode = 0755) {
    write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
  }
  // GoogleTest builds a new fixture object for each test, so each test has its own TempHome, alive
  // until its body has ended.
  testing::TempHome tmp_;
};

// Climbs from the weakest source to the strongest: the folder under home, then the saved setting,
// then the variable.
TEST_F(Paths, ModelsDirPrecedence) {
  ScopedEnv env("QUILLBERG_MODELS_DIR", std::nullopt);
  EXPECT_EQ(resolve_models_dir(), root() / "home" / ".quillberg" / "models");

  write_file(config::settings_path(), R"({"models_dir":" "})");
  EXPECT_EQ(resolve_models_dir(), " ");  // one space is a folder name, as the user wrote it
  write_file(config::settings_path(), R"({"models_dir":"/data/models"})");
  EXPECT_EQ(resolve_models_dir(), "/data/models");

  // An empty variable must fall through to the saved folder; taken literally it would give an
  // empty path.
  ScopedEnv empty("QUILLBERG_MODELS_DIR", "");
  EXPECT_EQ(resolve_models_dir(), "/data/models");
  ScopedEnv set("QUILLBERG_MODELS_DIR", " /env/models");
  EXPECT_EQ(resolve_models_dir(), " /env/models");
}

// A launcher's default folder stands below the user's saved choice; only the real variable
// overrides that choice, and the source says which one is in force.
TEST_F(Paths, ModelsDirSourceAndTheLauncherDefault) {
  const auto home = root() / "home" / ".quillberg" / "models";
  struct Case {
    const char* what;
    std::optional<std::string> env, fallback, saved;
    std::filesystem::path want;
    ModelsDirSource source;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, home, ModelsDirSource::Default},
      {"the launcher's default alone", std::nullopt, "/demo", std::nullopt, "/demo",
       ModelsDirSource::Default},
      {"an empty launcher default", std::nullopt, "", std::nullopt, home, ModelsDirSource::Default},
      {"a saved choice beats the launcher's default", std::nullopt, "/demo", "/chosen", "/chosen",
       ModelsDirSource::Settings},
      {"the variable beats a saved choice", "/env", "/demo", "/chosen", "/env",
       ModelsDirSource::Env},
      {"an empty variable counts as unset", "", "/demo", "/chosen", "/chosen",
       ModelsDirSource::Settings},
      {"a variable that is not UTF-8 counts as unset", "/bad\xff", "/demo", std::nullopt, "/demo",
       ModelsDirSource::Default},
  };
  // Both variables are set anew for each row, and no row may depend on the one before it.
  for (const auto& c : cases) {
    ScopedEnv env("QUILLBERG_MODELS_DIR", c.env);
    ScopedEnv fallback("QUILLBERG_DEFAULT_MODELS_DIR", c.fallback);
    if (c.saved) {
      write_file(config::settings_path(), R"({"models_dir":")" + *c.saved + R"("})");
    } else {
      // An empty object wipes the choice saved by the row before. Without it the last row, which
      // expects "/demo", would still find "/chosen" in the settings.
      write_file(config::settings_path(), "{}");
    }
    auto got = resolve_models_dir_with_source();
    EXPECT_EQ(got.path, c.want) << c.what;
    EXPECT_EQ(got.source, c.source) << c.what;
    // The plain resolver runs on the same state, so the two functions cannot come to disagree
    // about the path.
    EXPECT_EQ(resolve_models_dir(), c.want) << c.what;
  }
  EXPECT_EQ(models_dir_source_name(ModelsDirSource::Env), "env");
  EXPECT_EQ(models_dir_source_name(ModelsDirSource::Settings), "settings");
  EXPECT_EQ(models_dir_source_name(ModelsDirSource::Default), "default");
}

// The record yields its first line that is not blank, trimmed at both ends; a missing file, a
// blank one and one that is not UTF-8 all yield nullopt.
TEST_F(Paths, QbBinRecord) {
  auto rec = root() / "data" / "Quillberg" / "qb-bin.txt";
  EXPECT_EQ(qb_bin_record_path(), rec);
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // In the third row the first two lines are blank, the next is trimmed to "/x/qb" and "second" is
  // ignored. The second row shows that repeated byte-order marks are dropped, the fourth that
  // trimming covers multi-byte spaces as well as ASCII ones.
  const Case cases[] = {
      {"/opt/qb/bin/qb\n", "/opt/qb/bin/qb"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF/opt/qb\r\n", "/opt/qb"},
      {"\r\n  \n\t/x/qb  \r\nsecond\n", "/x/qb"},
      {"\xE3\x80\x80/y/qb\xC2\xA0", "/y/qb"},
      {"  \n\n", std::nullopt},
      {"", std::nullopt},
      {"/bad\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(rec, c.text);
    EXPECT_EQ(read_qb_bin_record(), c.want) << c.text;
  }
  std::filesystem::remove(rec);
  EXPECT_EQ(read_qb_bin_record(), std::nullopt);
  // With XDG_DATA_HOME unset the record moves from the data folder to .local/share below the home
  // folder.
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(qb_bin_record_path(), root() / "home" / ".local/share/Quillberg/qb-bin.txt");
}

// The variable comes first, then the recorded path if it leads to something other than a folder,
// and last the bare name "qb", which is left for a PATH search.
TEST_F(Paths, QbBinaryPrecedence) {
  ScopedEnv env("QUILLBERG_QB_BIN", std::nullopt);
  auto rec = qb_bin_record_path();
  EXPECT_EQ(resolve_qb_binary(), "qb");

  // A folder passes a plain existence test, so this record tells a check for a file from a check
  // for any entry.
  std::filesystem::create_directories(root() / "adir");
  write_file(rec, (root() / "adir").string());
  EXPECT_EQ(resolve_qb_binary(), "qb");  // a folder does not count
  write_file(rec, (root() / "missing").string());
  EXPECT_EQ(resolve_qb_binary(), "qb");
  make_exe(root() / "real-qb");
  // The link's target decides whether the record counts, but the result is the link's own path,
  // not the resolved one.
  std::filesystem::create_symlink(root() / "real-qb", root() / "link-qb");
  write_file(rec, (root() / "link-qb").string() + "\n");
  EXPECT_EQ(resolve_qb_binary(), root() / "link-qb");  // links followed

  // A variable of blanks alone counts as unset, yet a value with other characters is returned with
  // its outer spaces intact.
  ScopedEnv blank("QUILLBERG_QB_BIN", " \t ");
  EXPECT_EQ(resolve_qb_binary(), root() / "link-qb");
  ScopedEnv set("QUILLBERG_QB_BIN", " /env/qb ");
  EXPECT_EQ(resolve_qb_binary(), " /env/qb ");
}

// Folder a comes first on PATH and holds the misleading entries, while b holds the usable ones.
TEST_F(Paths, FindOnPath) {
  auto a = root() / "a";
  auto b = root() / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  // The search must pass over this file and go on to b; stopping at the first matching name would
  // report "plain" as not found.
  make_exe(a / "plain", 0644);  // not executable
  make_exe(b / "plain");
  make_exe(a / "tool.sh");
  // Folders normally carry execute bits too, so a check of permissions alone would accept this
  // one.
  std::filesystem::create_directories(a / "dirtool");
  make_exe(b / "target");
  std::filesystem::create_symlink(b / "target", a / "linked");
  // The link itself exists but its target does not, so the lookup has to follow links before it
  // accepts an entry.
  std::filesystem::create_symlink(b / "nowhere", a / "dangling");

  ScopedEnv path("PATH", a.string() + ":" + b.string());
  EXPECT_TRUE(find_on_path("plain"));  // the executable one in b
  EXPECT_TRUE(find_on_path("tool.sh"));
  EXPECT_TRUE(find_on_path("linked"));
  EXPECT_FALSE(find_on_path("dangling"));
  EXPECT_FALSE(find_on_path("dirtool"));
  EXPECT_FALSE(find_on_path("tool"));  // no extensions are tried
  EXPECT_FALSE(find_on_path("missing"));
  EXPECT_FALSE(find_on_path(""));
  EXPECT_FALSE(find_on_path((b / "plain").string()));  // a path is not searched

  {
    // With b gone only the 0644 copy is left, which shows that the earlier hit came from b.
    ScopedEnv only_a("PATH", a.string());
    EXPECT_FALSE(find_on_path("plain"));
  }
  {
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_FALSE(find_on_path("plain"));
  }
  {
    ScopedEnv bad("PATH", b.string() + "\xff");
    EXPECT_FALSE(find_on_path("plain"));
  }
}

// A bare name is looked up on PATH, while a value with a folder in it is checked only at that
// place.
TEST_F(Paths, QbPresent) {
  auto bin = root() / "bin";
  std::filesystem::create_directories(bin);
  make_exe(bin / "qb");
  ScopedEnv path("PATH", bin.string());
  {
    ScopedEnv env("QUILLBERG_QB_BIN", std::nullopt);
    EXPECT_TRUE(is_qb_present());  // "qb" found on PATH
  }
  {
    // A path naming a missing file: false, PATH is not searched.
    ScopedEnv env("QUILLBERG_QB_BIN", (root() / "nope" / "qb").string());
    EXPECT_FALSE(is_qb_present());
  }
  {
    ScopedEnv env("QUILLBERG_QB_BIN", (bin / "qb").string());
    EXPECT_TRUE(is_qb_present());
  }
  {
    // The same name is absent first and present once the file is made, so a negative answer must
    // not be remembered.
    ScopedEnv env("QUILLBERG_QB_BIN", "qb-other");
    EXPECT_FALSE(is_qb_present());
    make_exe(bin / "qb-other");
    EXPECT_TRUE(is_qb_present());
  }
}

// A listing gives the canonical path, its parent and the names of the subfolders, sorted without
// regard to case.
TEST_F(Paths, ListDirectory) {
  auto d = root() / "list";
  for (const char* n : {"b", "A", "a", "\xC3\x89t\xC3\xA9", "zeta", ".hidden"}) {
    std::filesystem::create_directories(d / n);
  }
  write_file(d / "file.txt", "x");
  std::filesystem::create_directory_symlink(d / "b", d / "link-to-b");

  // The detour through "." and ".." must vanish from the returned path; b has to exist for ".." to
  // resolve.
  auto r = list_directory((d / "." / "b" / "..").string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, std::filesystem::canonical(d).string());
  EXPECT_EQ(r->parent, std::filesystem::canonical(d).parent_path().string());
  // "A" and "a" compare equal: they keep the order in which the walk met them.
  std::vector<std::string> walk;
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    auto n = e.path().filename().string();
    if (n == "A" || n == "a") walk.push_back(n);
  }
  // Six is the number of folders made above: .hidden is included, while file.txt and link-to-b are
  // left out, the link even though it leads to a folder.
  ASSERT_EQ(r->dirs.size(), 6u);
  EXPECT_EQ(r->dirs[0], ".hidden");
  // Slots 1 and 2 belong to "A" and "a" in either order, so the expected value comes from the walk
  // above and not from a fixed list.
  EXPECT_EQ(std::vector<std::string>(r->dirs.begin() + 1, r->dirs.begin() + 3), walk);
  EXPECT_EQ(r->dirs[3], "b");
  EXPECT_EQ(r->dirs[4], "zeta");
  EXPECT_EQ(r->dirs[5], "\xC3\x89t\xC3\xA9");  // lower-cased "é" sorts after ASCII

  auto root_listing = list_directory("/");
  ASSERT_TRUE(root_listing);
  EXPECT_EQ(root_listing->path, "/");
  // The root has no parent, which is reported as nullopt and not as "/" again.
  EXPECT_EQ(root_listing->parent, std::nullopt);

  auto missing = list_directory((d / "nope").string());
  ASSERT_FALSE(missing);
  // A missing folder has no canonical form, so the message carries the path as passed; the file
  // below exists and is named by its canonical path.
  EXPECT_EQ(missing.error(), (d / "nope").string() + ": No such file or directory");
  auto file = list_directory((d / "file.txt").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::filesystem::canonical(d).string() + "/file.txt: Not a directory");
}

// An empty path stands for the folder in HOME, and for "/" when HOME is unset.
TEST_F(Paths, ListDirectoryEmptyPath) {
  {
    ScopedEnv home("HOME", (root() / "list2").string());
    std::filesystem::create_directories(root() / "list2" / "x");
    auto r = list_directory("");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dirs, std::vector<std::string>{"x"});
  }
  ScopedEnv home("HOME", std::nullopt);
  auto r = list_directory("");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "/");
  EXPECT_EQ(r->parent, std::nullopt);
}

TEST_F(Paths, WriteTextFile) {
  auto p = root() / "out.md";
  ASSERT_TRUE(write_text_file(p.string(), "first, longer"));
  // The second text is shorter on purpose: without truncation the file would read "2ndst, longer".
  ASSERT_TRUE(write_text_file(p.string(), "2nd"));
  EXPECT_EQ(testing::read_file(p), "2nd");
  // A name that fills the folder entry's limit: the file itself needs no longer sibling.
  const auto longest = root() / std::string(250, 'n');
  // Common Linux file systems allow 255 bytes in a name, so 250 leave no room for a temporary name
  // with a suffix longer than five.
  EXPECT_TRUE(write_text_file(longest.string(), "x"));
  EXPECT_EQ(testing::read_file(longest), "x");
}

// An export over an existing file truncates that file: its mode, its inode and every hard
// link to it stay, and a symbolic link is written through.
TEST_F(Paths, WriteTextFileKeepsTheFileItWritesOver) {
  const auto p = root() / "private.md";
  write_file(p, "old secret text");
  // A mode narrower than the usual default makes a file that was recreated instead of reused show
  // up in the check below.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  const auto link = root() / "hard-link.md";
  // Writing a new file and renaming it over p would leave this second name with the old text.
  std::filesystem::create_hard_link(p, link);
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);

  ASSERT_TRUE(write_text_file(p.string(), "new"));
  struct stat after {};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testing::read_file(link), "new");

  const auto sym = root() / "sym.md";
  std::filesystem::create_symlink(p, sym);
  ASSERT_TRUE(write_text_file(sym.string(), "through the link"));
  EXPECT_TRUE(std::filesystem::is_symlink(sym));
  EXPECT_EQ(testing::read_file(p), "through the link");

  // No entry with ".tmp." in its name may be left beside the written files.
  for (const auto& e : std::filesystem::directory_iterator(root())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

// Each message is the fixed prefix, the path exactly as the caller gave it, and the cause.
TEST_F(Paths, WriteTextFileErrorsNameThePathAsPassed) {
  const auto fifo = root() / "fifo.md";
  // Opening a FIFO for writing normally blocks until someone reads from it, so a writer that did
  // not refuse it would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(root() / "plain", "x");
  struct Case {
    std::string path;
    std::string cause;
  };
  // The name of 256 bytes is one above the usual limit of 255, and "plain" is a file used as if it
  // were a folder.
  const Case cases[] = {
      {(root() / "no-dir" / "x.md").string(), "No such file or directory"},
      {(root() / std::string(256, 'n')).string(), "File name too long"},
      {(root() / "plain" / "x.md").string(), "Not a directory"},
      {fifo.string(), "not a regular file"},  // refused without waiting for a reader
  };
  for (const auto& c : cases) {
    auto r = write_text_file(c.path, "x");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), "failed to write " + c.path + ": " + c.cause);
  }
  // The failed write must not have created the parent folder on its way.
  EXPECT_FALSE(std::filesystem::exists(root() / "no-dir"));
}

}  // namespace
}  // namespace qb::fs
