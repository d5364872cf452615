// The progress emitters: 100 ms throttle on an injected clock, clamps, silence after cancel.
#include "download/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qb::download {
namespace {

using namespace std::chrono_literals;

// A reporter on a clock that moves only when a test changes now. The reporter comes last because
// its initialiser reads cancel and its callbacks use the other members through this, so a Rig must
// not be copied or moved.
struct Rig {
  std::chrono::steady_clock::time_point now{};
  std::vector<Json> events;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  DownloadProgressReporter rep{"m", 1000,
                               [this](std::string_view n, const Json& p) {
                                 EXPECT_EQ(n, "download-progress");
                                 events.push_back(p);
                               },
                               cancel, [this] { return now; }};
};

TEST(Progress, ThrottleWindowAndImmediateEmitter) {
  Rig r;
  r.rep.done_bytes = 10;
  // The first throttled call has no window to wait for and is sent at once, at 0 ms; the one at 50
  // ms is dropped.
  r.rep.emit_progress_throttled();
  r.now += 50ms;
  r.rep.emit_progress_throttled();
  EXPECT_EQ(r.events.size(), 1u);
  r.now += 50ms;
  // Exactly 100 ms after the last sent event is enough; the dropped call at 50 ms did not restart
  // the window.
  r.rep.emit_progress_throttled();
  EXPECT_EQ(r.events.size(), 2u);
  r.now += 10ms;
  r.rep.emit_progress_now();  // always, and restarts the window
  EXPECT_EQ(r.events.size(), 3u);
  r.now += 99ms;
  // The window now counts from the immediate event at 110 ms, so 209 ms is silent and 210 ms
  // sends.
  r.rep.emit_progress_throttled();
  EXPECT_EQ(r.events.size(), 3u);
  r.now += 1ms;
  r.rep.emit_progress_throttled();
  EXPECT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[0].dump(),
            R"({"id":"m","done_bytes":10,"total_bytes":1000,"resumed_bytes":0})");
}

TEST(Progress, ClampsAndFinal) {
  Rig r;
  r.rep.done_bytes = 5000;
  r.rep.resumed_bytes = 7000;
  r.rep.emit_progress_now();
  EXPECT_EQ(r.events.back()["done_bytes"], 1000);
  EXPECT_EQ(r.events.back()["resumed_bytes"], 1000);
  r.rep.total_bytes = 0;
  r.rep.resumed_bytes = 10;
  r.rep.emit_progress_now();
  EXPECT_EQ(r.events.back()["done_bytes"], 5000);  // no total: unclamped
  r.rep.total_bytes = 800;
  r.rep.done_bytes = 3;
  r.rep.emit_progress_final();
  // The final event reports the total as done although the counter says 3; resumed bytes keep
  // their own value, as 10 is below 800.
  EXPECT_EQ(r.events.back()["done_bytes"], 800);
  EXPECT_EQ(r.events.back()["resumed_bytes"], 10);
}

TEST(Progress, SilentAfterCancel) {
  Rig r;
  r.cancel->store(true);
  r.rep.emit_progress_throttled();
  // Moving past the window rules out the throttle as the reason for the silence.
  r.now += 200ms;
  r.rep.emit_progress_throttled();
  r.rep.emit_progress_now();
  r.rep.emit_progress_final();
  EXPECT_TRUE(r.events.empty());
}

TEST(Progress, RaiseDoneNeverGoesBack) {
  Rig r;
  r.rep.raise_done(50);
  // A lower value is ignored: 20 after 50 leaves 50.
  r.rep.raise_done(20);
  EXPECT_EQ(r.rep.done_bytes.load(), 50u);
}

}  // namespace
}  // namespace qb::download
