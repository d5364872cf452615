// The start-up both faces share: its order, where the set-up hook runs, and what a failing
// step stops.
#include <gtest/gtest.h>

#include "desktop/face.hpp"
#include "desktop/testing.hpp"

namespace qb::desktop {
namespace {

// The one log that plug-ins and hooks append to; the order of its strings is what the tests
// compare.
struct Trace {
  std::vector<std::string> steps;
};

class StepPlugin : public Plugin {
 public:
  // The trace is kept by reference and must outlive the plug-in. The result is what init returns
  // after it has logged itself, so a refusing plug-in still shows up in the steps.
  StepPlugin(std::string name, Trace& t, Status result = {})
      : name_(std::move(name)), trace_(t), result_(std::move(result)) {}
  std::string name() const override { return name_; }
  Status init(const AppHandle&) override {
    trace_.steps.push_back("init " + name_);
    return result_;
  }

 private:
  std::string name_;
  Trace& trace_;
  Status result_;
};

// The hooks capture this, so a Rig must stay where it was built and not be copied or moved. The
// trace is declared first and is therefore destroyed after the plug-ins that refer to it.
struct Rig {
  Trace trace;
  FakeHost host;
  AppSpec spec;
  StartHooks hooks;
  // A default Status means success. The plug-in failure goes to the second plug-in, so a failing
  // case also shows that the first was initialised before it.
  explicit Rig(Status second_plugin = {}, Status open = {}, Status setup = {}) {
    spec.plugins.push_back(std::make_unique<StepPlugin>("single-instance", trace));
    spec.plugins.push_back(std::make_unique<StepPlugin>("dialog", trace, second_plugin));
    hooks.open = [this, open] {
      trace.steps.push_back("open");
      return open;
    };
    // Stands in for a hop to the main thread by calling the function in place. It must pass the
    // result on, or a failed set-up would look like a started application.
    hooks.on_main = [this](const std::function<Status()>& fn) {
      trace.steps.push_back("on main");
      return fn();
    };
    spec.setup = [this, setup](const AppHandle& app) {
      trace.steps.push_back("setup " + app.resource_dir().string());
      return setup;
    };
  }
  Status start() { return start_app(spec, host, "/opt/qb", hooks); }
};

TEST(StartApp, StepsRunInOrderAndAFailureStopsTheRest) {
  struct Case {
    const char* name;
    Status plugin, open, setup;
    std::vector<std::string> steps;
    // The text depends on the failing step: plug-in and set-up errors each get their own prefix,
    // while an error from opening the face comes through unchanged.
    std::string error;  // empty: started
  } cases[] = {
      {"all well",
       {},
       {},
       {},
       {"init single-instance", "init dialog", "open", "on main", "setup /opt/qb"},
       ""},
      {"a plug-in refuses",
       std::unexpected("already running"),
       {},
       {},
       {"init single-instance", "init dialog"},
       "error while running application: already running"},
      {"the face cannot open",
       {},
       std::unexpected("cannot open display"),
       {},
       {"init single-instance", "init dialog", "open"},
       "cannot open display"},
      {"the set-up hook fails",
       {},
       {},
       std::unexpected("no tray"),
       {"init single-instance", "init dialog", "open", "on main", "setup /opt/qb"},
       "Failed to setup app: no tray"},
  };
  for (auto& c : cases) {
    Rig rig(c.plugin, c.open, c.setup);
    auto s = rig.start();
    EXPECT_EQ(rig.trace.steps, c.steps) << c.name;
    EXPECT_EQ(s ? std::string() : s.error(), c.error) << c.name;
    // Checked in the failing cases too: the core knows its host even when a plug-in refuses and
    // nothing is opened.
    EXPECT_EQ(rig.spec.core->host, &rig.host) << c.name;
  }
}

TEST(StartApp, WithoutAMainThreadHookTheSetupRunsInPlace) {
  Rig rig;
  // Both hooks are optional. With neither set, the trace has no "open" and no "on main", yet the
  // set-up still runs after the plug-ins.
  rig.hooks.on_main = nullptr;
  rig.hooks.open = nullptr;
  ASSERT_TRUE(rig.start());
  EXPECT_EQ(rig.trace.steps,
            (std::vector<std::string>{"init single-instance", "init dialog", "setup /opt/qb"}));
}

// The clean-up runs once per application, last plug-in first, however many ends ask for it;
// another application's plug-ins still get theirs.
TEST(CleanupPlugins, OncePerApplicationLastFirst) {
  struct Counted : Plugin {
    Counted(std::string n, std::vector<std::string>& log) : n_(std::move(n)), log_(log) {}
    std::string name() const override { return n_; }
    void cleanup() override { log_.push_back(n_); }
    std::string n_;
    std::vector<std::string>& log_;
  };
  std::vector<std::string> log;
  // Declared after the log, so the plug-ins these own are destroyed before the vector they refer
  // to.
  AppSpec first, second;
  first.plugins.push_back(std::make_unique<Counted>("a", log));
  first.plugins.push_back(std::make_unique<Counted>("b", log));
  second.plugins.push_back(std::make_unique<Counted>("c", log));
  cleanup_plugins(first);
  // The repeated call must add nothing, so the log stays b, a. The memory of having run belongs to
  // the application, which is why the second one can still log c.
  cleanup_plugins(first);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
  cleanup_plugins(second);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace qb::desktop
