// The start-up every face shares: its order, where the set-up hook runs, what a failing step
// stops, and how a failed start-up ends.
#include "desktop/face.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "desktop/testing.hpp"

namespace qb::desktop {
namespace {

// The face, the plug-ins and the set-up hook all write to one list, which is what makes their
// order relative to each other visible.
struct Trace {
  std::vector<std::string> steps;
};

// The step is noted before the result is returned, so a plug-in that refuses still appears in the
// trace. The Trace is held by reference and must outlive the plug-in.
class StepPlugin : public Plugin {
 public:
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

// A default Status is a success, so a case names only the step that should fail.
struct Results {
  Status prepare = {}, plugin = {}, open = {}, setup = {};
};

// A face whose steps say what they do. With the core's own hooks it runs the set-up on the
// calling thread, takes the program's folder and ends the process on a failed start-up.
class StepFace : public FakeFace {
 public:
  StepFace(Trace& t, Results r, bool own_hooks) : trace_(t), r_(std::move(r)), own_(own_hooks) {}

 protected:
  Status prepare() override {
    trace_.steps.push_back("prepare");
    return r_.prepare;
  }
  // The calls qualified with Face:: reach the core's own hook directly, past anything FakeFace may
  // override.
  std::filesystem::path resource_dir() override {
    return own_ ? std::filesystem::path("/opt/qb") : Face::resource_dir();
  }
  Status open() override {
    trace_.steps.push_back("open");
    return r_.open;
  }
  // With own hooks the step is noted and run in place. The core's version notes nothing, so "on
  // main" is missing from that trace.
  Status on_main(const std::function<Status()>& fn) override {
    if (!own_) return Face::on_main(fn);
    trace_.steps.push_back("on main");
    return fn();
  }
  int loop() override {
    trace_.steps.push_back("loop");
    // Differs from the 1 of a failed start, so a test can tell that the loop's own result came
    // back.
    return 7;
  }
  // With own hooks the reason can be read from face.failure afterwards and the run returns 1. The
  // core's version ends the process, so a failing start without own hooks belongs in a death test.
  int start_failed(const std::string& why) override {
    return own_ ? FakeFace::start_failed(why) : Face::start_failed(why);
  }

 private:
  Trace& trace_;
  Results r_;
  bool own_;
};

// trace is declared before face because face keeps a reference to it. The set-up hook captures
// this, so a Rig has to stay where it was built.
struct Rig {
  Trace trace;
  StepFace face;
  AppSpec spec;
  // Kept apart because run moves the spec away, and the tests look at the core's host afterwards.
  std::shared_ptr<AppCore> core = spec.core;
  std::thread::id setup_thread;
  // The face gets a copy of r, since r.plugin and r.setup are still read in the body.
  explicit Rig(Results r = {}, bool own_hooks = true) : face(trace, r, own_hooks) {
    spec.plugins.push_back(std::make_unique<StepPlugin>("single-instance", trace));
    spec.plugins.push_back(std::make_unique<StepPlugin>("dialog", trace, r.plugin));
    // The set-up result is captured by value, as r is gone by the time run calls the hook.
    spec.setup = [this, setup = r.setup](const AppHandle& app) {
      trace.steps.push_back("setup " + app.resource_dir().string());
      setup_thread = std::this_thread::get_id();
      return setup;
    };
  }
  // Gives the spec away, so a Rig can run only once.
  int run() { return face.run(std::move(spec)); }
};

TEST(FaceRun, StepsRunInOrderAndAFailureStopsTheRest) {
  const std::vector<std::string> started = {
      "prepare", "init single-instance", "init dialog", "open", "on main", "setup /opt/qb"};
  // The steps up to and including the failing one: first(3) ends with "init dialog", the plug-in
  // that refuses, and so shows that "open" was not reached.
  auto first = [&](std::size_t n) {
    return std::vector<std::string>(started.begin(), started.begin() + static_cast<long>(n));
  };
  auto with_loop = started;
  with_loop.push_back("loop");
  struct Case {
    const char* name;
    Results results;
    std::vector<std::string> steps;
    std::string error;  // empty: started, and the loop's result is returned
    // Only the failure in prepare leaves this false, which places the hand-over of the host after
    // prepare and before the plug-ins.
    bool hosted;        // the face became the application's host
  } cases[] = {
      {"all well", {}, with_loop, "", true},
      {"the face cannot prepare",
       {.prepare = std::unexpected("error while running application: no key")},
       first(1),
       "error while running application: no key",
       false},
      {"a plug-in refuses",
       {.plugin = std::unexpected("already running")},
       first(3),
       "error while running application: already running",
       true},
      {"the face cannot open",
       {.open = std::unexpected("cannot open display")},
       first(4),
       "cannot open display",
       true},
      {"the set-up hook fails",
       {.setup = std::unexpected("no tray")},
       started,
       "Failed to setup app: no tray",
       true},
  };
  for (auto& c : cases) {
    Rig rig(c.results);
    const int rc = rig.run();
    EXPECT_EQ(rig.trace.steps, c.steps) << c.name;
    EXPECT_EQ(rig.face.failure, c.error) << c.name;
    EXPECT_EQ(rc, c.error.empty() ? 7 : 1) << c.name;
    EXPECT_EQ(rig.core->host, c.hosted ? &rig.face : nullptr) << c.name;
  }
}

TEST(FaceRun, TheCoreRunsTheSetupInPlaceInTheProgramsFolder) {
  Rig rig({}, false);
  ASSERT_EQ(rig.run(), 7);
  // /proc/self/exe is a link to the running program; canonical resolves it, so that real paths are
  // compared.
  const auto folder = std::filesystem::canonical("/proc/self/exe").parent_path();
  EXPECT_EQ(rig.face.executable(), std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(rig.trace.steps,
            (std::vector<std::string>{"prepare", "init single-instance", "init dialog", "open",
                                      "setup " + folder.string(), "loop"}));
  // The hook ran on the thread that called run, not on one the core started.
  EXPECT_EQ(rig.setup_thread, std::this_thread::get_id());
}

TEST(FaceRunDeathTest, AFailedStartUpIsToldAndEndsTheProcess) {
  // This style starts the test program afresh for the child instead of only forking, which matters
  // when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the exit does not end the test run; the pattern is
  // matched against what the child wrote to stderr.
  EXPECT_EXIT(
      {
        Rig rig({.plugin = std::unexpected("already running")}, false);
        rig.run();
      },
      testing::ExitedWithCode(1), "error while running application: already running");
}

// The clean-up runs once per application, last plug-in first, however many ends ask for it;
// another application's plug-ins still get theirs.
TEST(CleanupPlugins, OncePerApplicationLastFirst) {
  // Both applications' plug-ins log to the same vector, so it shows the order across them.
  struct Counted : Plugin {
    Counted(std::string n, std::vector<std::string>& log) : n_(std::move(n)), log_(log) {}
    std::string name() const override { return n_; }
    void cleanup() override { log_.push_back(n_); }
    std::string n_;
    std::vector<std::string>& log_;
  };
  std::vector<std::string> log;
  AppSpec first, second;
  first.plugins.push_back(std::make_unique<Counted>("a", log));
  first.plugins.push_back(std::make_unique<Counted>("b", log));
  second.plugins.push_back(std::make_unique<Counted>("c", log));
  cleanup_plugins(first);
  // The repeated call must add nothing, so the log stays "b", "a". That memory belongs to the one
  // application: the second still gets its clean-up and adds "c".
  cleanup_plugins(first);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));
  cleanup_plugins(second);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace qb::desktop
