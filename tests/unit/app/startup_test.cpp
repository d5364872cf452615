#include <gtest/gtest.h>

#include "app/run.hpp"
#include "app/states.hpp"
#include "desktop/testing.hpp"

namespace qb::app {
namespace {

struct Named : desktop::Plugin {
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }
  std::string n_;
};

// A face that records what start-up assembled instead of running it.
struct RecordingFace : desktop::Face {
  std::unique_ptr<desktop::Plugin> single_instance_plugin(
      std::function<void(const desktop::AppHandle&, const desktop::Forwarded&)>) override {
    return std::make_unique<Named>("single-instance");
  }
  std::unique_ptr<desktop::Plugin> dialog_plugin() override {
    return std::make_unique<Named>("dialog");
  }
  int run(desktop::AppSpec spec) override {
    for (auto& p : spec.plugins) plugins.push_back(p->name());
    for (auto& p : spec.plugins) {
      for (auto& s : p->init_scripts()) scripts.push_back(s);
    }
    states_before_setup = spec.core->states.size();
    has_pending = spec.core->states.try_get<PendingUpdate>() != nullptr;
    has_convert = spec.core->states.try_get<ConvertState>() != nullptr;
    context = spec.core->context;
    return 0;
  }
  std::vector<std::string> plugins, scripts;
  std::size_t states_before_setup = 0;
  bool has_pending = false, has_convert = false;
  desktop::AppContext context;
};

TEST(Startup, PluginOrderStatesAndContext) {
  RecordingFace face;
  ASSERT_EQ(run(face, {}), 0);
  EXPECT_EQ(face.plugins, (std::vector<std::string>{"single-instance", "dialog", "opener",
                                                    "autostart", "updater", "system-locale"}));
  EXPECT_EQ(face.scripts, (std::vector<std::string>{"window.__QB_SYSTEM_LANGS__ = [];"}));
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
  EXPECT_EQ(c.updater.endpoints.at(0).substr(c.updater.endpoints[0].size() - 19),
            "/update/stable.json");
}

}  // namespace
}  // namespace qb::app
