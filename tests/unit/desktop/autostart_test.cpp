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

// A session started through a launcher (./run.sh's demo, with its engine, models and GPU
// stand-in) is started the same way at login; otherwise the program itself.
TEST(Autostart, TheEntryStartsTheLauncherTheSessionNames) {
  auto dir =
      std::filesystem::temp_directory_path() / ("qb-autostart-l-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  platform::ScopedEnv xdg("XDG_CONFIG_HOME", dir.string());
  const std::string exe = "/opt/q/bin/quillberg-desktop";
  struct Case {
    std::optional<std::string> launcher;
    std::string exec;
  } cases[] = {
      {std::nullopt, "Exec=\"/opt/q/bin/quillberg-desktop\"\n"},
      {"", "Exec=\"/opt/q/bin/quillberg-desktop\"\n"},
      {"relative/demo-launch.sh", "Exec=\"/opt/q/bin/quillberg-desktop\"\n"},
      {"/home/u/.local/share/Quillberg/demo-launch.sh",
       "Exec=\"/home/u/.local/share/Quillberg/demo-launch.sh\"\n"},
      {"/home/u/my $dir/50%/demo \"x\".sh",
       "Exec=\"/home/u/my \\\\$dir/50%%/demo \\\\\"x\\\\\".sh\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher.value_or("(unset)"));
    platform::ScopedEnv launcher("QUILLBERG_AUTOSTART_PROGRAM", c.launcher);
    ASSERT_TRUE(autostart_enable("app.id", "Quillberg Desktop", exe));
    std::ifstream in(autostart_entry_path("app.id"));
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("\n" + c.exec), std::string::npos) << ss.str();
  }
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
