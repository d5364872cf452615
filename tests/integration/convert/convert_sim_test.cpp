// Model conversion end to end against the engine simulator: real checkpoint jobs, the log
// stream's progress lines, cancel, failures, lost contact, stall warnings and the moves on disk.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "../../unit/daemon/scripted_server.hpp"
#include "../engine/sim_fixture.hpp"
#include "common/timings.hpp"
#include "convert/convert.hpp"
#include "engine/warmup.hpp"
#include "models/scan.hpp"

namespace {

using namespace qb::convert;
using qb::Json;
using qb::testing::EventLog;
using qb::testing::eventually;
using qb::testing::free_port;
using qb::testing::SimDaemon;
namespace fsys = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kDense = "Demo-Dense-0.5B";
constexpr const char* kMoe = "Demo-MoE-2B-A0.4B";

// Starts from the normal timings and shortens those the worker waits on. The tests rely on their
// proportions: with a poll every 20 ms, a 400 ms contact window leaves room for many failed polls
// before a run is given up.
qb::Timings short_timings() {
  qb::Timings t = qb::timings();
  t.convert_poll = milliseconds(20);
  t.convert_contact = milliseconds(400);
  t.convert_stall = milliseconds(300);
  // The simulator grows a silent-but-growing job's files every 10 ms; snapshots a second apart
  // still see that growth on a machine too loaded to run it for a quarter of a second.
  t.convert_snapshot = milliseconds(1000);
  t.convert_progress_gap = milliseconds(100);
  return t;
}

// Gives each test its own folder of seeded models and, when it asks for one, its own simulator
// daemon. Conversions run on worker threads, so tests wait on the events and on the running table
// instead of assuming a result at once.
class ConvertSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fsys::exists(qb::testing::sim_bin()))
      GTEST_SKIP() << "engine simulator not built: " << qb::testing::sim_bin();
    // Process id and test name keep parallel runs apart; the removal below clears what an earlier
    // process with the same id may have left.
    dir_ = fsys::temp_directory_path() /
           ("qb-convert-sim-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    models_ = dir_ / "models";
    auto seeded = qb::platform::run_capture(
        {qb::testing::sim_bin(), "sim", "seed-models", models_.string()}, {});
    // A fatal failure in SetUp keeps the test body from running, so no test starts on a
    // half-seeded folder.
    ASSERT_TRUE(seeded && seeded->status.success());
  }
  // The order matters: warm-ups are cancelled while their daemon still exists, then the daemon
  // ends, and the folder goes last, when the daemon no longer uses it.
  void TearDown() override {
    for (const auto& rt : runtimes_) qb::engine::cancel_all_warmups(rt);
    daemon_.reset();
    fsys::remove_all(dir_);
  }
  // Each call takes a new port and ends the previous daemon before starting the next. The returned
  // reference is valid only until the next call, and a context made earlier still points at the
  // old port.
  SimDaemon& start_daemon(std::map<std::string, std::string> knobs = {}) {
    port_ = free_port();
    // What the program sets for the daemon it starts: progress lines in the log.
    knobs.emplace("QUILLBERG_CONVERT_PROGRESS", "1");
    // The emplace above adds the progress setting only when the caller has not given one, so a
    // test's own value would win.
    daemon_.emplace(port_, std::move(knobs));
    EXPECT_TRUE(daemon_->up());
    return *daemon_;
  }
  // Reads port_ as it is now, so call it after start_daemon when the test needs a daemon. All
  // contexts share jobs_, so a run started through one is seen and cancelled through another.
  ConvertContext context() {
    ConvertContext ctx;
    ctx.jobs = jobs_;
    ctx.rt.state = qb::engine::new_engine_state_with(
        qb::daemon::new_daemon_client("http://127.0.0.1:" + std::to_string(port_), std::nullopt));
    ctx.rt.sink = events_.sink();
    ctx.rt.config_dir = dir_ / "config";
    ctx.rt.qb_binary = [] { return fsys::path(qb::testing::sim_bin()); };
    ctx.models_dir = models_;
    runtimes_.push_back(ctx.rt);  // its warm-ups end with the test
    return ctx;
  }
  // Takes the lock because workers change the table. A cancelled run counts as running until its
  // entry is erased.
  bool running(const std::string& id) {
    std::lock_guard lk(jobs_->mu);
    return jobs_->running.contains(id);
  }
  // Goes through the real scan, so a model hidden from the program is also none here.
  std::optional<qb::models::ScannedModel> scanned(const std::string& id) {
    for (auto& m : qb::models::scan_models_dir(models_))
      if (m.id == id) return m;
    return std::nullopt;
  }
  // For tests that loop over several runs: without it, an event left from the previous round would
  // end the next wait too early.
  void clear_events() {
    std::lock_guard lk(events_.mu);
    events_.all.clear();
  }
  std::vector<std::string> error_messages() {
    std::vector<std::string> out;
    for (auto& e : events_.of("convert-error")) out.push_back(e["message"].get<std::string>());
    return out;
  }

  // Stands first so that the short timings are set before the other members exist and are restored
  // after they are gone.
  qb::ScopedTimings timings_{short_timings()};
  qb::platform::ScopedEnv no_warmup_{"QUILLBERG_NO_KERNEL_WARMUP", "1"};
  fsys::path dir_, models_;
  std::uint16_t port_ = 0;
  std::optional<SimDaemon> daemon_;
  std::shared_ptr<ConvertJobs> jobs_ = std::make_shared<ConvertJobs>();
  std::vector<qb::engine::EngineRuntime> runtimes_;
  EventLog events_;
};

// Progress of each phase arrives in order and never goes back.
void expect_ordered_progress(const std::vector<Json>& progress,
                             const std::vector<std::string>& phases) {
  // Without this, a run that reported nothing would pass, as the loop would have nothing to check.
  ASSERT_FALSE(progress.empty());
  std::size_t phase = 0;
  std::uint64_t last = 0;
  for (const auto& p : progress) {
    auto name = p["phase"].get<std::string>();
    // The position only moves forward. A phase may be skipped, but one that returns fails: for
    // dense, experts, finalize, the sequence dense, finalize, dense moves it 0, 2, 3, and 3 is
    // past the end. The byte count starts again with each phase.
    while (phase < phases.size() && phases[phase] != name) {
      ++phase;
      last = 0;
    }
    ASSERT_LT(phase, phases.size()) << "phase out of order: " << name;
    EXPECT_GE(p["done_bytes"].get<std::uint64_t>(), last);
    EXPECT_LE(p["done_bytes"].get<std::uint64_t>(), p["total_bytes"].get<std::uint64_t>());
    last = p["done_bytes"].get<std::uint64_t>();
  }
}

TEST_F(ConvertSim, DenseAndMixtureOfExpertsConvertInPlaceWithOrderedProgress) {
  for (std::string id : {kDense, kMoe}) {
    SCOPED_TRACE(id);
    clear_events();
    // A fresh daemon: its log holds this job's lines only (no watcher moves the cursor here).
    start_daemon();
    auto ctx = context();
    ASSERT_TRUE(convert_model(ctx, id).has_value());
    // convert_model returns once the job is under way; the done event marks its end, after the
    // files are in place and the entry is gone, so the checks below need no further wait.
    ASSERT_TRUE(eventually([&] { return !events_.of("convert-done").empty(); }, 800)) << id;
    EXPECT_FALSE(running(id));
    EXPECT_EQ(events_.of("convert-done")[0], (Json{{"id", id}}));
    EXPECT_TRUE(error_messages().empty());
    auto progress = events_.of("convert-progress");
    for (const auto& p : progress) EXPECT_EQ(p["id"], id);
    if (id == kMoe) {
      expect_ordered_progress(progress, {"dense", "experts", "finalize"});
      // The order check accepts a skipped phase, so the experts phase, which only this model must
      // show, is asked for separately.
      bool experts = false;
      for (const auto& p : progress) experts |= p["phase"] == "experts";
      EXPECT_TRUE(experts);
    } else {
      expect_ordered_progress(progress, {"dense", "finalize"});
    }
    // The converted files take over the source's own folder and id, and the staging folder is used
    // up by the move.
    EXPECT_TRUE(fsys::is_regular_file(models_ / id / "quillberg_weight.json"));
    EXPECT_FALSE(fsys::exists(staging_dir(models_, id)));
    auto m = scanned(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->format, "qbw");
  }
  // Converted already: null at once, no job.
  EXPECT_TRUE(convert_model(context(), kDense).has_value());
  EXPECT_FALSE(running(kDense));
}

TEST_F(ConvertSim, ImportedSourceStaysInPlaceOnlyTheLinkGoes) {
  start_daemon();
  auto outside = dir_ / "elsewhere" / "Imported";
  fsys::create_directories(outside.parent_path());
  // Builds an imported model: the real folder lies outside the models folder, which holds only a
  // symlink to it.
  fsys::rename(models_ / kDense, outside);
  fsys::create_directory_symlink(outside, models_ / "Imported");
  auto ctx = context();
  ASSERT_TRUE(convert_model(ctx, "Imported").has_value());
  ASSERT_TRUE(eventually([&] { return !events_.of("convert-done").empty(); }, 800));
  // The user's own files must survive, and nothing may be written through the link into their
  // folder.
  EXPECT_TRUE(fsys::is_regular_file(outside / "model.safetensors"));
  EXPECT_TRUE(fsys::is_regular_file(outside / "config.json"));
  EXPECT_FALSE(fsys::exists(outside / "quillberg_weight.json"));
  // The link is replaced by a real folder of the same name, which holds the converted model.
  EXPECT_FALSE(fsys::is_symlink(models_ / "Imported"));
  EXPECT_TRUE(fsys::is_regular_file(models_ / "Imported" / "quillberg_weight.json"));
}

TEST_F(ConvertSim, CancelEndsSilentlyAndRemovesStaging) {
  start_daemon({{"QBSIM_CONVERT_MS", "400000"}});
  auto ctx = context();
  ASSERT_TRUE(convert_model(ctx, kDense).has_value());
  // Waits until the run has created its staging folder; otherwise the check that the folder is
  // gone would hold even if the cancel removed nothing.
  ASSERT_TRUE(eventually([&] { return fsys::exists(staging_dir(models_, kDense)); }, 400));
  convert_cancel(ctx, kDense);
  // The entry goes last, so once it is gone the staging folder must be gone too, without another
  // wait.
  ASSERT_TRUE(eventually([&] { return !running(kDense); }, 400));
  EXPECT_FALSE(fsys::exists(staging_dir(models_, kDense)));
  EXPECT_TRUE(fsys::is_regular_file(models_ / kDense / "model.safetensors"));
  // Gives a late event time to show up before the two checks that none came.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(events_.of("convert-error").empty());
  EXPECT_TRUE(events_.of("convert-done").empty());
  // Unknown and invalid ids: nothing happens.
  convert_cancel(ctx, "nope");
  // An id that would lead out of the models folder must be ignored, not turned into a path.
  convert_cancel(ctx, "../x");
}

TEST_F(ConvertSim, FailedJobsReportTheirStateWithAndWithoutExitCode) {
  struct Case {
    const char* mode;
    const char* message;
  };
  // Two jobs fail, one with an exit code and one without. The third reports success but leaves no
  // index file, so the result is checked on disk before the source is given up.
  for (auto c :
       {Case{"fail:3", "qb checkpoint failed (exit 3)"},
        Case{"fail-noexit", "qb checkpoint failed"},
        Case{"done-noindex", "converted checkpoint is incomplete (no quillberg_weight.json)"}}) {
    SCOPED_TRACE(c.mode);
    clear_events();
    start_daemon({{"QBSIM_CONVERT", c.mode}});
    auto ctx = context();
    ASSERT_TRUE(convert_model(ctx, kDense).has_value());
    ASSERT_TRUE(eventually([&] { return !events_.of("convert-error").empty(); }, 800));
    EXPECT_EQ(events_.of("convert-error")[0], (Json{{"id", kDense}, {"message", c.message}}));
    // After each failure the id is free again, staging is removed and the source is still whole.
    EXPECT_FALSE(running(kDense));
    EXPECT_FALSE(fsys::exists(staging_dir(models_, kDense)));
    EXPECT_TRUE(fsys::is_regular_file(models_ / kDense / "model.safetensors"));
    EXPECT_TRUE(events_.of("convert-done").empty());
  }
}

TEST_F(ConvertSim, LostContactCancelsTheJobAndSaysWhy) {
  auto& d = start_daemon({{"QBSIM_CONVERT_MS", "400000"}});
  // The fault is set before the conversion starts, so status requests fail from the first one, and
  // it lasts far beyond the 400 ms contact window.
  d.control("/_sim/faults",
            Json{{"faults",
                  {{"/checkpoint/status", Json::array({Json{{"status", 500},
                                                            {"body", Json{{"detail", "x"}}},
                                                            {"for_ms", 600000}}})}}}});
  auto ctx = context();
  ASSERT_TRUE(convert_model(ctx, kDense).has_value());
  ASSERT_TRUE(eventually([&] { return !events_.of("convert-error").empty(); }, 800));
  // Exactly one message, which carries the daemon's last error text after the reason.
  EXPECT_EQ(error_messages(), std::vector<std::string>{
                                  "lost contact with the daemon while converting: daemon 500: x"});
  EXPECT_FALSE(fsys::exists(staging_dir(models_, kDense)));
}

TEST_F(ConvertSim, ShortOutageIsTolerated) {
  auto& d = start_daemon();
  // The same fault as above, but its 200 ms stay below the 400 ms contact window, so the run
  // carries on once status requests succeed again.
  d.control("/_sim/faults",
            Json{{"faults",
                  {{"/checkpoint/status",
                    Json::array({Json{
                        {"status", 500}, {"body", Json{{"detail", "x"}}}, {"for_ms", 200}}})}}}});
  auto ctx = context();
  ASSERT_TRUE(convert_model(ctx, kDense).has_value());
  ASSERT_TRUE(eventually([&] { return !events_.of("convert-done").empty(); }, 800));
  EXPECT_TRUE(error_messages().empty());
}

TEST_F(ConvertSim, ForeignOrMissingJobIsLostTrack) {
  auto& d = start_daemon({{"QBSIM_CONVERT_MS", "400000"}});
  // Here the daemon does answer, but with a null job. That is not lost contact, so the run ends
  // with a different message.
  d.control(
      "/_sim/faults",
      Json{{"faults",
            {{"/checkpoint/status", Json::array({Json{{"body", Json{{"job", nullptr}}}}})}}}});
  auto ctx = context();
  ASSERT_TRUE(convert_model(ctx, kDense).has_value());
  ASSERT_TRUE(eventually([&] { return !events_.of("convert-error").empty(); }, 800));
  EXPECT_EQ(error_messages(),
            std::vector<std::string>{"the daemon lost track of the conversion (did it restart?)"});
}

TEST_F(ConvertSim, SilentJobWarnsOfAStallButNotWhileFilesGrow) {
  // Both jobs write no progress; they differ only in whether their files grow. Growth between two
  // snapshots is enough to hold the warning back.
  for (std::string mode : {"silent", "silent-growing"}) {
    SCOPED_TRACE(mode);
    clear_events();
    // Silent for 30 s at the simulator's time scale: far longer than the warning needs however
    // loaded the machine, and the growing job keeps growing through the whole wait below.
    start_daemon({{"QBSIM_CONVERT", mode}, {"QBSIM_CONVERT_SILENT_MS", "600000"}});
    auto ctx = context();
    ASSERT_TRUE(convert_model(ctx, kDense).has_value());
    if (mode == "silent") {
      ASSERT_TRUE(eventually([&] { return !events_.of("convert-stalled").empty(); }, 400));
      auto s = events_.of("convert-stalled")[0];
      EXPECT_EQ(s["id"], kDense);
      // Only the type is checked, because the number depends on how loaded the machine is.
      EXPECT_TRUE(s["silent_secs"].is_number_unsigned());
    } else {
      // Long enough for three snapshot comparisons, each of which would report a stall.
      std::this_thread::sleep_for(milliseconds(3500));
      EXPECT_TRUE(events_.of("convert-stalled").empty());
    }
    // A stall is only a warning and the job goes on, so it has to be cancelled before the next
    // round replaces the daemon.
    convert_cancel(ctx, kDense);
    ASSERT_TRUE(eventually([&] { return !running(kDense); }, 400));
  }
}

TEST_F(ConvertSim, SecondConversionOfTheSameIdIsRefused) {
  start_daemon({{"QBSIM_CONVERT_MS", "400000"}});
  auto ctx = context();
  ASSERT_TRUE(convert_model(ctx, kDense).has_value());
  // The worker's name, cut to the 15 bytes Linux allows.
  EXPECT_TRUE(eventually([] {
    // Linux lists the threads of this process here, each with its name in comm.
    for (const auto& t : fsys::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(t.path() / "comm"), comm);
      // The prefix "qb-convert-" takes 11 bytes, which leaves 4 of the 15 for the id: "Demo".
      if (comm == "qb-convert-Demo") return true;
    }
    return false;
  }));
  // The first run is active and not cancelled, so the second call fails at once instead of waiting
  // as it does in the next test.
  auto again = convert_model(ctx, kDense);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), fmt::format("a conversion for {} is already in progress", kDense));
  convert_cancel(ctx, kDense);
  ASSERT_TRUE(eventually([&] { return !running(kDense); }, 400));
  // The entry is gone: a new attempt starts.
  ASSERT_TRUE(convert_model(ctx, kDense).has_value());
  convert_cancel(ctx, kDense);
  ASSERT_TRUE(eventually([&] { return !running(kDense); }, 400));
}

// Cancel, then convert again at once (the page's "Convert, then launch" after a cancel): the new
// run waits for the cancelled one to clear its staging folder instead of being refused.
TEST_F(ConvertSim, ConvertRightAfterCancelWaitsForTheCancelledRun) {
  start_daemon({{"QBSIM_CONVERT_MS", "400000"}});
  auto ctx = context();
  // A cancelled run still cleaning up, which ends a little later.
  {
    std::lock_guard lk(jobs_->mu);
    // Planted by hand with its cancel flag already set, so that no real worker's speed decides how
    // long the wait lasts.
    jobs_->running[kDense] = ConvertJob{std::make_shared<std::atomic<bool>>(true), std::nullopt};
  }
  std::thread ender([&] {
    std::this_thread::sleep_for(milliseconds(300));
    {
      std::lock_guard lk(jobs_->mu);
      jobs_->running.erase(kDense);
    }
    // Plays the end of a run: the entry is erased under the lock, then waiters are woken so that
    // they look at the table again. Notifying after the unlock lets a woken thread take the mutex
    // at once.
    jobs_->ended.notify_all();
  });
  auto again = convert_model(ctx, kDense);
  // Joined before the ASSERT below, which returns on failure: destroying a thread that is still
  // joinable would end the whole test program.
  ender.join();
  ASSERT_TRUE(again.has_value()) << again.error();
  // Shows that the second call started a real job and did not merely return success.
  ASSERT_TRUE(eventually([&] { return fsys::exists(staging_dir(models_, kDense)); }, 400));
  convert_cancel(ctx, kDense);
  ASSERT_TRUE(eventually([&] { return !running(kDense); }, 400));
  EXPECT_TRUE(events_.of("convert-error").empty());
}

TEST_F(ConvertSim, LeftoverStagingIsClearedThenTheJobRuns) {
  start_daemon();
  auto staging = staging_dir(models_, kDense);
  fsys::create_directories(staging);
  // A lone weight file without the index is not a finished result, so this folder is cleared,
  // while the complete one in the next test is kept.
  std::ofstream(staging / "dense-00001-of-00001.qbw") << "partial";
  auto ctx = context();
  ASSERT_TRUE(convert_model(ctx, kDense).has_value());
  ASSERT_TRUE(eventually([&] { return !events_.of("convert-done").empty(); }, 800));
  EXPECT_TRUE(fsys::is_regular_file(models_ / kDense / "quillberg_weight.json"));
}

TEST_F(ConvertSim, InterruptedRunIsPromotedByTheNextAttempt) {
  // The program stopped between removing the source and the final move: a complete staging
  // folder (hidden from the scan) and no source.
  fsys::remove_all(models_ / kDense);
  // Uses the converted model that the seeding provides as the finished staging folder.
  fsys::rename(models_ / "Demo-Dense-0.5B-QBW", staging_dir(models_, kDense));
  EXPECT_FALSE(scanned(kDense));
  auto ctx = context();  // no daemon: none is needed
  ASSERT_TRUE(convert_model(ctx, kDense).has_value());
  // Checked without waiting and with no daemon to convert anything: the call itself moves the
  // finished folder into place before it returns.
  EXPECT_FALSE(running(kDense));
  EXPECT_FALSE(fsys::exists(staging_dir(models_, kDense)));
  auto m = scanned(kDense);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->format, "qbw");
}

}  // namespace
