// The local bench child (no daemon client), with a fake qb script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <thread>

#include "bench/bench.hpp"
#include "platform/env.hpp"

namespace {

using namespace qb::bench;
using qb::platform::ScopedEnv;
namespace fsys = std::filesystem;

// The pid is written before anything else so that a test can follow the child even when it fails
// early. A scenario without its own arm, such as "fail", prints everything and exits with 3. In
// "ok" the last progress line has no newline, and a.json is written last but dated back to 2020,
// so b.json is the newest by time though not by order of writing.
constexpr const char* kFakeQb = R"(#!/bin/sh
echo $$ > "$FAKE_QB_PIDFILE"
[ "$QUILLBERG_BENCH_PROGRESS" = 1 ] || { echo "progress flag missing"; exit 9; }
case "$FAKE_QB_SCENARIO" in
  quiet) exit 3 ;;
  kill) kill -9 $$ ;;
  badutf8) printf 'QBBENCH 1 2 a\n\377\n'; sleep 0.3; exit 0 ;;
esac
echo "argv: $*"
echo "QBBENCH 1 3 cpu stream read"
echo "QBBENCH 1 2"
echo "QBBENCH x 2 y"
echo "QBBENCH +2 3 z"
echo
i=1; while [ $i -le 12 ]; do echo "line $i"; i=$((i+1)); done
d="$XDG_CACHE_HOME/quillberg/benchbw"
case "$FAKE_QB_SCENARIO" in
  ok) mkdir -p "$d"
      echo '{"host":"new"}' > "$d/b.json"
      echo '{"host":"old"}' > "$d/a.json"; touch -d '2020-01-01' "$d/a.json"
      printf 'QBBENCH 3 3 done'
      exit 0 ;;
  noprofile) exit 0 ;;
  *) exit 3 ;;
esac
)";

class LocalBench : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes that run side by side apart; the removal clears
    // what an earlier process with the same pid may have left.
    dir_ = fsys::temp_directory_path() / ("qb-bench-local-" + std::to_string(::getpid()));
    fsys::remove_all(dir_);
    fsys::create_directories(dir_ / "cache");
    auto qb = dir_ / "qb";
    // The unnamed stream closes at the end of the statement. The script must be closed before it
    // is run, since Linux refuses to execute a file that is open for writing.
    std::ofstream(qb) << kFakeQb;
    ::chmod(qb.c_str(), 0755);
    env_.emplace_back("QUILLBERG_QB_BIN", qb.string());
    env_.emplace_back("XDG_CACHE_HOME", (dir_ / "cache").string());
    env_.emplace_back("FAKE_QB_PIDFILE", (dir_ / "pid").string());
  }
  void TearDown() override { fsys::remove_all(dir_); }
  std::expected<BenchProfile, std::string> run(const char* scenario) {
    // Set for this one call; the child inherits it when it is spawned.
    ScopedEnv s("FAKE_QB_SCENARIO", scenario);
    progress_.clear();
    return run_local_bench({"--gpu", "GPU 1"}, [&](const BenchProgress& p) {
      progress_.push_back(std::to_string(p.done) + "/" + std::to_string(p.total) + " " + p.label);
    });
  }
  // Gives 0 when the pid file is missing or holds no number, which the caller must check before
  // using it.
  pid_t child_pid() {
    std::ifstream in(dir_ / "pid");
    pid_t p = 0;
    in >> p;
    return p;
  }
  fsys::path dir_;
  // A deque builds each guard in place and does not move the earlier ones as it grows. The guards
  // end with the fixture, after TearDown.
  std::deque<ScopedEnv> env_;
  std::vector<std::string> progress_;
};

TEST_F(LocalBench, ProgressThenTheNewestProfile) {
  auto r = run("ok");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->host, "new");
  // Of the five QBBENCH lines three count: "1 2" has no label and "x" is no number, while "+2"
  // reads as 2. The third record shows that a last line without a newline is still read.
  EXPECT_EQ(progress_, (std::vector<std::string>{"1/3 cpu stream read", "2/3 z", "3/3 done"}));
}

TEST_F(LocalBench, Failures) {
  auto lines = run("fail");
  ASSERT_FALSE(lines);
  // The last eight ordinary lines, oldest first (the argv and odd QBBENCH lines went before).
  EXPECT_EQ(lines.error(), "line 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline 12");

  // These two scenarios end before they print a line, so the message falls back to how the child
  // ended.
  EXPECT_EQ(run("quiet").error(), "qb bench bw failed (exit code: 3)");
  EXPECT_EQ(run("kill").error(), "qb bench bw failed (signal: 9 (SIGKILL))");
  EXPECT_EQ(run("noprofile").error(), "bench finished but no profile file was written");

  // Shadows the path from SetUp until the test ends, so the spawn itself fails and no child runs.
  ScopedEnv missing("QUILLBERG_QB_BIN", (dir_ / "nope").string());
  auto spawn = run("ok");
  ASSERT_FALSE(spawn);
  EXPECT_TRUE(
      spawn.error().starts_with("failed to spawn `" + (dir_ / "nope").string() + " bench bw`: "))
      << spawn.error();
}

TEST_F(LocalBench, ArgumentsPassedAsTheyAre) {
  // Rewriting the file keeps its 0755 mode. The first two arguments are "bench" and "bw", so $3
  // and $4 are the caller's; "GPU 1" staying whole in $4 and a count of 4 show that no shell split
  // it.
  std::ofstream(dir_ / "qb") << "#!/bin/sh\necho \"$#:$3:$4:$5\"\nexit 1\n";
  EXPECT_EQ(run("x").error(), "4:--gpu:GPU 1:");
}

TEST_F(LocalBench, ChildReapedAfterAReadError) {
  // The script sends one good line, then a 0xFF byte, and sleeps 0.3 s before it exits, so the
  // read can fail while the child is still running.
  auto r = run("badutf8");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("bench stdout read error: ")) << r.error();
  EXPECT_EQ(progress_, (std::vector<std::string>{"1/2 a"}));
  pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  // Not stopped, but waited for once it ends: no zombie is left.
  bool gone = false;
  // Up to 100 waits of 50 ms, about 5 s. A zombie keeps its /proc entry until its parent waits for
  // it, so the entry going away proves the reaping.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !fsys::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
