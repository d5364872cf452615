// Conversion without a daemon job: the progress scan, the stall check with an injected clock,
// the status reader, and convert_model's checks and recoveries on disk.
#include "convert/convert.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "../../support/threads_gone.hpp"
#include "convert/checkpoint_api.hpp"
#include "convert/progress.hpp"
#include "engine/warmup.hpp"

namespace {

using namespace qb::convert;
using qb::Json;
namespace fsys = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Keeps events in order of arrival as name and payload. The sink captures this object's address,
// so it must stay in place while the sink is in use. There is no lock here; a fixture whose events
// come from another thread brings its own.
struct Events {
  std::vector<std::pair<std::string, Json>> all;
  qb::engine::EventSink sink() {
    return [this](std::string_view n, const Json& p) { all.emplace_back(std::string(n), p); };
  }
};

struct ProgressScan : ::testing::Test {
  Events ev;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Time is passed in as a plain value, so the tests move it by adding to t0 and never sleep.
  Clock::time_point t0 = Clock::time_point() + seconds(1000);
  // Must stay the last member: its initialiser uses ev, cancel and t0, which are built in order of
  // declaration.
  ProgressWatch w{"m", ev.sink(), cancel, t0};
};

TEST_F(ProgressScan, LinesBecomeEventsAndCountAsActivity) {
  scan_convert_progress(w, "QBCONVERT dense 10 20", t0 + milliseconds(5));
  ASSERT_EQ(ev.all.size(), 1u);
  EXPECT_EQ(ev.all[0].first, "convert-progress");
  EXPECT_EQ(ev.all[0].second.dump(),
            R"({"id":"m","phase":"dense","done_bytes":10,"total_bytes":20})");
  EXPECT_EQ(w.last_activity(), t0 + milliseconds(5));

  // Other words, a carriage return, then a progress line: one event from the second line.
  scan_convert_progress(w, "converting experts\r[checkpoint] 50% QBCONVERT experts 5 9",
                        t0 + milliseconds(10));
  // This comes only 5 ms after the first event and still gets through, because its phase is a new
  // one.
  ASSERT_EQ(ev.all.size(), 2u);
  EXPECT_EQ(ev.all[1].second["phase"], "experts");
  EXPECT_EQ(ev.all[1].second["done_bytes"], 5);
}

TEST_F(ProgressScan, TextWithoutAValidLineMakesNoEvent) {
  // The total is missing, the phase is unknown, a number is negative, the keyword is absent, or
  // nothing follows it. None of these is progress, but as output from the converter each still
  // moves last_activity.
  for (const char* text : {"QBCONVERT dense 10", "QBCONVERT bogus 1 2", "QBCONVERT dense -1 2",
                           "plain text", "QBCONVERT"}) {
    scan_convert_progress(w, text, t0 + seconds(1));
    EXPECT_EQ(w.last_activity(), t0 + seconds(1)) << text;
  }
  EXPECT_TRUE(ev.all.empty());
  scan_convert_progress(w, "  \n ", t0 + seconds(9));
  EXPECT_EQ(w.last_activity(), t0 + seconds(1));  // blank text is no activity
}

TEST_F(ProgressScan, OnePerPhasePerGapAndAPhaseChangePassesAtOnce) {
  scan_convert_progress(w, "QBCONVERT dense 1 9", t0);
  scan_convert_progress(w, "QBCONVERT dense 2 9", t0 + milliseconds(50));
  scan_convert_progress(w, "QBCONVERT experts 1 9", t0 + milliseconds(51));
  scan_convert_progress(w, "QBCONVERT experts 2 9", t0 + milliseconds(152));
  ASSERT_EQ(ev.all.size(), 3u);
  EXPECT_EQ(ev.all[0].second["done_bytes"], 1);
  EXPECT_EQ(ev.all[1].second["phase"], "experts");
  EXPECT_EQ(ev.all[2].second["done_bytes"], 2);
}

TEST_F(ProgressScan, AfterACancelActivityCountsButNoProgress) {
  // The watch shares this flag, so setting it after the watch was made still takes effect.
  cancel->store(true);
  scan_convert_progress(w, "QBCONVERT dense 1 9", t0 + seconds(3));
  EXPECT_TRUE(ev.all.empty());
  EXPECT_EQ(w.last_activity(), t0 + seconds(3));
}

struct Stall : ::testing::Test {
  void SetUp() override {
    dir = fsys::temp_directory_path() / ("qb-convert-stall-" + std::to_string(::getpid()));
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    std::ofstream(dir / "a.qbw") << "x";
  }
  void TearDown() override { fsys::remove_all(dir); }
  // Runs "running" polls every 500 ms over the given span of silence.
  void poll_until(seconds end, const std::function<void(int)>& each = {}) {
    // The loop moves a simulated clock: 1500 s in steps of 500 ms are 3000 polls without any
    // waiting.
    for (int i = 0; now < start + end; ++i) {
      if (each) each(i);
      // The fixed start is passed as the time of last activity, so the silence grows with each
      // poll.
      stall_check(start, state, dir, "m", ev.sink(), limits, now);
      now += milliseconds(500);
    }
  }
  fsys::path dir;
  Events ev;
  StallState state;
  StallLimits limits;  // the product's 1200 s and 30 s
  Clock::time_point start = Clock::time_point() + seconds(100);
  Clock::time_point now = start;
};

TEST_F(Stall, UnchangedStagingWarnsOncePerMinuteAfterTheThreshold) {
  poll_until(seconds(1500));
  // Silence runs up to 1499.5 s. With one warning in each whole minute from minute 20 to minute 24
  // there is room for five; the test asks for at least four.
  ASSERT_GE(ev.all.size(), 4u);
  EXPECT_EQ(ev.all[0].first, "convert-stalled");
  auto first = ev.all[0].second["silent_secs"].get<std::uint64_t>();
  // 1200 s of silence plus the 30 s limit give 1230. Polls are half a second apart, so 1231 is
  // accepted too.
  EXPECT_GE(first, 1230u);
  EXPECT_LT(first, 1232u);
  for (std::size_t i = 1; i < ev.all.size(); ++i) {
    // Integer division turns seconds into whole minutes; neighbouring warnings must fall in
    // consecutive minutes, with none skipped or doubled.
    auto a = ev.all[i - 1].second["silent_secs"].get<std::uint64_t>() / 60;
    auto b = ev.all[i].second["silent_secs"].get<std::uint64_t>() / 60;
    EXPECT_EQ(b, a + 1);
  }
}

TEST_F(Stall, GrowingStagingOrFreshActivityWarnsNever) {
  poll_until(seconds(1500), [&](int i) {
    // 40 polls are 20 s, less than the 30 s limit, so the folder never stays unchanged long enough
    // to warn.
    if (i % 40 == 0) std::ofstream(dir / "a.qbw", std::ios::app) << "more";
  });
  EXPECT_TRUE(ev.all.empty());
  // Silence below the threshold clears the state.
  stall_check(now - seconds(10), state, dir, "m", ev.sink(), limits, now);
  EXPECT_FALSE(state.previous);
  EXPECT_FALSE(state.last_snapshot);
}

TEST_F(Stall, MissingStagingGivesNoWarning) {
  // A folder that is gone does not change either, but that must not be taken for a stall.
  fsys::remove_all(dir);
  poll_until(seconds(1500));
  EXPECT_TRUE(ev.all.empty());
}

TEST(CheckpointStatusReader, ReadsJobsAndRejectsBadShapes) {
  auto read = [](const char* text) {
    // The text is parsed and checked first, so a refusal below comes from the status reader and
    // not from broken JSON.
    auto v = qb::parse_json_strict(text, qb::DuplicateKeys::Reject);
    EXPECT_TRUE(v) << text;
    return read_checkpoint_status(*v);
  };
  // No job, or a null one, is a valid answer with an empty job. The bad shapes further down give
  // no answer at all.
  EXPECT_FALSE(read("{}")->job);
  EXPECT_FALSE(read(R"({"job":null})")->job);
  // The unknown key x is ignored and a negative exit code is kept.
  auto j = read(R"({"job":{"id":"m","state":"failed","exitCode":-2,"x":1}})");
  ASSERT_TRUE(j && j->job);
  EXPECT_EQ(j->job->state, "failed");
  EXPECT_EQ(j->job->exitCode, -2);
  // exitCode may be left out, but when present it must be a number: the string "1" is among the
  // refused shapes.
  EXPECT_FALSE(read(R"({"job":{"id":"m","state":"done"}})")->job->exitCode);
  for (const char* bad :
       {R"({"job":{"id":"m"}})", R"({"job":{"state":"done"}})",
        R"({"job":{"id":"m","state":"x","exitCode":"1"}})", R"({"job":3})", R"([])"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(CheckpointArgs, AreTheTenFixedItems) {
  EXPECT_EQ(checkpoint_args("/m/a", "/m/.convert-a"),
            (std::vector<std::string>{"--model", "/m/a", "--out", "/m/.convert-a", "--moe-backend",
                                      "offload", "--dtype", "bfloat16", "--shard-gib", "8"}));
  EXPECT_EQ(staging_dir("/m", "a"), fsys::path("/m/.convert-a"));
}

// convert_model up to the start of the job, with a daemon that is not there.
struct ConvertModel : ::testing::Test {
  void SetUp() override {
    models = fsys::temp_directory_path() / ("qb-convert-unit-" + std::to_string(::getpid()));
    fsys::remove_all(models);
    fsys::create_directories(models / "dense");
    std::ofstream(models / "dense" / "config.json") << R"({"model_type":"llama"})";
    // The fixture and the code under test share one job table, which lets busy() see when a job
    // has ended.
    ctx.jobs = jobs;
    // Port 9 on loopback: nothing listens, so a started job fails at once.
    ctx.rt.state = qb::engine::new_engine_state_with(
        qb::daemon::new_daemon_client("http://127.0.0.1:9", std::nullopt));
    // A job calls this from its own thread while the test reads the events, hence the lock.
    ctx.rt.sink = [this](std::string_view n, const Json& p) {
      std::lock_guard lk(mu);
      ev.all.emplace_back(std::string(n), p);
    };
    ctx.models_dir = models;
  }
  void TearDown() override {
    // Waits up to 4 s (400 times 10 ms) for running jobs. Their sink points into this fixture and
    // they work in the models folder, so both must outlast them.
    for (int i = 0; i < 400 && busy(); ++i) std::this_thread::sleep_for(milliseconds(10));
    // The job's thread goes on a little after its entry: closing its daemon client.
    EXPECT_TRUE(qb::testing::threads_gone("qb-convert-"));
    fsys::remove_all(models);
  }
  bool busy() {
    std::lock_guard lk(jobs->mu);
    return !jobs->running.empty();
  }
  // Returns copies made under the lock, so a caller can index the result while a job may still add
  // events.
  std::vector<std::string> errors() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : ev.all)
      if (n == "convert-error") out.push_back(p["message"].get<std::string>());
    return out;
  }
  fsys::path models;
  std::shared_ptr<ConvertJobs> jobs = std::make_shared<ConvertJobs>();
  ConvertContext ctx;
  std::mutex mu;
  Events ev;
};

TEST_F(ConvertModel, RefusesBadIdsUnconvertibleAndMissingModels) {
  EXPECT_FALSE(convert_model(ctx, "../etc"));
  EXPECT_FALSE(convert_model(ctx, ""));
  fsys::create_directories(models / "exp");
  std::ofstream(models / "exp" / "config.json") << R"({"model_type":"qwen4_exp"})";
  EXPECT_EQ(convert_model(ctx, "exp").error(),
            "this model's architecture cannot be converted yet; it runs from the raw safetensors "
            "as is");
  EXPECT_EQ(convert_model(ctx, "absent").error(), "model not found");
  // A plain file with the model's name is no model folder and is reported like a missing one.
  std::ofstream(models / "file") << "x";
  EXPECT_EQ(convert_model(ctx, "file").error(), "model not found");
  // All the refusals above come before a job is entered in the table.
  EXPECT_FALSE(busy());
}

TEST_F(ConvertModel, AlreadyConvertedAnswersAtOnceWithoutAJob) {
  // This file in the model's own folder marks it as converted, even with the source config.json
  // still beside it.
  std::ofstream(models / "dense" / "quillberg_weight.json") << "{}";
  EXPECT_TRUE(convert_model(ctx, "dense"));
  EXPECT_FALSE(busy());
  EXPECT_TRUE(errors().empty());
}

TEST_F(ConvertModel, CompleteStagingWithoutSourceIsPromoted) {
  // models/gone does not exist; only its staging folder does. The weight file makes that folder
  // count as complete, so it is moved into place without a job.
  auto staging = staging_dir(models, "gone");
  fsys::create_directories(staging);
  std::ofstream(staging / "quillberg_weight.json") << "{}";
  EXPECT_TRUE(convert_model(ctx, "gone"));
  EXPECT_FALSE(busy());
  EXPECT_FALSE(fsys::exists(staging));
  EXPECT_TRUE(fsys::is_regular_file(models / "gone" / "quillberg_weight.json"));
}

TEST_F(ConvertModel, StaleStagingIsClearedWithoutFollowingLinks) {
  // A link inside the staging folder leads out of the models folder: its target stays.
  auto outside = models.parent_path() / ("qb-convert-outside-" + std::to_string(::getpid()));
  fsys::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  auto staging = staging_dir(models, "dense");
  // No quillberg_weight.json is put in here, so this is a leftover to clear and not a checkpoint
  // to install.
  fsys::create_directories(staging);
  fsys::create_directory_symlink(outside, staging / "link");
  EXPECT_TRUE(convert_model(ctx, "dense"));  // the job starts, then fails: no daemon
  EXPECT_TRUE(fsys::is_regular_file(outside / "keep"));
  fsys::remove_all(outside);
  // The error arrives from the job's thread, so the test polls for it for up to 4 s.
  for (int i = 0; i < 400 && errors().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_TRUE(errors()[0].starts_with("daemon-unreachable: ")) << errors()[0];
  // A failed job leaves no staging folder behind and does not touch the source model.
  EXPECT_FALSE(fsys::exists(staging));
  EXPECT_TRUE(fsys::is_regular_file(models / "dense" / "config.json"));
}

// A kill between the two renames of the install: the source is aside, the complete
// checkpoint still under its staging name. The next convert_model finishes the install
// instead of clearing the checkpoint and converting again.
TEST_F(ConvertModel, AnInstallCutShortIsFinishedNotConvertedAgain) {
  fsys::rename(models / "dense", models / ".replaced.convert-dense");
  auto staging = staging_dir(models, "dense");
  fsys::create_directories(staging);
  std::ofstream(staging / "quillberg_weight.json") << "{}";
  EXPECT_TRUE(convert_model(ctx, "dense"));
  EXPECT_FALSE(busy());
  EXPECT_TRUE(fsys::is_regular_file(models / "dense" / "quillberg_weight.json"));
  EXPECT_FALSE(fsys::exists(staging));
  EXPECT_FALSE(fsys::exists(models / ".replaced.convert-dense"));
  EXPECT_TRUE(errors().empty());
}

TEST_F(ConvertModel, InstallKeepsAnImportedFolderAndRefusesAnIncompleteCheckpoint) {
  auto outside = models.parent_path() / ("qb-convert-import-" + std::to_string(::getpid()));
  fsys::create_directories(outside);
  std::ofstream(outside / "config.json") << R"({"model_type":"llama"})";
  fsys::create_directory_symlink(outside, models / "linked");
  auto staging = staging_dir(models, "linked");
  fsys::create_directories(staging);
  // The staging folder is still empty. The refusal must come before the link is replaced, or a
  // failed install would cost the user the imported model.
  EXPECT_EQ(install_converted(models, "linked").error(),
            "converted checkpoint is incomplete (no quillberg_weight.json)");
  EXPECT_TRUE(fsys::is_symlink(models / "linked"));
  std::ofstream(staging / "quillberg_weight.json") << "{}";
  ASSERT_TRUE(install_converted(models, "linked"));
  // The link gives way to a real folder with the checkpoint, while the folder it pointed to keeps
  // its files.
  EXPECT_FALSE(fsys::is_symlink(models / "linked"));
  EXPECT_TRUE(fsys::is_regular_file(models / "linked" / "quillberg_weight.json"));
  EXPECT_TRUE(fsys::is_regular_file(outside / "config.json"));
  fsys::remove_all(outside);
}

TEST_F(ConvertModel, CancelOfAnUnknownOrInvalidIdDoesNothing) {
  // No job runs for "dense" and "../x" is no valid id; both calls return without an error and
  // without starting anything.
  convert_cancel(ctx, "dense");
  convert_cancel(ctx, "../x");
  EXPECT_FALSE(busy());
}

}  // namespace
