// bench_profile and bench_bw through the real daemon client against the engine simulator.
#include "daemon.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "app/hardware_wiring.hpp"
#include "bench/bench.hpp"
#include "util.hpp"

namespace {

using namespace qb::bench;
using Clock = std::chrono::steady_clock;

// Each test gets its own simulator daemon on its own port and a client that holds the same token.
// A test picks the daemon's behaviour through run(), then checks the returned profile or error,
// the events the sink gathered and, where it matters, the daemon's journal.
class DaemonBenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Knobs live in one global object, so TearDown has to clear them. The streaming test needs a
    // run that lasts well over the 300 ms it asserts between the first event and the return.
    qbsim::Knobs::global().set("QBSIM_BENCH_MS", "600");
    qbsim::Knobs::global().set("QBSIM_TIME_SCALE", "1");
    qbsim::DaemonConfig cfg;
    cfg.token = "tok-b";
    daemon_ = std::make_unique<qbsim::Daemon>(cfg);
    ASSERT_TRUE(daemon_->start());
    client_ = qb::daemon::new_daemon_client("http://127.0.0.1:" + std::to_string(daemon_->port()),
                                            std::string("tok-b"));
  }
  void TearDown() override {
    daemon_->stop();
    for (auto k : {"QBSIM_BENCH", "QBSIM_BENCH_MS", "QBSIM_TIME_SCALE"})
      qbsim::Knobs::global().set(k, std::nullopt);
  }
  // Sets the mode knob before the request goes out, then blocks until the stream has ended.
  // events_ starts empty on each call but first_event_ is not reset, so comparing it with done_
  // makes sense only in a test that calls run() once.
  std::expected<BenchProfile, std::string> run(const char* mode) {
    qbsim::Knobs::global().set("QBSIM_BENCH", std::string(mode));
    events_.clear();
    auto r = bench_bw_blocking(qb::app::daemon_bench(client_), {"--gpu", "GPU-abc"},
                               [&](std::string_view name, const qb::Json& p) {
                                 std::lock_guard lk(mu_);
                                 // first_event_ starts at the largest time point, so the first
                                 // event stores its own time and later ones leave it alone.
                                 first_event_ = std::min(first_event_, Clock::now());
                                 events_.push_back(std::string(name) + " " + qb::dump_json(p));
                               });
    done_ = Clock::now();
    return r;
  }
  std::unique_ptr<qbsim::Daemon> daemon_;
  std::optional<qb::daemon::DaemonClient> client_;
  std::mutex mu_;
  std::vector<std::string> events_;
  Clock::time_point first_event_ = Clock::time_point::max(), done_;
};

TEST_F(DaemonBenchTest, StreamsProgressThenTheResult) {
  auto r = run("ok");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->uuid, "GPU-abc");
  ASSERT_GE(r->recs.size(), 3u);
  EXPECT_EQ(r->recs[0].model, "dtype");
  EXPECT_EQ(r->recs[0].format, "bf16");
  ASSERT_EQ(events_.size(), 12u);
  EXPECT_EQ(events_.front(), R"(bench-progress {"done":1,"total":12,"label":"cpu stream read"})");
  // done counts from 1, so index 3 holds step 4.
  EXPECT_EQ(events_[3], R"(bench-progress {"done":4,"total":12,"label":"bf16 cpu moe"})");
  EXPECT_EQ(events_.back(), R"(bench-progress {"done":12,"total":12,"label":"summary"})");
  // Progress reached the sink while the run went on, not with the whole body at its end.
  EXPECT_LT(first_event_ + std::chrono::milliseconds(300), done_);
  // The run leaves the daemon's last profile behind.
  auto p = bench_profile_blocking(qb::app::daemon_bench(client_));
  // Two layers: the expected says whether the request worked, the optional inside it whether the
  // daemon has a profile.
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->uuid, "GPU-abc");
  // The exact body, with the token.
  auto j = daemon_->journal().dump(0, "/bench/run")["entries"];
  // One entry means that the client posted the run once, with no retry.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["body"], R"({"args":["--gpu","GPU-abc"]})");
  // The token is looked for in the whole dumped entry, so the check does not depend on which field
  // records it.
  EXPECT_NE(j[0].dump().find("tok-b"), std::string::npos);
}

TEST_F(DaemonBenchTest, DaemonOutcomes) {
  struct Case {
    const char* mode;
    // A prefix of the error. The entries that end in a colon and a space are followed by detail
    // that the test leaves open.
    std::string want;
  } cases[] = {
      {"error", "bench failed: simulated GPU fault"},
      {"noresult", "bench stream ended without a result"},
      {"result-then-error", "bench failed after its result"},
      {"badjson", "bad bench SSE data: "},
      {"badutf8", "bench stream read error: "},
      {"status:503", "bench request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = run(c.mode);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
  }
  auto two = run("two-results");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->threshold, 2.0);  // the second result, not the first (1.5)
}

TEST_F(DaemonBenchTest, ProfileAnswers) {
  // No bench has run on this fresh daemon, so the answer is a success holding an empty optional,
  // not an error.
  auto none = bench_profile_blocking(qb::app::daemon_bench(client_));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // The three answers are used up in order, one for each call below, so the calls must keep this
  // order.
  ASSERT_TRUE(daemon_->faults().add_from_json(
      {{"/bench/profile",
        {{{"status", 404}, {"body", {{"detail", "no profile"}}}},
         {{"status", 500}, {"body", "plain"}, {"content_type", "text/plain"}},
         {{"status", 200}, {"body", "not json"}, {"content_type", "text/plain"}}}}}));
  auto d = qb::app::daemon_bench(client_);
  // A JSON body gives its detail text to the message, a plain body is quoted as it is, and a 200
  // whose body does not parse is still an error.
  EXPECT_EQ(bench_profile_blocking(d).error(), "daemon 404: no profile");
  EXPECT_EQ(bench_profile_blocking(d).error(), "daemon 500: plain");
  EXPECT_TRUE(bench_profile_blocking(d).error().starts_with("bad daemon response: "));

  // d was built before the stop and keeps pointing at the closed port. TearDown stops the daemon
  // again, so stop() has to accept a second call.
  daemon_->stop();
  auto down = bench_profile_blocking(d);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("daemon-unreachable: " + client_->base_url + " ("))
      << down.error();
  // Nothing can stream without a connection, so an empty sink is enough here.
  auto run_down = bench_bw_blocking(d, {}, {});
  EXPECT_TRUE(run_down.error().starts_with("bench request failed: ")) << run_down.error();
}

}  // namespace
