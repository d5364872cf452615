/*
 * Writes real autostart entries below a temporary config home and reads them back, first as text
 * and then through GLib. autostart_enable picks the program, quotes it and writes the file that
 * autostart_entry_path names; autostart_is_enabled and autostart_disable work on that same file.
 * The environment steers both the folder and the program, so each test sets the variables it
 * depends on before its first call.
 */
#include "desktop/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.hpp"

namespace qb::desktop {
namespace {

TEST(Autostart, EnableWritesEntryWithoutArgumentsAndDisableRemovesIt) {
  // The process id keeps parallel runs apart, and remove_all clears what an earlier process with
  // the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("qb-autostart-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  // Points the config home at the temporary folder, so the user's own autostart entries are not
  // touched.
  platform::ScopedEnv xdg("XDG_CONFIG_HOME", dir.string());
  const std::string id = "dev.quillberg.desktop";
  EXPECT_FALSE(autostart_is_enabled(id));
  ASSERT_TRUE(autostart_enable(id, "Quillberg Desktop", "/opt/Quill berg/bin/quillberg-desktop"));
  EXPECT_TRUE(autostart_is_enabled(id));
  auto path = autostart_entry_path(id);
  // The suffix is added even though this id already ends in ".desktop".
  EXPECT_EQ(path, dir / "autostart" / "dev.quillberg.desktop.desktop");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The line break straight after the closing quote shows that no argument follows the program.
  EXPECT_NE(ss.str().find("Exec=\"/opt/Quill berg/bin/quillberg-desktop\"\n"), std::string::npos)
      << ss.str();
  EXPECT_NE(ss.str().find("Type=Application\n"), std::string::npos);
  ASSERT_TRUE(autostart_disable(id));
  EXPECT_FALSE(autostart_is_enabled(id));
  EXPECT_TRUE(autostart_disable(id));  // already gone is fine

  std::filesystem::create_directories(path.parent_path());
  // A file that is present but says Hidden=true counts as switched off, so its existence alone
  // does not decide.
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
  // The launcher is used only when it is an absolute path; a relative or unset one falls back to
  // the program itself.
  struct Case {
    std::optional<std::string> launcher;
    // The last case passes two layers of escaping: the Exec quoting turns $ into \$, and the entry
    // file's string escaping doubles that backslash, giving \\$. A percent sign is doubled because
    // a single one would begin a field code.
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
    // The leading line break ties the match to the start of a line, so a longer key ending in
    // "Exec" cannot satisfy it.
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
  // Fixes the home folder, so the fallback below ~/.config has a known result.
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
  // A backslash is doubled by each of the two layers and ends up as four, while the backtick gets
  // one escape that is then doubled to two backslashes.
  EXPECT_EQ(desktop_exec_quote("/a`b\\c"), "\"/a\\\\`b\\\\\\\\c\"");
  // A line break is escaped by the entry file's layer alone, so it becomes a single backslash and
  // an n.
  EXPECT_EQ(desktop_exec_quote("/a\nb"), "\"/a\\nb\"");
}

// The entry as the session reads it: GLib's own desktop-entry reader, then the Exec line's
// argument rules and field codes. Whatever the path holds, the one argument is the path.
TEST(Autostart, TheSessionReadsTheExecLineBackAsThePath) {
  auto dir =
      std::filesystem::temp_directory_path() / ("qb-autostart-g-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  platform::ScopedEnv xdg("XDG_CONFIG_HOME", dir.string());
  platform::ScopedEnv launcher("QUILLBERG_AUTOSTART_PROGRAM", std::nullopt);
  // The path with line breaks would add a NoDisplay key and an [Other] group if they were written
  // raw; the counts of groups and keys below would then be off.
  const std::string paths[] = {
      "/usr/bin/q",
      "/opt/Quill berg/bin/q",
      "/opt/a\"b/q",
      "/opt/a\\b/q",
      "/opt/a\\\\b\\/q\\",
      "/opt/$HOME/q",
      "/opt/a`id`b/q",
      "/opt/line\nNoDisplay=true\n[Other]/q",
      "/opt/tab\tcr\r/q",
      "/opt/50%/%u %%f/q",
      "/opt/all \" \\ $ ` \n % '/q",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(autostart_enable("app.id", "Quillberg Desktop", path));
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    ASSERT_TRUE(g_key_file_load_from_file(kf, autostart_entry_path("app.id").c_str(),
                                          G_KEY_FILE_NONE, &err))
        << err->message;
    gsize groups = 0, keys = 0;
    // Only the counts are wanted, but GLib hands over the name lists as well, and the caller has
    // to free them.
    g_strfreev(g_key_file_get_groups(kf, &groups));
    g_strfreev(g_key_file_get_keys(kf, "Desktop Entry", &keys, nullptr));
    EXPECT_EQ(groups, 1u);
    EXPECT_EQ(keys, 4u);  // Type, Name, Exec and the autostart flag: no line of the path's own
    // This call undoes the entry file's escapes and g_shell_parse_argv then undoes the quoting,
    // the reverse of the order in which they were applied.
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
    ASSERT_NE(exec, nullptr) << err->message;
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, &err)) << err->message << ": " << exec;
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) {
      std::string a = argv[i], expanded;  // "%%" is the one field code the entry may hold
      for (size_t k = 0; k < a.size(); ++k) {
        // Skips the first sign of a pair and lets the second be copied, so "50%%" becomes "50%"
        // and "%%%%f" becomes "%%f".
        if (a[k] == '%' && k + 1 < a.size() && a[k + 1] == '%') ++k;
        expanded += a[k];
      }
      args.push_back(std::move(expanded));
    }
    // Comparing the whole list also catches a path that was split at a space or a quote.
    EXPECT_EQ(args, std::vector<std::string>{path}) << exec;
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(kf);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qb::desktop
