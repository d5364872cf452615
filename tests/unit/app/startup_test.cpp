/*
 * Checks what assemble() hands over at start-up: the plugins with their init scripts, the managed
 * states, and the context with its window. A RecordingFace is passed to assemble() as the face and
 * then copies the returned spec through record(), so the tests read plain fields and nothing is
 * run. The second test also writes settings documents below a temporary XDG_CONFIG_HOME and
 * compares the window's colour with the one parsed from the stylesheet.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/context.hpp"
#include "app/run.hpp"
#include "app/states.hpp"
#include "build_paths.hpp"
#include "desktop/testing.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

// A face that records what start-up assembled instead of running it.
struct RecordingFace : desktop::FakeFace {
  // The spec may be a temporary that ends with the calling statement, so names, scripts and
  // context are copied out of it here.
  void record(const desktop::AppSpec& spec) {
    for (auto& p : spec.plugins) plugins.push_back(p->name());
    for (auto& p : spec.plugins) {
      for (auto& s : p->init_scripts()) scripts.push_back(s);
    }
    states_before_setup = spec.core->states.size();
    has_pending = spec.core->states.try_get<PendingUpdate>() != nullptr;
    has_convert = spec.core->states.try_get<ConvertState>() != nullptr;
    context = spec.core->context;
  }
  std::vector<std::string> plugins, scripts;
  std::size_t states_before_setup = 0;
  bool has_pending = false, has_convert = false;
  desktop::AppContext context;
};

TEST(Startup, PluginOrderStatesAndContext) {
  RecordingFace face;
  face.record(assemble(face, {}));
  EXPECT_EQ(face.plugins, (std::vector<std::string>{"single-instance", "dialog", "opener",
                                                    "autostart", "updater", "system-locale"}));
  EXPECT_EQ(face.scripts, (std::vector<std::string>{"window.__QB_SYSTEM_LANGS__ = [];"}));
  // A lower bound, so a further state does not break the test; the two states that matter here are
  // looked up by type.
  EXPECT_GE(face.states_before_setup, 4u);
  EXPECT_TRUE(face.has_pending);
  EXPECT_TRUE(face.has_convert);

  const auto& c = face.context;
  EXPECT_EQ(c.product_name, "Quillberg Desktop");
  EXPECT_EQ(c.version, "0.2.0-beta.18");
  EXPECT_EQ(c.origin(), "quillberg://localhost");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quillberg Desktop");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_FALSE(w.decorations);
  ASSERT_TRUE(c.default_icon);
  EXPECT_EQ(c.default_icon->rgba.size(), 4096u);
  // The text compared has 19 characters, so the part of the address before it may change freely.
  // An empty list makes at(0) throw, which fails the test.
  EXPECT_EQ(c.updater.endpoints.at(0).substr(c.updater.endpoints[0].size() - 19),
            "/update/stable.json");
}

// The window's first colour is the page's own background of the saved theme: the values are
// read from the page's stylesheet, so a change of the theme shows here.
TEST(Startup, WindowBackgroundFollowsTheSavedTheme) {
  std::ifstream css(QB_SOURCE_DIR + "/ui/src/theme/theme.css");
  ASSERT_TRUE(css) << "no theme stylesheet";
  std::stringstream text;
  text << css.rdbuf();
  const std::string all = text.str();
  auto bg_in = [&](const std::string& block) {
    std::smatch m;
    // The block name is part of the pattern, so a caller escapes its dot itself. [^}]* keeps the
    // search inside that one block, and a colour counts only with six hex digits and a closing
    // semicolon.
    const std::regex re(block + R"(\s*\{[^}]*--bg:\s*(#[0-9a-fA-F]{6});)");
    return std::regex_search(all, m, re) ? m[1].str() : std::string("none");
  };
  const std::string dark = bg_in(":root"), light = bg_in("\\.light");

  // The process id keeps test runs at the same time out of each other's folder.
  const auto root =
      std::filesystem::temp_directory_path() / ("qb-startup-bg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "quillberg");
  platform::ScopedEnv cfg{"XDG_CONFIG_HOME", root.string()};
  // Only the exact string "light" selects the light colour. An unknown name, a value of another
  // type, broken JSON and a missing document fall back to dark.
  struct Case {
    const char* document;  // desktop.json, or null for none
    std::string want;
  } cases[] = {
      {nullptr, dark},
      {R"({"version":2,"theme":"light"})", light},
      {R"({"version":2,"theme":"dark"})", dark},
      {R"({"version":2,"theme":"sepia"})", dark},
      {R"({"version":2,"theme":1})", dark},
      {"not json", dark},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(root / "quillberg" / "desktop.json");
    // The stream is a temporary, so the text is written out and the file closed at the end of this
    // statement, before assemble() runs.
    if (c.document) std::ofstream(root / "quillberg" / "desktop.json") << c.document;
    RecordingFace face;
    face.record(assemble(face, {}));
    ASSERT_EQ(face.context.windows.size(), 1u);
    EXPECT_EQ(face.context.windows[0].background_color, c.want)
        << (c.document ? c.document : "no settings document");
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qb::app
