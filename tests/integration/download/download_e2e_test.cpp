// Downloads against hub-sim on loopback: whole repositories and subsets, resume, changed
// commits, checksum and Range faults, retries, cancel, duplicates and progress cadence.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../support/threads_gone.hpp"
#include "../net/raw_server.hpp"
#include "common/timings.hpp"
#include "download/downloads.hpp"
#include "download/log.hpp"
#include "download/staging.hpp"
#include "hub_sim.hpp"
#include "net/discovery.hpp"
#include "net/http_client.hpp"
#include "net/network.hpp"
#include "platform/env.hpp"

namespace qb::download {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using hubsim::FileScript;

// Makes repeatable content: the same length and seed give the same bytes, so a test can build the
// expected file again instead of keeping it. The arithmetic wraps at 32 bits by design, and each
// byte is the top eight bits of the state.
std::string bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A file that is missing or can't be opened reads as an empty string, so tests that care about
// existence check it separately.
std::string read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Event {
  std::string name;
  Json payload;
  std::chrono::steady_clock::time_point at;
};

// Gives each test its own hub, directories and download state. Downloads run on threads of their
// own and report through the sink into events_, so tests read that list through the locking
// helpers, and TearDown waits for those threads before the members are destroyed.
class DownloadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fsys::temp_directory_path() /
           ("qb-dl-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fsys::remove_all(dir_);
    fsys::create_directories(dir_ / "models");
    state_home_.emplace("XDG_STATE_HOME", (dir_ / "state").string());
    hub_.start();
  }
  void TearDown() override {
    // Comes before the wait: a download held by a stalled answer could otherwise keep the state
    // busy until the timeout.
    hub_.release_stalls();
    EXPECT_TRUE(state_.wait_idle(10s));
    // An idle state alone doesn't show that the threads have ended. They use members of this
    // fixture and must be gone before it is.
    EXPECT_TRUE(qb::testing::threads_gone("qb-download-"));
    hub_.stop();
    fsys::remove_all(dir_);
  }

  // Builds the settings for one download, with steps small enough for quick tests. With a retry
  // unit of 5 ms the waits between attempts are 5, 10 and 15 ms. Tests change the returned copy
  // before they pass it to run().
  DownloadEnv env() {
    DownloadEnv e;
    e.models_dir = dir_ / "models";
    e.endpoint = hub_.endpoint();
    e.http = net::http_client_in_force();
    // Called from the download's threads, so the append is made under mu_. It captures the
    // fixture, which therefore has to outlive the download.
    e.sink = [this](std::string_view n, const Json& p) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(n), p, std::chrono::steady_clock::now()});
    };
    // Resume points are recorded every 64 KiB, which is why tests of resuming send more than that
    // before they break the stream.
    e.tunables.commit_interval = 64 * 1024;
    e.tunables.retry_unit = 5ms;
    e.tunables.reseed_buffer = 4096;
    return e;
  }

  // Leaving out the files asks for the whole repository, which differs from passing an empty list:
  // that is refused. Leaving out the revision lets the hub's current commit decide. The closing
  // zero means that no total size is expected.
  DownloadRequest req(std::string id, std::optional<std::vector<std::string>> files = {},
                      std::optional<std::string> rev = {}) {
    return DownloadRequest{std::move(id), "org/repo", std::move(rev), std::move(files), 0};
  }

  // Runs one download to its end.
  void run(DownloadRequest r, DownloadEnv e) {
    // A failed assertion leaves only this helper, not the test that called it, so the caller's own
    // checks still run.
    ASSERT_TRUE(start_download(state_, std::move(e), std::move(r)).has_value());
    ASSERT_TRUE(state_.wait_idle(20s));
  }
  void run(DownloadRequest r) { run(std::move(r), env()); }

  // Returns a copy taken under the lock, so callers can walk it while a download is still adding
  // events.
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> named(const std::string& n) {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == n) out.push_back(e);
    }
    return out;
  }
  // Gives an empty string when nothing was reported. Tests read the outcome from it, since done or
  // error is the last event of a download that wasn't cancelled.
  std::string last_name() {
    auto ev = events();
    return ev.empty() ? "" : ev.back().name;
  }
  fsys::path model(const std::string& id) { return dir_ / "models" / id; }
  // Staging is keyed by the repository and not by the model id, so downloads of one repository
  // under different ids share it.
  fsys::path repo_staging() {
    return dir_ / "models" / ".hf-cache" / hub_cache_dir_name("org/repo");
  }
  // Checks every millisecond and once more after the deadline, so a condition that comes true
  // during the last sleep still counts.
  bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds d = 10s) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return f();
  }
  // Tells whether the id is still registered, read under the state's own lock. After a cancel the
  // entry can go before the threads have finished, so tests that need the files at rest also call
  // wait_idle.
  bool running(const std::string& id) {
    std::lock_guard lock(state_.mu);
    return state_.running.contains(id);
  }

  fsys::path dir_;
  std::optional<platform::ScopedEnv> state_home_;  // the download log goes there
  hubsim::HubSim hub_;
  DownloadState state_;
  // Guards events_ against the download threads. It isn't recursive, so no helper that takes it
  // may be called while it is held.
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(DownloadE2E, WholeRepositoryInstallsEveryFileFourAtATime) {
  std::vector<std::string> names = {"config.json", "a.bin", "sub/b.bin", "c.bin",
                                    "d.bin",       "e.bin", "f.bin"};
  for (unsigned i = 0; i < names.size(); ++i) {
    // Each file has its own size and seed, so contents written under the wrong name would show.
    hub_.add_file("org/repo", names[i], bytes(100000 + i * 1000, i));
    FileScript s;
    // The pauses stretch each transfer so that several overlap, which the lower bound on
    // concurrency below depends on.
    s.trickle = 2ms;
    hub_.script("org/repo", names[i], s);
  }
  // When the throttle let each progress event go, by its own clock: the time the sink sees
  // an event lags by however long a loaded machine kept the download's thread from running.
  static thread_local std::chrono::steady_clock::time_point read_at;
  std::vector<std::chrono::steady_clock::time_point> let_go;
  auto e = env();
  // Remembers the last clock reading per thread. The sink runs on the thread that read the clock,
  // so it finds the very time on which the throttle decided.
  e.clock = [] { return read_at = std::chrono::steady_clock::now(); };
  // The earlier sink is copied into the capture before e.sink is overwritten, so the call below
  // reaches the fixture's sink and not this one again.
  e.sink = [this, &let_go, sink = e.sink](std::string_view n, const Json& p) {
    if (n == "download-progress") {
      // The lock ends with this block because the inner sink takes the same mutex, and holding it
      // across that call would deadlock.
      std::lock_guard lock(mu_);
      let_go.push_back(read_at);
    }
    sink(n, p);
  };
  run(req("m1"), e);
  ASSERT_EQ(last_name(), "download-done")
      << (events().empty() ? "" : events().back().payload.dump());
  for (unsigned i = 0; i < names.size(); ++i) {
    EXPECT_EQ(read_file(model("m1") / names[i]), bytes(100000 + i * 1000, i)) << names[i];
  }
  // One request asks about all the files, in the order in which the hub lists them.
  EXPECT_EQ(hub_.count("POST", "/api/models/org/repo/paths-info/"), 1u);
  auto reqs = hub_.requests();
  for (const auto& r : reqs) {
    if (r.method == "POST") {
      EXPECT_EQ(nlohmann::json::parse(r.body)["paths"], nlohmann::json(names));
      EXPECT_FALSE(r.headers.contains("authorization"));
    }
  }
  EXPECT_LE(hub_.max_concurrent_resolves(), 4);
  // Without this lower bound, a download that fetched one file after another would pass too.
  EXPECT_GE(hub_.max_concurrent_resolves(), 2);
  auto progress = named("download-progress");
  ASSERT_FALSE(progress.empty());
  std::uint64_t total = 0;
  // The sum is 7 * 100000 + 1000 * (0 + 1 + ... + 6) = 721000 bytes.
  for (unsigned i = 0; i < names.size(); ++i) total += 100000 + i * 1000;
  EXPECT_EQ(progress.back().payload["done_bytes"], total);
  EXPECT_EQ(progress.back().payload["total_bytes"], total);
  // Sorted keys would put done_bytes first, so this shows that the payload keeps the order in
  // which it was filled.
  EXPECT_EQ(progress.back().payload.begin().key(), "id");
  // Throttled: consecutive events at least 100 ms apart, except the final one.
  ASSERT_EQ(let_go.size(), progress.size());
  // Stopping at i + 1 leaves out the last gap, because the final event is sent whatever the time.
  // With one or two events there is nothing to compare.
  for (std::size_t i = 1; i + 1 < let_go.size(); ++i) {
    EXPECT_GE(let_go[i] - let_go[i - 1], 100ms) << i;
  }
  // Staging retired after success.
  EXPECT_FALSE(fsys::exists(repo_staging()));
  // The iterator throws when its directory is missing, so the shared staging root has to remain,
  // but empty.
  for (const auto& e : fsys::directory_iterator(dir_ / "models" / ".hf-cache")) {
    ADD_FAILURE() << "left in staging: " << e.path();
  }
}

TEST_F(DownloadE2E, SubsetAtCommitAsksNoRepositoryInformationAndSendsTheToken) {
  hub_.add_file("org/repo", "keep.bin", bytes(5000, 1));
  hub_.add_file("org/repo", "skip.bin", bytes(5000, 2));
  auto e = env();
  e.token = "secret-token";
  // A revision of 40 hexadecimal digits, here in upper case, already names a commit, so the hub
  // need not be asked which one is current.
  run(req("m2", std::vector<std::string>{"keep.bin", "keep.bin"}, std::string(40, 'A')), e);
  ASSERT_EQ(last_name(), "download-done");
  EXPECT_EQ(read_file(model("m2") / "keep.bin"), bytes(5000, 1));
  EXPECT_FALSE(fsys::exists(model("m2") / "skip.bin"));
  EXPECT_EQ(hub_.count("GET", "/api/models/"), 0u);
  EXPECT_EQ(hub_.count("GET", "/org/repo/resolve/"), 1u);  // the duplicate entry dropped
  // Every request to the hub carries the token; the file host it redirects to gets none.
  for (const auto& r : hub_.requests()) {
    if (r.port_index == 1) {
      EXPECT_FALSE(r.headers.contains("authorization")) << r.target;
    } else {
      EXPECT_EQ(r.headers.at("authorization"), "Bearer secret-token") << r.target;
    }
  }
}

TEST_F(DownloadE2E, TokenFollowsARedirectOnlyWithinItsOrigin) {
  // Same host and port; another port of the same host; another host.
  hub_.add_file("org/repo", "same.bin", bytes(3000, 3));
  hub_.add_file("org/repo", "port.bin", bytes(3000, 5));
  hub_.add_file("org/repo", "other.bin", bytes(3000, 4));
  // The number picks the target of the redirect: 1 stays at the hub's origin, 2 goes to another
  // host and 3 to another port of the same host.
  for (auto [file, how] : {std::pair{"same.bin", 1}, {"other.bin", 2}, {"port.bin", 3}}) {
    FileScript s;
    s.redirect = how;
    hub_.script("org/repo", file, s);
  }
  auto e = env();
  e.token = "tok";
  run(req("m3", std::vector<std::string>{"same.bin", "port.bin", "other.bin"}), e);
  ASSERT_EQ(last_name(), "download-done");
  EXPECT_EQ(read_file(model("m3") / "other.bin"), bytes(3000, 4));
  EXPECT_EQ(read_file(model("m3") / "port.bin"), bytes(3000, 5));
  // Collected to prove that all three kinds of redirect took place. Otherwise the check in the
  // loop could pass without having seen them.
  std::set<int> ports;
  for (const auto& r : hub_.requests()) {
    if (!r.target.starts_with("/cdn/")) continue;
    ports.insert(r.port_index);
    // Checks both directions: the token must be present at the hub's own port, index 0, and absent
    // at the other two.
    EXPECT_EQ(r.headers.contains("authorization"), r.port_index == 0)
        << r.target << " at port " << r.port_index;
  }
  EXPECT_EQ(ports, (std::set<int>{0, 1, 2}));
}

TEST_F(DownloadE2E, CancelIsQuickAndTheNextDownloadResumes) {
  // A trickle slow enough that the whole file takes seconds to send: a cancel that waited for
  // the transfer shows however loaded the machine is.
  constexpr std::size_t kSize = 4 * 1024 * 1024, kPiece = 16 * 1024;
  // 4 MiB in pieces of 16 KiB make 256 pieces, so at 20 ms each the whole file takes about 5 s.
  constexpr auto kTrickle = 20ms;
  const std::string data = bytes(kSize, 7);
  hub_.add_file("org/repo", "big.bin", data);
  FileScript s;
  s.trickle = kTrickle;
  s.faults = 1;
  hub_.script("org/repo", "big.bin", s);
  ASSERT_TRUE(start_download(state_, env(), req("m4", std::vector<std::string>{"big.bin"})));
  // 256 KiB is four commit intervals, so there is a recorded offset to resume from when the cancel
  // comes.
  ASSERT_TRUE(wait_for([&] { return hub_.bytes_sent("org/repo", "big.bin") >= 256 * 1024; }));
  const auto sent_at_cancel = hub_.bytes_sent("org/repo", "big.bin");
  const auto t0 = std::chrono::steady_clock::now();
  // The cancel doesn't wait for the transfer to end, so the time is taken until the entry has left
  // the running set.
  cancel_download(state_, "m4");
  ASSERT_TRUE(wait_for([&] { return !running("m4"); }));
  const auto took = std::chrono::steady_clock::now() - t0;
  // Every piece still unsent then comes after a pause of its own.
  const auto rest = kTrickle * ((kSize - sent_at_cancel) / kPiece - 1);
  // With exactly 256 KiB sent, 240 pieces remain and 239 pauses are counted, which is 4.78 s, so
  // the cancel must take less than 2.39 s. The bound shrinks with whatever was sent before the
  // cancel.
  EXPECT_LT(took, rest / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms, the rest of the file needs at least "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(rest).count();
  ASSERT_TRUE(state_.wait_idle(10s));
  // A cancelled download ends silently, with neither a done nor an error event.
  EXPECT_TRUE(events().empty() || last_name() == "download-progress");
  // The event list isn't cleared before the second run, so this count tells its progress events
  // from the first run's.
  const auto after_cancel = named("download-progress").size();
  const auto sent_first = hub_.bytes_sent("org/repo", "big.bin");
  EXPECT_LT(sent_first, kSize);
  const auto part = repo_staging() / "parts" / "big.bin.part";
  ASSERT_TRUE(fsys::exists(part));
  // The partial file stays in staging for the next attempt, and nothing appears under the model's
  // own name.
  EXPECT_LT(fsys::file_size(part), kSize);
  EXPECT_FALSE(fsys::exists(model("m4")));

  run(req("m4", std::vector<std::string>{"big.bin"}));
  ASSERT_EQ(last_name(), "download-done");
  EXPECT_EQ(read_file(model("m4") / "big.bin"), data);
  // The second download asked only for the bytes past a commit point.
  std::string range;
  // The last match wins. The log still holds the first download's requests, and the resuming one
  // comes after them.
  for (const auto& r : hub_.requests()) {
    if (r.target.find("/resolve/") != std::string::npos && r.headers.contains("range")) {
      range = r.headers.at("range");
    }
  }
  ASSERT_TRUE(range.starts_with("bytes=")) << range;
  // Parsing stops at the dash, so bytes=196608- gives 196608.
  const auto start = std::stoull(range.substr(6));
  EXPECT_GE(start, 64u * 1024);
  EXPECT_LE(start, sent_first);  // only bytes that arrived can have been committed
  auto progress = named("download-progress");
  ASSERT_GT(progress.size(), after_cancel);
  EXPECT_GT(progress.back().payload["resumed_bytes"].get<std::uint64_t>(), 0u);
}

TEST_F(DownloadE2E, ChangedCommitClearsStagedFiles) {
  // The hub serves the first commit until advance_commit moves it to the second.
  hub_.set_commits("org/repo", {std::string(40, 'a'), std::string(40, 'b')});
  hub_.add_file("org/repo", "w.bin", bytes(200 * 1024, 9));
  FileScript s;
  s.drop_after = 30 * 1024;
  s.faults = 4;  // every attempt of the first download fails part-way
  hub_.script("org/repo", "w.bin", s);
  run(req("m5", std::vector<std::string>{"w.bin"}));
  ASSERT_EQ(last_name(), "download-error");
  auto part = repo_staging() / "parts" / "w.bin.part";
  ASSERT_TRUE(fsys::exists(part));
  // Staging records which commit its partial files belong to. The next download compares this with
  // the hub's commit before it reuses anything.
  EXPECT_EQ(read_file(repo_staging() / "resume-revision"), std::string(40, 'a'));
  hub_.advance_commit("org/repo");
  // The hub's byte counter runs on across downloads, so only the difference belongs to the second
  // one.
  const auto before = hub_.bytes_sent("org/repo", "w.bin");
  run(req("m5", std::vector<std::string>{"w.bin"}));
  ASSERT_EQ(last_name(), "download-done");
  // A resumed transfer would have sent less than the full 204800 bytes, so the exact size shows
  // that the old partial file wasn't used.
  EXPECT_EQ(hub_.bytes_sent("org/repo", "w.bin") - before, 200u * 1024);  // from zero
  EXPECT_EQ(read_file(model("m5") / "w.bin"), bytes(200 * 1024, 9));
}

TEST_F(DownloadE2E, ChecksumMismatchIsRetriedThenRefused) {
  hub_.add_file("org/repo", "bad.bin", bytes(50000, 5));
  FileScript s;
  // With no limit on the faults, every answer is corrupted, so each attempt fails its checksum.
  s.corrupt = true;
  hub_.script("org/repo", "bad.bin", s);
  run(req("m6", std::vector<std::string>{"bad.bin"}));
  auto err = named("download-error");
  ASSERT_EQ(err.size(), 1u);
  // The task's own text, not wrapped as if the task had crashed.
  EXPECT_TRUE(err[0].payload["message"].get<std::string>().starts_with(
      "bad.bin: checksum mismatch (expected " + hubsim::HubSim::sha256_hex(bytes(50000, 5)) +
      ", got "))
      << err[0].payload.dump();
  EXPECT_FALSE(fsys::exists(model("m6")));
  // A file moves from parts to files only after its checksum has matched.
  EXPECT_FALSE(fsys::exists(repo_staging() / "files" / "bad.bin"));
  // The first attempt and three retries, after which the download gives up.
  EXPECT_EQ(hub_.count("GET", "/org/repo/resolve/"), 4u);

  // Corrupt once only: the retry installs the right bytes.
  s.faults = 1;
  hub_.script("org/repo", "bad.bin", s);
  // Done between runs, when run() has already waited for the download threads, so nothing else is
  // touching the list. Without it the earlier error would still be found.
  events_.clear();
  run(req("m6", std::vector<std::string>{"bad.bin"}));
  ASSERT_EQ(last_name(), "download-done");
  EXPECT_EQ(read_file(model("m6") / "bad.bin"), bytes(50000, 5));
}

TEST_F(DownloadE2E, RangeIgnoredRestartsFromZero) {
  const std::string data = bytes(300 * 1024, 11);
  hub_.add_file("org/repo", "r.bin", data);
  // A staged prefix with a committed offset, as an earlier download leaves it.
  fsys::create_directories(repo_staging() / "parts");
  {
    // The staged revision has to equal the commit the hub reports, or the download would clear the
    // prefix and never send a Range. Each temporary stream closes at the end of its statement, so
    // the files are complete before the run.
    std::ofstream(repo_staging() / "resume-revision") << std::string(40, 'a');
    std::ofstream(repo_staging() / "parts" / "r.bin.part", std::ios::binary)
        << data.substr(0, 128 * 1024);
    std::string off(8, '\0');
    const std::uint64_t v = 128 * 1024;
    // The offset is stored as eight bytes with the lowest first. 128 KiB is 0x20000, so the byte
    // at index 2 is 2 and the others are zero.
    for (int i = 0; i < 8; ++i) off[i] = static_cast<char>(v >> (8 * i));
    std::ofstream(repo_staging() / "parts" / "r.bin.part.off", std::ios::binary) << off;
  }
  FileScript s;
  // The hub answers the Range request with the whole file. Appending that to the staged 128 KiB
  // would give a file that is too long and wrong, which the comparison of contents would catch.
  s.ignore_range = true;
  hub_.script("org/repo", "r.bin", s);
  run(req("m7", std::vector<std::string>{"r.bin"}));
  ASSERT_EQ(last_name(), "download-done");
  EXPECT_EQ(read_file(model("m7") / "r.bin"), data);
}

TEST_F(DownloadE2E, StreamFailuresAreRetriedWithGrowingDelays) {
  hub_.add_file("org/repo", "x.bin", bytes(40000, 12));
  hub_.add_file("org/repo", "y.bin", bytes(40000, 13));
  FileScript sx;
  // Each entry answers one request in turn, so the fourth request for this file is the first to
  // succeed.
  sx.statuses = {429, 503, 500};
  hub_.script("org/repo", "x.bin", sx);
  FileScript sy;
  // The connection closes normally after 1000 bytes, so only the missing length tells the download
  // that the file is incomplete.
  sy.short_after = 1000;  // a clean early end, three times
  sy.faults = 3;
  hub_.script("org/repo", "y.bin", sy);
  auto e = env();
  // Longer than the fixture's unit, so that the growing waits stand out from the ordinary running
  // time.
  e.tunables.retry_unit = 30ms;
  const auto t0 = std::chrono::steady_clock::now();
  run(req("m8", std::vector<std::string>{"x.bin", "y.bin"}), e);
  ASSERT_EQ(last_name(), "download-done");
  // 30 + 60 + 90 ms of waiting before the fourth attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 180ms);
  EXPECT_EQ(read_file(model("m8") / "y.bin"), bytes(40000, 13));
  // Each of the two files takes three failures and one success, so eight requests in all. Both
  // prefixes are counted because a request may name the branch or the commit.
  EXPECT_EQ(hub_.count("GET", "/org/repo/resolve/main/x.bin") +
                hub_.count("GET", "/org/repo/resolve/aaaa"),
            8u);

  // Four failures in a row end the download.
  FileScript always;
  always.statuses = {503, 503, 503, 503};
  hub_.script("org/repo", "x.bin", always);
  events_.clear();
  // All four attempts get a 503, so nothing is left to succeed and the last status shows up in the
  // message.
  run(req("m8b", std::vector<std::string>{"x.bin"}));
  auto err = named("download-error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].payload["message"].get<std::string>().find("HTTP 503"), std::string::npos);
}

TEST_F(DownloadE2E, OneDownloadPerModelIdAndPerRepository) {
  hub_.add_file("org/repo", "s.bin", bytes(100000, 14));
  FileScript s;
  // Keeps the first download running while the refusals below are tried. Without the stall it
  // could finish first, and the later starts would be accepted.
  s.stall_after = 1000;
  hub_.script("org/repo", "s.bin", s);
  ASSERT_TRUE(start_download(state_, env(), req("one", std::vector<std::string>{"s.bin"})));
  auto same_id = start_download(state_, env(), req("one", std::vector<std::string>{"s.bin"}));
  ASSERT_FALSE(same_id);
  EXPECT_EQ(same_id.error(), "a download for one is already in progress");
  auto same_repo = start_download(state_, env(), req("two", std::vector<std::string>{"s.bin"}));
  ASSERT_FALSE(same_repo);
  // The refusal names the model that holds the repository, since the id asked for here is a
  // different one.
  EXPECT_EQ(same_repo.error(), "repo org/repo is already being downloaded (model one)");
  ASSERT_TRUE(wait_for([&] { return hub_.bytes_sent("org/repo", "s.bin") >= 1000; }));
  std::this_thread::sleep_for(20ms);  // the stream is stalled now
  const auto t0 = std::chrono::steady_clock::now();
  cancel_download(state_, "one");
  // Cancelling an id that isn't running has no effect, neither on itself nor on the other
  // download.
  cancel_download(state_, "not-running");
  ASSERT_TRUE(wait_for([&] { return !running("one"); }, 5s));
  // The silent connection is looked at every 20 ms: a cancel that waited for the stalled stream
  // to time out would take far longer than this bound, which leaves a loaded machine room.
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

TEST_F(DownloadE2E, ImportedModelLinkIsReplacedNotFollowed) {
  hub_.add_file("org/repo", "n.bin", bytes(1000, 15));
  // Lies outside the models directory and is reached from it only through the link, like a folder
  // that the user keeps elsewhere.
  const auto own = dir_ / "users-own-model";
  fsys::create_directories(own);
  std::ofstream(own / "weights.bin") << "precious";
  fsys::create_directory_symlink(own, model("m9"));
  run(req("m9", std::vector<std::string>{"n.bin"}));
  ASSERT_EQ(last_name(), "download-done");
  // The link gives way to a real directory. Writing through it, or deleting what it points to,
  // would have changed the user's files.
  EXPECT_FALSE(fsys::is_symlink(model("m9")));
  EXPECT_EQ(read_file(own / "weights.bin"), "precious");
}

TEST_F(DownloadE2E, RefusedRequestsStartNothing) {
  // An empty list is an error and isn't taken as a wish for the whole repository, which is what
  // leaving the list out means.
  auto empty = start_download(state_, env(), req("e", std::vector<std::string>{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "download file list is empty");
  auto traversal = start_download(state_, env(), req("e", std::vector<std::string>{"../x"}));
  EXPECT_FALSE(traversal);
  auto nul =
      start_download(state_, env(), req("e", std::vector<std::string>{std::string("a\0b", 3)}));
  EXPECT_FALSE(nul);
  auto bad_id = start_download(state_, env(), req(".hidden"));
  ASSERT_FALSE(bad_id);
  EXPECT_NE(bad_id.error().find("must not start with '.'"), std::string::npos);
  EXPECT_TRUE(events().empty());
  // All four requests were turned down before anything was sent, so the caller gets the reason as
  // a return value and no event follows.
  EXPECT_EQ(hub_.requests().size(), 0u);
}

TEST_F(DownloadE2E, CollidingStagingNamesAreRefused) {
  hub_.add_file("org/repo", "a/b", bytes(100, 1));
  hub_.add_file("org/repo", "a__b", bytes(100, 2));
  // Staging is flat and writes a slash in a path as two underscores, so a/b and a__b would share
  // one partial file. The request itself is accepted, and the collision is reported later as an
  // error event.
  run(req("m10", std::vector<std::string>{"a/b", "a__b"}));
  auto err = named("download-error");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].payload["message"].get<std::string>().find("same staging name"),
            std::string::npos);
}

TEST_F(DownloadE2E, MissingMetadataTakesTheWholeFilePath) {
  hub_.add_file("org/repo", "meta.bin", bytes(20000, 16));
  hub_.add_file("org/repo", "nometa.bin", bytes(20000, 17));
  FileScript s;
  // The answer for this file lacks the size and checksum headers, so it has to be fetched whole
  // without them.
  s.omit_meta = true;
  hub_.script("org/repo", "nometa.bin", s);
  run(req("m11"));
  ASSERT_EQ(last_name(), "download-done");
  EXPECT_EQ(read_file(model("m11") / "nometa.bin"), bytes(20000, 17));

  // From here on the hub gives no metadata for either file, and the download has to go on without
  // it instead of failing.
  hub_.paths_info_status = 404;
  events_.clear();
  run(req("m12"));
  ASSERT_EQ(last_name(), "download-done");
  EXPECT_EQ(read_file(model("m12") / "meta.bin"), bytes(20000, 16));
}

TEST_F(DownloadE2E, HubRefusalBeforeAnyByteReachesTheFallback) {
  hub_.repo_info_status = 401;
  auto e = env();
  std::string seen;
  // Stands in for the other way of downloading. It takes over the entry in the running set, so it
  // has to remove it, under the state's lock.
  e.fallback = [&](const FallbackCall& c) {
    seen = c.in_process_error;
    std::lock_guard lock(c.state.mu);
    c.state.running.erase(c.req.id);
  };
  run(req("m13"), e);
  // Written on the download's thread and read here only after run() has waited for the download to
  // end.
  EXPECT_NE(seen.find("HTTP 401"), std::string::npos) << seen;
  // Once the fallback has been called, the outcome is its own to report, so the in-process failure
  // produces no event.
  EXPECT_TRUE(events().empty());
}

// What the hub means by its refusals, and a proxy's refusal of the credentials, reach the
// user as such: "not found" is not "gated", and the proxy is not the repository.
TEST_F(DownloadE2E, RefusalsAreWordedAsTheHubOrTheProxyMeansThem) {
  hub_.add_file("org/gated", "w.bin", bytes(100, 1));
  hub_.set_gated("org/gated");
  // Refuses every request with a 401 that carries Proxy-Authenticate. The hub's own 401 lacks that
  // header, so the two can be told apart although the status is the same.
  testing::RawServer proxy("127.0.0.1", [](testing::RawServer&, int fd, const std::string&) {
    testing::RawServer::send_all(fd,
                                 "HTTP/1.1 401 Unauthorized\r\nProxy-Authenticate: Basic "
                                 "realm=\"p\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  config::StoredProxySettings stored{"off", {}, {}, {}};
  // The first source reads stored by reference, so assigning to it changes what later clients use.
  // The other two sources return nothing, which keeps the settings of the machine running the test
  // out of the result.
  net::Network network(net::ProxySources{
      [&] { return stored; }, [](std::string_view) { return std::optional<std::string>(); },
      [] { return std::optional<net::SystemProxyValues>(); }});
  // A missing repository gives 401 with or without a token, while a gated one gives 401 without a
  // token and 403 with one. The wording therefore can't be chosen from the status alone.
  struct Case {
    const char* repo;
    std::optional<std::string> token;
    bool via_proxy;
    std::string says;
  } cases[] = {
      {"org/missing", std::nullopt, false, "HTTP 401: repository org/missing not found"},
      {"org/missing", "tok", false, "HTTP 401: repository org/missing not found"},
      {"org/gated", std::nullopt, false,
       "HTTP 401: repository org/gated is gated or private (a token may be needed)"},
      {"org/gated", "tok", false,
       "HTTP 403: repository org/gated is gated or private (a token may be needed)"},
      {"org/gated", std::nullopt, true,
       net::proxy_refusal_text("127.0.0.1:" + std::to_string(proxy.port()), 401)},
  };
  int n = 0;
  for (const auto& c : cases) {
    stored = c.via_proxy ? config::StoredProxySettings{"custom", proxy.url(), {}, {}}
                         : config::StoredProxySettings{"off", {}, {}, {}};
    auto e = env();
    e.token = c.token;
    // Asked for after stored has been set, so that the client follows this case's proxy setting.
    e.http = network.client();
    // 127.0.0.2 is no loopback name, so the proxy is asked.
    if (c.via_proxy) e.endpoint = "http://127.0.0.2:" + std::to_string(hub_.other_port());
    std::string seen;
    e.fallback = [&](const FallbackCall& f) {
      seen = f.in_process_error;
      std::lock_guard lock(f.state.mu);
      f.state.running.erase(f.req.id);
    };
    // Each case uses a new model id. Asking for the whole repository makes the question about the
    // repository the first request, so the refusal comes before any file is fetched.
    run(DownloadRequest{"r" + std::to_string(n++), c.repo, {}, {}, 0}, e);
    EXPECT_EQ(seen, c.says) << c.repo;
  }
}

// The hub sends small text files itself, without a checksum, and large (LFS) ones through a
// signed redirect to a file host elsewhere: the token stays with the hub and a resume goes
// through the redirect with its Range.
TEST_F(DownloadE2E, SmallFilesFromTheHubLargeOnesThroughTheFileHost) {
  const std::string weights = bytes(300000, 31);
  hub_.add_file("org/repo", "config.json", R"({"model_type":"x"})");
  hub_.add_file("org/repo", "model.safetensors", weights);
  FileScript s;
  // Breaks the first transfer of the large file after 100000 of its 300000 bytes. The second one
  // runs to the end.
  s.drop_after = 100000;
  s.faults = 1;
  hub_.script("org/repo", "model.safetensors", s);
  auto e = env();
  e.token = "tok";
  run(req("m20"), e);
  ASSERT_EQ(last_name(), "download-done") << events().back().payload.dump();
  EXPECT_EQ(read_file(model("m20") / "config.json"), R"({"model_type":"x"})");
  EXPECT_EQ(read_file(model("m20") / "model.safetensors"), weights);
  // 100000 bytes from the broken answer and 200000 from the next make exactly the file's size, so
  // no byte was sent twice.
  EXPECT_EQ(hub_.bytes_sent("org/repo", "model.safetensors"), weights.size());  // resumed
  std::vector<hubsim::LoggedRequest> file_host;
  for (const auto& r : hub_.requests()) {
    if (r.port_index == 1) file_host.push_back(r);
    if (r.port_index == 0) {
      EXPECT_EQ(r.headers.at("authorization"), "Bearer tok") << r.target;
    }
  }
  // One request for the broken transfer and one for its continuation. The small file never went to
  // this host.
  ASSERT_EQ(file_host.size(), 2u);
  for (const auto& r : file_host) {
    EXPECT_TRUE(r.target.starts_with("/cdn/org/repo/model.safetensors?")) << r.target;
    EXPECT_NE(r.target.find("X-Amz-Signature="), std::string::npos) << r.target;
    EXPECT_FALSE(r.headers.contains("authorization")) << r.target;
  }
  // The second request goes on from the kept bytes: its Range came through the redirect.
  ASSERT_TRUE(file_host[1].headers.contains("range"));
  const auto range = file_host[1].headers.at("range");
  // A Range from zero would also be a Range header, so it is ruled out explicitly.
  EXPECT_TRUE(range.starts_with("bytes=") && !range.starts_with("bytes=0-")) << range;

  // What the product read: paths-info gives only the large file a checksum; the resolve
  // answers carry the hub's headers; a query string is no part of a revision.
  auto client = net::build_http_client({});
  // The requests from here on bypass the downloader and check the simulator's own answers, since
  // the tests above are worth only as much as its likeness to the hub.
  net::HttpRequest info;
  info.method = net::HttpMethod::Post;
  info.url = hub_.endpoint() + "/api/models/org/repo/paths-info/main?expand=1";
  info.body = R"({"paths":["config.json","model.safetensors"]})";
  auto got = client->send(info);
  ASSERT_TRUE(got);
  auto entries = nlohmann::json::parse(got->body);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["type"], "file");
  // A small file is identified by its git blob hash, which also covers a header and so differs
  // from a plain hash of the contents. Only the large file has a SHA-256 to compare against.
  EXPECT_EQ(entries[0]["oid"], hubsim::HubSim::git_blob_oid(R"({"model_type":"x"})"));
  EXPECT_FALSE(entries[0].contains("lfs"));
  EXPECT_EQ(entries[1]["lfs"]["oid"], hubsim::HubSim::sha256_hex(weights));
  net::HttpRequest head;
  head.method = net::HttpMethod::Head;
  // The size, checksum and commit headers are on the redirect answer itself and would be lost if
  // the client followed it.
  head.follow_redirects = false;
  head.url = hub_.endpoint() + "/org/repo/resolve/main/model.safetensors?download=true";
  got = client->send(head);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->header("X-Linked-Size"), std::to_string(weights.size()));
  EXPECT_EQ(got->header("X-Linked-Etag"), "\"" + hubsim::HubSim::sha256_hex(weights) + "\"");
  EXPECT_EQ(got->header("X-Repo-Commit"), std::string(40, 'a'));
  EXPECT_TRUE(got->header("ETag"));
  // The file host takes only what the hub signed.
  net::HttpRequest forged;
  forged.url = "http://127.0.0.2:" + std::to_string(hub_.other_port()) +
               "/cdn/org/repo/model.safetensors?X-Amz-Expires=3600&X-Amz-Signature=0";
  // The path is right but the signature isn't one the hub issued, so the file host answers 403.
  got = client->send(forged);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 403);
  // The tree listing.
  net::HttpRequest tree;
  tree.url = hub_.endpoint() + "/api/models/org/repo/tree/main?recursive=true";
  got = client->send(tree);
  ASSERT_TRUE(got);
  auto listed = nlohmann::json::parse(got->body);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["path"], "config.json");
  EXPECT_EQ(listed[1]["path"], "model.safetensors");
}

TEST_F(DownloadE2E, AStalledStreamIsDroppedAndResumed) {
  Timings t;
  // A stream that stays silent for this long is given up. The short limit keeps the test quick and
  // holds until the end of its scope.
  t.download_stall = 150ms;
  ScopedTimings scoped(t);
  hub_.add_file("org/repo", "z.bin", bytes(200000, 16));
  FileScript s;
  s.stall_after = 70000;  // the first request goes silent, never released
  s.faults = 1;
  hub_.script("org/repo", "z.bin", s);
  run(req("m14", std::vector<std::string>{"z.bin"}));
  ASSERT_EQ(last_name(), "download-done");
  EXPECT_EQ(read_file(model("m14") / "z.bin"), bytes(200000, 16));
  const auto gets = hub_.count("GET", "/org/repo/resolve/");
  EXPECT_EQ(gets, 2u);
  // The second request went on from the bytes kept: nothing fetched twice.
  EXPECT_EQ(hub_.bytes_sent("org/repo", "z.bin"), 200000u);
}

TEST_F(DownloadE2E, AfterAChecksumMismatchABrokenStreamStillResumes) {
  const std::string data = bytes(200 * 1024, 21);
  hub_.add_file("org/repo", "cr.bin", data);
  FileScript s;
  FileScript corrupt;
  corrupt.corrupt = true;
  FileScript broken;
  broken.drop_after = 100 * 1024;
  // The first request gets the corrupt answer, the second the broken one, and later requests are
  // served normally.
  s.sequence = {corrupt, broken};
  hub_.script("org/repo", "cr.bin", s);
  run(req("m20", std::vector<std::string>{"cr.bin"}));
  ASSERT_EQ(last_name(), "download-done");
  EXPECT_EQ(read_file(model("m20") / "cr.bin"), data);
  std::vector<std::string> ranges;
  for (const auto& r : hub_.requests()) {
    // Requests that follow a redirect have another path, so each attempt is counted once.
    if (r.target.find("/resolve/") == std::string::npos) continue;
    ranges.push_back(r.headers.contains("range") ? r.headers.at("range") : "");
  }
  // Whole file (corrupt), again from zero (broken at 100 KiB), then on from the kept bytes.
  ASSERT_EQ(ranges.size(), 3u);
  // After a mismatch none of the staged bytes can be relied on, so the retry starts over. The
  // later break must still resume, which shows that the restart didn't switch resuming off.
  EXPECT_TRUE(ranges[1].starts_with("bytes=0-")) << ranges[1];
  ASSERT_TRUE(ranges[2].starts_with("bytes=")) << ranges[2];
  EXPECT_GE(std::stoull(ranges[2].substr(6)), 64u * 1024) << ranges[2];
  // The whole file, then 100 KiB, then whatever lay past the resume point. If that point is
  // 102400, the sum is 204800 + 102400 + 102400 = 409600.
  EXPECT_EQ(hub_.bytes_sent("org/repo", "cr.bin"),
            200u * 1024 + 100 * 1024 + (200 * 1024 - std::stoull(ranges[2].substr(6))));
}

// A hub that answers late must not hold a cancelled download: the entry goes at once and
// the same model can be downloaded again.
TEST_F(DownloadE2E, CancelEndsTheWaitForTheHubsAnswers) {
  hub_.add_file("org/repo", "q.bin", bytes(1000, 22));
  // Each case delays one of the two questions put to the hub before a transfer. The second gives a
  // full commit, so that paths-info is the first request and the delay falls there.
  struct Case {
    const char* what;
    std::atomic<int>* delay;
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> rev;
    const char* route;
  };
  const Case cases[] = {
      {"repository information", &hub_.repo_info_delay_ms, std::nullopt, std::nullopt, "GET"},
      {"paths-info", &hub_.paths_info_delay_ms, std::vector<std::string>{"q.bin"},
       std::string(40, 'a'), "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hub's log isn't cleared between cases, so the count taken now shows when this case's own
    // request has arrived.
    const auto asked = hub_.count(c.route, "/api/models/");
    // 8 s is longer than both the 2 s limit and the 7 s wait below, so a cancel that waited for
    // the answer would fail the test.
    c.delay->store(8000);
    ASSERT_TRUE(start_download(state_, env(), req("late", c.files, c.rev)));
    // Cancels only after the hub has the request, so that the download really is waiting for an
    // answer.
    ASSERT_TRUE(wait_for([&] { return hub_.count(c.route, "/api/models/") > asked; }));
    const auto t0 = std::chrono::steady_clock::now();
    cancel_download(state_, "late");
    ASSERT_TRUE(wait_for([&] { return !running("late"); }, 7s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    c.delay->store(0);
    hub_.release_stalls();
    ASSERT_TRUE(state_.wait_idle(10s));
    EXPECT_TRUE(named("download-error").empty());
    // Asked again, it starts and completes.
    run(req("late", c.files, c.rev));
    ASSERT_EQ(last_name(), "download-done");
    // Clears the installed model because the next case uses the same id.
    fsys::remove_all(model("late"));
    events_.clear();
  }
}

TEST_F(DownloadE2E, FailedPathsInfoLeavesAnotherCommitsStagingAlone) {
  // Staging of commit b, as an earlier download left it.
  fsys::create_directories(repo_staging() / "parts");
  // The staged commit differs from the one asked for below, so a download that made progress would
  // be entitled to clear this directory.
  std::ofstream(repo_staging() / "resume-revision") << std::string(40, 'b');
  std::ofstream(repo_staging() / "parts" / "x.bin.part") << "partial";
  hub_.add_file("org/repo", "x.bin", bytes(5000, 23));
  hub_.paths_info_status = 500;
  FileScript s;
  // Four refusals use up all the attempts, so not one byte of commit a ever arrives.
  s.statuses = {500, 500, 500, 500};
  hub_.script("org/repo", "x.bin", s);
  run(req("m21", std::vector<std::string>{"x.bin"}, std::string(40, 'a')));
  auto err = named("download-error");
  ASSERT_EQ(err.size(), 1u);
  const auto msg = err[0].payload["message"].get<std::string>();
  EXPECT_TRUE(msg.starts_with("x.bin: HTTP 500 for ")) << msg;
  // Nothing was fetched to take its place, so the other commit's partial file and its record have
  // to be left as they were.
  EXPECT_EQ(read_file(repo_staging() / "resume-revision"), std::string(40, 'b'));
  EXPECT_EQ(read_file(repo_staging() / "parts" / "x.bin.part"), "partial");
  const auto log = read_file(download_log_path());
  // The failed metadata request isn't reported to the user as the error. It shows only in the log,
  // as 0 of 1 files.
  EXPECT_NE(log.find(" org/repo: metadata for 0/1 files, cancelled=false\n"), std::string::npos)
      << log;
}

TEST_F(DownloadE2E, EmptyFilesKeepTheCatalogTotal) {
  hub_.add_file("org/repo", "empty-a", "");
  hub_.add_file("org/repo", "empty-b", "");
  auto r = req("m22");
  // The caller's estimate, while the files themselves add up to zero bytes.
  r.total_bytes = 1000;
  run(std::move(r));
  ASSERT_EQ(last_name(), "download-done");
  // Checked by type, because read_file gives an empty string for a missing file too.
  EXPECT_TRUE(fsys::is_regular_file(model("m22") / "empty-a"));
  auto progress = named("download-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["total_bytes"], 1000);
  // The finished download reports the full expected total as done, so the progress ends at 1000 of
  // 1000 and not at 0.
  EXPECT_EQ(progress.back().payload["done_bytes"], 1000);
}

TEST_F(DownloadE2E, TheTransferRunsOnWorkerCountThreadsWithFourTransferring) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("f" + std::to_string(i) + ".bin");
    hub_.add_file("org/repo", names.back(), bytes(40000, 30 + i));
    if (i >= 4) continue;
    // The first four hold their permits until released; the rest wait for one.
    FileScript s;
    s.stall_after = 1000;
    s.faults = 1;
    hub_.script("org/repo", names.back(), s);
  }
  ASSERT_TRUE(start_download(state_, env(), req("m23", names)));
  // Counts this process's threads by name through /proc, where each name ends in a newline. A
  // thread that ends between the listing and the read gives an empty name and isn't counted.
  auto workers = [] {
    int n = 0;
    for (const auto& t : fsys::directory_iterator("/proc/self/task")) {
      std::string comm = read_file(t.path() / "comm");
      if (comm == "qb-dl-worker\n") ++n;
    }
    return n;
  };
  const int want = static_cast<int>(worker_count(std::thread::hardware_concurrency()));
  // Both conditions are needed: the full set of worker threads has to exist at the moment when
  // four transfers hold the permits.
  ASSERT_TRUE(wait_for([&] { return hub_.max_concurrent_resolves() >= 4 && workers() == want; }))
      << workers() << " workers, " << want << " wanted";
  // Four files are stalled and eight more are waiting, so a fifth transfer would have shown up
  // here if the thread count were the only limit.
  EXPECT_EQ(hub_.max_concurrent_resolves(), 4);
  hub_.release_stalls();
  ASSERT_TRUE(state_.wait_idle(20s));
  ASSERT_EQ(last_name(), "download-done");
  // The maximum covers the whole run, so this also checks the remaining eight files after the
  // release.
  EXPECT_LE(hub_.max_concurrent_resolves(), 4);
}

// Without file sizes from the hub only the expected total bounds a download.
TEST_F(DownloadE2E, WithoutSizesTheExpectedTotalCapsTheDownload) {
  struct Case {
    std::uint64_t estimate;
    std::size_t real;
    bool installed;
  };
  // With a margin of 64 KiB, an estimate of 80 KiB still lets 100 KiB through, while 1000 bytes
  // plus the margin is 66536, far below 1 MiB.
  const Case cases[] = {
      {1000, 1024 * 1024, false},     // far past the estimate: stopped
      {80 * 1024, 100 * 1024, true},  // a little past: within the margin
      {0, 300 * 1024, true},          // no estimate: nothing to hold it to
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.real);
    // The repository keeps the files of earlier cases, so each case adds a file of its own and
    // asks for that one alone.
    const std::string file = "big" + std::to_string(n) + ".bin";
    hub_.add_file("org/repo", file, bytes(c.real, 40 + n));
    FileScript s;
    // If the hub gave a size, that would bound the transfer and the estimate would go untested.
    s.omit_meta = true;
    hub_.script("org/repo", file, s);
    auto e = env();
    e.tunables.size_margin = 64 * 1024;
    auto r = req("cap" + std::to_string(n), std::vector<std::string>{file});
    r.total_bytes = c.estimate;
    events_.clear();
    run(std::move(r), e);
    if (c.installed) {
      ASSERT_EQ(last_name(), "download-done");
      EXPECT_EQ(read_file(model("cap" + std::to_string(n)) / file).size(), c.real);
    } else {
      auto err = named("download-error");
      ASSERT_EQ(err.size(), 1u);
      const auto msg = err[0].payload["message"].get<std::string>();
      EXPECT_TRUE(msg.starts_with(file + ": the download passed ")) << msg;
      // The message quotes the estimate itself, not the estimate plus the margin.
      EXPECT_NE(msg.find("far more than the expected 1000; stopped"), std::string::npos) << msg;
      EXPECT_FALSE(fsys::exists(model("cap" + std::to_string(n))));
    }
    ++n;
  }
}

}  // namespace
}  // namespace qb::download
