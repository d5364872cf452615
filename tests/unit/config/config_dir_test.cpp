/*
 * Checks how the config folder, the home folder and session file paths are worked out from the
 * environment and from a session name. The first two tests put scoped overrides on HOME and
 * XDG_CONFIG_HOME and compare the paths returned while these are alive. The last one runs a table
 * of names through session_path under a temporary home, matching either the resulting path or the
 * exact error text.
 */
#include "config/config_dir.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/env.hpp"
#include "temp_home.hpp"

namespace qb::config {
namespace {

using platform::ScopedEnv;

TEST(ConfigDir, FollowsXdgConfigHome) {
  ScopedEnv home("HOME", "/home/ann");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(config_dir(), "/home/ann/.config/quillberg");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");  // empty counts as unset
    EXPECT_EQ(config_dir(), "/home/ann/.config/quillberg");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/cfg");
    EXPECT_EQ(config_dir(), "/srv/cfg/quillberg");
    EXPECT_EQ(settings_path(), "/srv/cfg/quillberg/desktop.json");
    EXPECT_EQ(usage_path(), "/srv/cfg/quillberg/usage.json");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", " rel ");  // untrimmed, stays relative
    EXPECT_EQ(config_dir(), " rel /quillberg");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/bad\xff");  // not UTF-8: ignored
    EXPECT_EQ(config_dir(), "/home/ann/.config/quillberg");
  }
}

TEST(ConfigDir, HomeFallsBackToThePasswdEntry) {
  ScopedEnv home("HOME", std::nullopt);
  // Taken while HOME is unset, this is the baseline that the empty HOME below must reproduce.
  auto h = home_dir();
  EXPECT_FALSE(h.empty());
  EXPECT_TRUE(h.is_absolute());
  ScopedEnv empty("HOME", "");
  EXPECT_EQ(home_dir(), h);
  ScopedEnv set("HOME", "/x/y");
  EXPECT_EQ(home_dir(), "/x/y");
}

TEST(SessionPath, NamesAndTheirQuoting) {
  testing::TempHome tmp;
  struct Case {
    // A std::string rather than a C string, so that a row can hold an embedded NUL: "z\0z" is
    // built with its length, 3.
    std::string name;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"index", nullptr},
      {"A-z_09", nullptr},
      {std::string(128, 'a'), nullptr},
      {"", "invalid session name: \"\""},
      {std::string(129, 'a'), nullptr},  // error checked below
      {"a.b", "invalid session name: \"a.b\""},
      {"../x", "invalid session name: \"../x\""},
      {"a/b", "invalid session name: \"a/b\""},
      {"caf\xc3\xa9", "invalid session name: \"caf\xc3\xa9\""},
      {"a b", "invalid session name: \"a b\""},
      {"q\"\\", "invalid session name: \"q\\\"\\\\\""},
      {"t\tr\rn\n", "invalid session name: \"t\\tr\\rn\\n\""},
      {std::string("z\0z", 3), "invalid session name: \"z\\0z\""},
      {"\x1b", "invalid session name: \"\\u{1b}\""},
      {"e\xcc\x81", "invalid session name: \"e\\u{301}\""},     // combining mark
      {"\xe2\x80\x8b", "invalid session name: \"\\u{200b}\""},  // zero-width space (Cf)
      {"\xc2\xa0", "invalid session name: \"\\u{a0}\""},        // no-break space (Zs)
  };
  for (const auto& c : cases) {
    auto p = session_path(c.name);
    // One byte over the longest accepted name, 128. Its null error does not mean accepted, so this
    // branch has to come before the null check; the expected text is built from the name itself.
    if (c.name.size() == 129) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), "invalid session name: \"" + c.name + "\"");
      continue;
    }
    if (c.error == nullptr) {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(*p, tmp.config() / "sessions" / (c.name + ".json"));
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace qb::config
