#include "desktop/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/env.hpp"

namespace qb::desktop {
namespace {

TEST(Autostart, EnableWritesEntryWithoutArgumentsAndDisableRemovesIt) {
  auto dir = std::filesystem::temp_directory_path() / ("qb-autostart-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  platform::ScopedEnv xdg("XDG_CONFIG_HOME", dir.string());
  const std::string id = "dev.quillberg.desktop";
  EXPECT_FALSE(autostart_is_enabled(id));
  ASSERT_TRUE(autostart_enable(id, "Quillberg Desktop", "/opt/Quill berg/bin/quillberg-desktop"));
  EXPECT_TRUE(autostart_is_enabled(id));
  auto path = autostart_entry_path(id);
  EXPECT_EQ(path, dir / "autostart" / "dev.quillberg.desktop.desktop");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("Exec=\"/opt/Quill berg/bin/quillberg-desktop\"\n"), std::string::npos)
      << ss.str();
  EXPECT_NE(ss.str().find("Type=Application\n"), std::string::npos);
  ASSERT_TRUE(autostart_disable(id));
  EXPECT_FALSE(autostart_is_enabled(id));
  EXPECT_TRUE(autostart_disable(id));  // already gone is fine

  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "[Desktop Entry]\nHidden=true\n";
  EXPECT_FALSE(autostart_is_enabled(id));
  std::filesystem::remove_all(dir);
}

// The XDG rule: only an absolute $XDG_CONFIG_HOME counts; otherwise ~/.config.
TEST(Autostart, EntryPathFollowsTheConfigHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::string want;
  };
  const Case cases[] = {
      {"/cfg", "/cfg/autostart/app.id.desktop"},
      {"relative/cfg", "/home/u/.config/autostart/app.id.desktop"},
      {"", "/home/u/.config/autostart/app.id.desktop"},
      {std::nullopt, "/home/u/.config/autostart/app.id.desktop"},
  };
  platform::ScopedEnv home("HOME", "/home/u");
  for (const auto& c : cases) {
    platform::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(autostart_entry_path("app.id").string(), c.want) << c.xdg.value_or("(unset)");
  }
}

TEST(Autostart, ExecQuoting) {
  EXPECT_EQ(desktop_exec_quote("/usr/bin/q"), "\"/usr/bin/q\"");
  EXPECT_EQ(desktop_exec_quote("/a$b"), "\"/a\\\\$b\"");
  EXPECT_EQ(desktop_exec_quote("/a\"b"), "\"/a\\\\\"b\"");
  EXPECT_EQ(desktop_exec_quote("/50%"), "\"/50%%\"");
  EXPECT_EQ(desktop_exec_quote("/a`b\\c"), "\"/a\\\\`b\\\\\\c\"");
}

}  // namespace
}  // namespace qb::desktop
