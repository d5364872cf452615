// The engine runtime's pure rules and its commands against a scripted daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../daemon/scripted_server.hpp"
#include "daemon/control.hpp"
#include "engine/convert_line.hpp"
#include "engine/engine_commands.hpp"
#include "engine/probe.hpp"
#include "engine/receipts.hpp"
#include "engine/warmup.hpp"
#include "engine/watchers.hpp"

namespace {

using namespace qb::engine;
using qb::Json;
using qb::testing::http_reply;
using qb::testing::RecordedRequest;
using qb::testing::ScriptedServer;

// Exercises parsing rules by direct calls over tables of inputs, and runs engine commands against
// an in-process HTTP server that plays back queued replies. An EngineRuntime carries the daemon
// client, the event sink and replaceable hooks for port probing, relaunching and process listing,
// so a command can be driven without a real engine. Events go to a locked list that a test empties
// between cases, and the server's request log shows what was sent and in what order. Tests that
// start an engine first mark the watchers as started, which keeps background polling out of that
// log.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;  // "name payload"
  // The returned function keeps a pointer to this Capture, so the Capture must outlive every
  // runtime or copy of the sink that can still emit.
  EventSink sink() {
    return [this](std::string_view n, const Json& p) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(n) + " " + qb::dump_json(p));
    };
  }
  // Hands over the lines and leaves the list empty in one locked step, so the next case sees only
  // its own events and nothing emitted in between is lost.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

// The state's client and the one resolve_client builds point at the same address and carry no
// token. The sink refers to cap, so cap has to be declared before the runtime and live longer.
EngineRuntime runtime_for(const std::string& url, Capture& cap) {
  EngineRuntime rt;
  rt.state = new_engine_state_with(qb::daemon::new_daemon_client(url, std::nullopt));
  rt.resolve_client = [url] { return std::optional(qb::daemon::new_daemon_client(url, {})); };
  rt.sink = cap.sink();
  return rt;
}

TEST(EngineListenHost, LastHostArgumentWins) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
  } cases[] = {
      {{"--port", "8000", "--host", "0.0.0.0"}, "127.0.0.1"},
      {{"--host=", "localhost"}, "127.0.0.1"},
      {{"--host="}, "127.0.0.1"},
      {{"--host"}, "127.0.0.1"},
      {{}, "127.0.0.1"},
      {{"--hostname", "x"}, "127.0.0.1"},
      {{"--host", "LOCALHOST"}, "LOCALHOST"},
      {{"--host", "::1"}, "::1"},
      {{"--host", "a", "--host=b"}, "b"},
      {{"--host", "--host", "c"}, "c"},  // the element after --host is examined in turn
  };
  for (const auto& c : cases) EXPECT_EQ(engine_listen_host(c.args), c.host) << c.args.size();
}

class FakeTable : public qb::platform::ProcessTable {
 public:
  std::vector<qb::platform::ProcessLink> rows;
  std::vector<qb::platform::ProcessLink> links() const override { return rows; }
  std::optional<qb::platform::ProcessInfo> lookup(pid_t) const override { return std::nullopt; }
};

TEST(ProcessTree, BreadthFirstRootFirstLoopSafe) {
  FakeTable t;
  // 10 -> 11, 12; 11 -> 13; 12 -> 14; 14 -> 10 (a loop through a stale link); 20 unrelated.
  t.rows = {{12, 10}, {13, 11}, {11, 10}, {14, 12}, {10, 14}, {20, 1}};
  // Rows are {pid, parent}, and children follow row order: 10 yields 12 then 11, 12 yields 14, 11
  // yields 13. When 14 yields 10 again it is already in the list, which is what ends the walk.
  EXPECT_EQ(capture_engine_process_tree(t, 10), (std::vector<std::uint32_t>{10, 12, 11, 14, 13}));
  // A root that is gone from the snapshot still comes first.
  EXPECT_EQ(capture_engine_process_tree(t, 99), (std::vector<std::uint32_t>{99}));
  // A process name may itself contain parentheses and spaces, so the fields are counted from the
  // last closing one: after "c)" come the state S and then the parent 7. Splitting at the first
  // one would read the wrong field.
  EXPECT_EQ(qb::platform::parse_stat_ppid("42 (a) b) c) S 7 42 42 0"), 7);
  EXPECT_EQ(qb::platform::parse_stat_ppid("42 no-paren S 7"), std::nullopt);
}

TEST(ConvertLine, ParseAndStrip) {
  EXPECT_EQ(parse_convert_line("QBCONVERT dense 10 20"), (ConvertLine{"dense", 10, 20}));
  // The ideographic space U+3000 separates words like a plain space, one leading plus is accepted,
  // and words after the second number are ignored.
  EXPECT_EQ(parse_convert_line("  QBCONVERT\u3000experts +7 9 extra words "),
            (ConvertLine{"experts", 7, 9}));
  // The long number is 2^64, one more than an unsigned 64-bit value can hold, and must be rejected
  // rather than wrapped to 0. A plus needs a digit right after it, and the marker is case
  // sensitive.
  for (const char* bad : {"QBCONVERT other 1 2", "QBCONVERT dense 1", "QBCONVERT dense -1 2",
                          "QBCONVERT dense 18446744073709551616 2", "QBCONVERT dense + 2",
                          "QBCONVERT dense ++1 2", "qbconvert dense 1 2"})
    EXPECT_EQ(parse_convert_line(bad), std::nullopt) << bad;

  // Three outcomes: no value when nothing stands before the marker, so there is no text to show;
  // the leading text with true when a valid marker follows it; the unchanged text with false
  // otherwise. The log pump turns the true flag into the kind "progress".
  EXPECT_EQ(strip_convert_marker("QBCONVERT dense 1 2"), std::nullopt);
  EXPECT_EQ(strip_convert_marker(" \t QBCONVERT finalize 1 2"), std::nullopt);
  // The text before the marker loses its trailing blanks, the no-break space U+00A0 included.
  EXPECT_EQ(strip_convert_marker("layer 3 \u00a0QBCONVERT dense 1 2 "),
            (ShownText{"layer 3", true}));
  EXPECT_EQ(strip_convert_marker("x QBCONVERT nope"), (ShownText{"x QBCONVERT nope", false}));
  EXPECT_EQ(strip_convert_marker("ends QBCONVERT"), (ShownText{"ends QBCONVERT", false}));
  EXPECT_EQ(strip_convert_marker("plain"), (ShownText{"plain", false}));
}

TEST(GpuArg, VersionRuleAndHelpScan) {
  // Parts compare as numbers, so 0.1.10 is above 0.1.3 although it sorts lower as text, and a
  // suffix such as .dev1 does not matter.
  for (const char* v : {"0.1.3", "0.2.0", "1.0.0", "0.1.3.dev1", " 0.1.10 "})
    EXPECT_EQ(version_takes_gpu_arg(v), true) << v;
  // An older version gives no value rather than false, the same as one that can't be read. A
  // leading v, a missing or empty part, and a number too large for 64 bits all count as
  // unreadable.
  for (const char* v : {"0.1.2", "0.0.9", "v0.1.5", "0.1", "1..2", "", "99999999999999999999.0.0"})
    EXPECT_EQ(version_takes_gpu_arg(v), std::nullopt) << v;

  // The flag has to be the first word of a help line and end at a blank, a comma or the end of the
  // text. That keeps out --gpus, --gpu=ID and a mention in the middle of a sentence.
  EXPECT_TRUE(help_lists_gpu_arg("usage\n  --gpu GPU  desc\n"));
  EXPECT_TRUE(help_lists_gpu_arg("--gpu"));
  EXPECT_TRUE(help_lists_gpu_arg("\t--gpu, -g  select"));
  EXPECT_FALSE(help_lists_gpu_arg("  --gpus GPUS\n"));
  EXPECT_FALSE(help_lists_gpu_arg("  --gpu=ID\n"));
  EXPECT_FALSE(help_lists_gpu_arg("use --gpu here\n"));

  EXPECT_EQ(parse_version_output("quillberg version 0.1.2\n"), "0.1.2");
  EXPECT_EQ(parse_version_output("quillberg version \n"), std::nullopt);
  EXPECT_EQ(parse_version_output("quillberg 0.1.2"), std::nullopt);
  // Invalid bytes are replaced, not a reason to give up.
  EXPECT_EQ(parse_version_output("quillberg version 0.1.2\xff\n"), "0.1.2\xEF\xBF\xBD");
}

// A binary on this machine says nothing about a daemon on another host. The hook records whether
// its path was even asked for, so the address check has to come before the lookup.
TEST(GpuArg, NonLocalDaemonAnswersNullWithoutRunningAnything) {
  Capture cap;
  auto rt = runtime_for("http://192.168.1.5:9", cap);
  bool ran = false;
  rt.qb_binary = [&] {
    ran = true;
    return std::filesystem::path("/nonexistent/qb");
  };
  EXPECT_EQ(probe_gpu_arg_support(rt, false), std::nullopt);
  EXPECT_FALSE(ran);
}

TEST(LogPump, RecordsCursorAndSkippedLines) {
  Capture cap;
  // The cursor holds the sequence number to ask for next, one past the last record taken: seq 41
  // makes it 42. It is shared by all cases and is set, not raised to a maximum, which is why seq 1
  // then takes it back to 2 and the rejected lines after it leave it there.
  std::atomic<std::uint64_t> cursor{5};
  auto sink = cap.sink();
  struct Case {
    std::string line;
    std::uint64_t cursor;
    std::vector<std::string> events;
  } cases[] = {
      {R"(data: {"seq":41,"kind":"stderr","text":"hello"})",
       42,
       {R"(engine-log {"stream":"stdout","line":"hello","kind":"stderr"})"}},
      {R"(data:   {"seq":1,"text":"no kind"}  )"
       "\r",
       2,
       {R"(engine-log {"stream":"stdout","line":"no kind","kind":"line"})"}},
      {R"(data: {"seq":7,"kind":null,"text":"x"})", 2, {}},
      {R"(data: {"kind":"line","text":"x"})", 2, {}},
      {R"(data: {"seq":7,"kind":"line"})", 2, {}},
      {R"(data: {"seq":7,"seq":8,"text":"dup"})", 2, {}},
      {R"( data: {"seq":9,"text":"x"})", 2, {}},
      {"event: log", 2, {}},
      {"id: 3", 2, {}},
      {": keepalive", 2, {}},
      {"", 2, {}},
      {R"(data: {"seq":10,"text":"QBCONVERT dense 1 2"})", 11, {}},
      {R"(data: {"seq":11,"text":"shard 1  QBCONVERT experts 3 4"})",
       12,
       {R"(engine-log {"stream":"stdout","line":"shard 1","kind":"progress"})"}},
  };
  // A record that can't be used still returns true and leaves the cursor alone: a missing seq or
  // text, a repeated key, or a kind that is null, whereas an absent kind becomes "line". A pure
  // conversion marker differs: it emits nothing here but does advance the cursor, from 2 to 11 for
  // seq 10, so it is not requested again.
  for (const auto& c : cases) {
    EXPECT_TRUE(pump_engine_log_line(c.line, cursor, sink)) << c.line;
    EXPECT_EQ(cursor.load(), c.cursor) << c.line;
    EXPECT_EQ(cap.take(), c.events) << c.line;
  }
  // A lone 0xFF byte is not valid UTF-8, and this is the one input here that makes the pump return
  // false.
  EXPECT_FALSE(pump_engine_log_line("data: \xff", cursor, sink));
}

TEST(ExitWatcher, OneExitPerEngineSeenWithPid) {
  using qb::daemon::DaemonStatus;
  using S = qb::daemon::DaemonResult<DaemonStatus>;
  // Builds one poll result. The code -100 is a marker for "running, but no pid reported" and is
  // turned into an empty exit code, so a case can't use it as a real one.
  auto run = [](std::optional<std::uint32_t> pid, std::optional<std::int32_t> code = {}) {
    DaemonStatus s;
    s.running = pid.has_value() || code == -100;
    s.pid = pid;
    s.lastExitCode = code == -100 ? std::nullopt : code;
    return S(s);
  };
  S down = std::unexpected(
      qb::daemon::DaemonError{qb::daemon::DaemonErrorKind::Unreachable, "daemon-unreachable"});
  S running_no_pid = run(std::nullopt, -100);
  auto downs = [&](std::size_t n) { return std::vector<S>(n, down); };
  auto cat = [](std::vector<S> a, const std::vector<S>& b, const std::vector<S>& c = {},
                const std::vector<S>& d = {}, const std::vector<S>& e = {}) {
    for (const auto* p : {&b, &c, &d, &e}) a.insert(a.end(), p->begin(), p->end());
    return a;
  };
  // A change from pid 500 straight to 501 yields no exit, while a stop yields one that carries the
  // pid last seen. While the daemon is unreachable the exit is held back, and if it is finally
  // reported its code is null, because nobody could read it.
  struct Case {
    const char* what;
    std::vector<S> polls;
    std::vector<std::string> events;
  } cases[] = {
      {"500 then stopped",
       {run(500), run(std::nullopt, 1), run(std::nullopt, 1)},
       {R"({"code":1,"pid":500})"}},
      {"500 then running without pid", {run(500), running_no_pid}, {R"({"code":null,"pid":500})"}},
      {"500, down, stopped",
       {run(500), down, down, down, run(std::nullopt, -9)},
       {R"({"code":-9,"pid":500})"}},
      {"500 then 501", {run(500), run(501)}, {}},
      {"stopped from the start", {run(std::nullopt, 3), run(std::nullopt, 3)}, {}},
      {"first poll down, then seen and gone",
       {down, run(7), run(std::nullopt)},
       {R"({"code":null,"pid":7})"}},
      // Polls are one second apart and the grace is ten seconds.
      {"daemon gone with its engine: one exit once the grace has passed",
       cat({run(500)}, downs(15), {run(std::nullopt, 1)}),
       {R"({"code":null,"pid":500})"}},
      {"outages shorter than the grace, the engine still there",
       cat({run(500)}, downs(9), {run(500)}, downs(9), {run(500)}),
       {}},
      {"an unreachable daemon that ran no engine", cat({run(std::nullopt, 3)}, downs(15)), {}},
      {"first poll down and the daemon never seen", cat({down}, downs(15)), {}},
      {"the engine seen again after such an exit is followed again",
       cat({run(500)}, downs(11), {run(500), run(std::nullopt, 0)}),
       {R"({"code":null,"pid":500})", R"({"code":0,"pid":500})"}},
  };
  // Poll i is stamped t0 plus i seconds, so no test has to sleep. With eleven failed polls the
  // last comes ten seconds after the first and just reaches the grace, while nine span eight
  // seconds and stay below it.
  const auto t0 = ExitTracker::Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    ExitTracker t(std::chrono::seconds(10));
    // The first poll only sets the starting point and yields no event, so an engine already
    // stopped at that time is never reported as an exit.
    t.first(c.polls.front());
    std::vector<std::string> got;
    for (std::size_t i = 1; i < c.polls.size(); ++i) {
      auto at = t0 + std::chrono::seconds(static_cast<long>(i));
      if (auto e = t.next(c.polls[i], at)) got.push_back(qb::dump_json(*e));
    }
    EXPECT_EQ(got, c.events) << c.what;
  }
}

TEST(WarmupText, ExitStatus) {
  // Takes {exit code, signal}, and a nonzero signal decides the wording. The large negative code
  // is shown as its unsigned 32-bit pattern: 4294967296 - 1073741819 = 3221225477, which is
  // 0xc0000005.
  EXPECT_EQ(warmup_exit_text({1, 0}), "exit code: 1");
  EXPECT_EQ(warmup_exit_text({-1073741819, 0}), "exit code: 0xc0000005");
  EXPECT_EQ(warmup_exit_text({0, 9}), "signal: 9 (SIGKILL)");
}

// The server's handler reads the script under the mutex, so both are declared before the server
// and destroyed after it. The runtime comes last because it needs the server's address and the
// capture.
class Scripted : public ::testing::Test {
 protected:
  std::mutex mu;
  std::map<std::string, std::vector<qb::testing::Reply>> script;  // "GET /path" -> replies
  ScriptedServer server{[this](const RecordedRequest& r) {
    std::lock_guard lk(mu);
    // The query is cut off for the lookup, so "/engine/logs?since=9" finds the replies for "GET
    // /engine/logs". The request log keeps the full target.
    auto key = r.method + " " + r.target.substr(0, r.target.find('?'));
    auto& q = script[key];
    if (q.empty()) return http_reply(404, R"({"detail":"not scripted"})");
    auto rep = q.front();
    // The last reply is never removed and answers all later requests for that key, so a test
    // queues several only where the answers must differ. An unscripted key gets a 404.
    if (q.size() > 1) q.erase(q.begin());
    return rep;
  }};
  Capture cap;
  EngineRuntime rt = runtime_for(server.url(), cap);
  void on(const std::string& key, std::vector<qb::testing::Reply> replies) {
    std::lock_guard lk(mu);
    script[key] = std::move(replies);
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  void SetUp() override {
    rt.state->daemon->watchers_started->store(true);  // no watcher threads here
  }
};

TEST_F(Scripted, StartChecksThePortOnlyWhenTheDaemonSaysNotRunning) {
  std::vector<std::string> probed;
  qb::daemon::PortProbe answer;
  rt.probe_port = [&](const std::string& h, std::uint16_t p) {
    probed.push_back(h + ":" + std::to_string(p));
    return answer;
  };
  // These are pids of an engine this runtime stopped earlier. When the port's owner is one of
  // them, the error calls it "qb serve" instead of the probed name "python".
  rt.state->stopped_engine_pids = {300, 301};
  answer = {qb::daemon::PortProbe::Kind::Owned, 301, "python"};
  on("GET /engine/status", {http_reply(200, R"({"running":false,"pid":12})")});
  auto r = engine_start(rt, "/m", 8000, {"--host", "0.0.0.0"});
  EXPECT_EQ(r.error(), "port-in-use:8000:301:qb serve");
  EXPECT_EQ(probed, std::vector<std::string>{"127.0.0.1:8000"});

  // Pid 0 means the owner is not known. It must not match the list even when the list holds 0, so
  // the name stays "unknown".
  answer = {qb::daemon::PortProbe::Kind::Owned, 0, "unknown"};
  rt.state->stopped_engine_pids = {0};
  EXPECT_EQ(engine_start(rt, "/m", 8000, {}).error(), "port-in-use:8000:0:unknown");
  answer = {qb::daemon::PortProbe::Kind::Reserved, 0, ""};
  EXPECT_EQ(engine_start(rt, "/m", 8000, {}).error(), "port-reserved:8000");
  // Three refused starts made three status requests and no start request: the port check comes
  // between the two and ends the command.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /engine/status", "GET /engine/status",
                                               "GET /engine/status"}));

  // A refused start keeps the list; a good one empties it.
  answer = {};
  on("POST /engine/start",
     {http_reply(409, R"({"detail":"busy"})"), http_reply(200, R"({"pid":77})")});
  EXPECT_EQ(engine_start(rt, "/m", 8000, {}).error(), "daemon 409: busy");
  EXPECT_EQ(rt.state->stopped_engine_pids, std::vector<std::uint32_t>{0});
  EXPECT_EQ(engine_start(rt, "/m", 8000, {"--x"}), 77u);
  EXPECT_TRUE(rt.state->stopped_engine_pids.empty());
  auto body = server.requests().back().body;
  EXPECT_EQ(body, R"({"args":["--x"],"model":"/m","port":8000})");

  // Running engine or a failed status: no port check.
  probed.clear();
  // The first reply says an engine is running, the second is an error status; in both cases the
  // start request goes out and the daemon decides. Its reply has no pid, which comes back as 0.
  on("GET /engine/status", {http_reply(200, R"({"running":true,"pid":5})"), http_reply(500, "x")});
  on("POST /engine/start", {http_reply(200, R"({})")});
  EXPECT_EQ(engine_start(rt, "/m", 8000, {}), 0u);
  EXPECT_EQ(engine_start(rt, "/m", 8000, {}), 0u);
  EXPECT_TRUE(probed.empty());
}

TEST_F(Scripted, StartAgainstAnUnreachableDaemonFailsWithTheStartError) {
  Capture c2;
  auto dead = runtime_for("http://127.0.0.1:1", c2);
  dead.state->daemon->watchers_started->store(true);
  bool probed = false;
  dead.probe_port = [&](const std::string&, std::uint16_t) {
    probed = true;
    return qb::daemon::PortProbe{};
  };
  // The hook reports success though nothing listens at the address. The command must not try again
  // in a loop: it launches once, then returns the connection error without having checked the
  // port.
  int relaunched = 0;
  dead.relaunch_daemon = [&](const EngineRuntime& r, const qb::daemon::DaemonClient& c) {
    EXPECT_EQ(c.base_url, "http://127.0.0.1:1");
    EXPECT_TRUE(r.sink);
    ++relaunched;
    return std::optional<std::string>();  // as if a daemon had answered the launch
  };
  auto r = engine_start(dead, "/m", 8000, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("daemon-unreachable: http://127.0.0.1:1 (")) << r.error();
  EXPECT_FALSE(probed);
  EXPECT_EQ(relaunched, 1);  // the launch was tried once, as start-up tries it
}

TEST_F(Scripted, StartRelaunchesADeadDaemonThenStartsOnIt) {
  // Closes the connection without a reply, which the client sees as an unreachable daemon. The
  // relaunch therefore follows the first request, and the status is asked again before the port
  // check, since the first attempt told nothing about an engine.
  qb::testing::Reply gone;
  gone.close_only = true;
  on("GET /engine/status", {gone, http_reply(200, R"({"running":false})")});
  on("POST /engine/start", {http_reply(200, R"({"pid":91})")});
  std::vector<std::string> seen;
  rt.probe_port = [&](const std::string&, std::uint16_t) {
    seen.push_back("port check");
    return qb::daemon::PortProbe{};
  };
  rt.relaunch_daemon = [&](const EngineRuntime&, const qb::daemon::DaemonClient&) {
    seen.push_back("relaunch after " + std::to_string(server.requests().size()) + " requests");
    return std::optional<std::string>();
  };
  EXPECT_EQ(engine_start(rt, "/m", 8000, {}), 91u);
  EXPECT_EQ(seen, (std::vector<std::string>{"relaunch after 1 requests", "port check"}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /engine/status", "GET /engine/status",
                                               "POST /engine/start"}));

  // A daemon that answers, even with an error status or an unreadable body, is not launched
  // again.
  for (const auto& answer : {http_reply(500, "x"), http_reply(200, "not json")}) {
    seen.clear();
    on("GET /engine/status", {answer});
    on("POST /engine/start", {http_reply(200, R"({"pid":92})")});
    EXPECT_EQ(engine_start(rt, "/m", 8000, {}), 92u);
    EXPECT_TRUE(seen.empty());
  }
}

// Eight starts run at once against a dead address. One becomes the launcher, and the other seven
// wait and take its result, here a failure text that all eight append to their own error.
TEST(SharedRelaunch, StartsThatComeWhileOneRunsTakeItsOutcome) {
  // Nothing listens at the address: every start finds the daemon dead and needs a relaunch.
  Capture c;
  auto rt = runtime_for("http://127.0.0.1:" + std::to_string(qb::testing::free_port()), c);
  rt.state->daemon->watchers_started->store(true);
  constexpr int kStarts = 8;
  std::atomic<int> launches{0};
  std::optional<std::string> outcome = "the port is held";
  rt.relaunch_daemon = [&](const EngineRuntime& r, const qb::daemon::DaemonClient&) {
    ++launches;
    // Held until every other start waits for this launch: none may launch on its own.
    for (int i = 0; i < 20000; ++i) {
      {
        // The hook takes the relaunch mutex itself, so engine_start must have released it before
        // calling, or this would deadlock. The loop gives up after 20000 short sleeps, so a broken
        // count fails the test instead of hanging it.
        std::lock_guard lk(r.state->relaunch.mu);
        if (r.state->relaunch.waiting == kStarts - 1) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return outcome;
  };
  std::vector<std::string> errors(kStarts);
  {
    // The threads are joined when this block ends, so the results can be read afterwards without a
    // lock. Each thread writes its own slot of a vector that is already full size.
    std::vector<std::jthread> starts;
    for (int i = 0; i < kStarts; ++i)
      starts.emplace_back([&, i] {
        auto r = engine_start(rt, "/m", 8000, {});
        errors[i] = r ? "started" : r.error();
      });
  }
  EXPECT_EQ(launches.load(), 1);
  for (const auto& e : errors) {
    EXPECT_TRUE(e.starts_with("daemon-unreachable: " + rt.state->daemon->base_url + " (")) << e;
    EXPECT_TRUE(e.ends_with("; relaunch failed: the port is held")) << e;
  }
  EXPECT_EQ(rt.state->relaunch.waiting, 0);

  // A start after that launch ended tries again; one that answered lets the start go on
  // to the daemon's status (still unreachable here).
  outcome.reset();
  rt.relaunch_daemon = [&](const EngineRuntime&, const qb::daemon::DaemonClient&) {
    ++launches;
    return outcome;
  };
  auto again = engine_start(rt, "/m", 8000, {});
  EXPECT_EQ(launches.load(), 2);
  EXPECT_TRUE(again.error().starts_with("daemon-unreachable: ")) << again.error();
  EXPECT_EQ(again.error().find("relaunch"), std::string::npos) << again.error();

  // A launch that throws still ends its turn.
  rt.relaunch_daemon = [](const EngineRuntime&,
                          const qb::daemon::DaemonClient&) -> std::optional<std::string> {
    throw std::runtime_error("no thread");
  };
  // The exception reaches the caller, but the running flag is cleared and a failure text is stored
  // first. If the flag stayed set, later starts would wait for a launch that never ends.
  EXPECT_THROW((void)engine_start(rt, "/m", 8000, {}), std::runtime_error);
  EXPECT_FALSE(rt.state->relaunch.running);
  EXPECT_EQ(rt.state->relaunch.failure, "the relaunch was interrupted");
}

TEST_F(Scripted, StopCapturesTheTreeAndStatusMaps) {
  FakeTable t;
  t.rows = {{501, 500}, {502, 501}, {9, 1}};
  rt.processes = &t;
  on("GET /engine/status", {http_reply(200, R"({"running":true,"pid":500,"model":"/m"})"),
                            http_reply(200, R"({"running":false,"pid":3})")});
  on("POST /engine/stop", {http_reply(200, R"({"stopped":true,"accounting":{"receiptId":"r1"}})"),
                           http_reply(200, R"({"stopped":false,"already":true})")});
  auto s = engine_stop(rt, true);
  ASSERT_TRUE(s) << s.error();
  // Pid 500 comes from the status request made before the stop; 501 is its child and 502 its
  // grandchild, while 9 is unrelated. The tree has to be read before the stop, as the parent links
  // are gone once the processes have ended.
  EXPECT_EQ(rt.state->stopped_engine_pids, (std::vector<std::uint32_t>{500, 501, 502}));
  EXPECT_EQ(server.requests()[1].body, R"({"force":true})");
  ASSERT_TRUE(engine_stop(rt, false));  // not running: the list stays
  EXPECT_EQ(rt.state->stopped_engine_pids.size(), 3u);

  // A running engine with no uptime reports 0, while a stopped one reports null and drops the pid
  // and model the daemon still sends. A failed status request looks the same as a stopped engine.
  on("GET /engine/status",
     {http_reply(200, R"({"running":true})"),
      http_reply(200, R"({"running":false,"pid":4,"model":"/m"})"), http_reply(500, "x")});
  EXPECT_EQ(qb::dump_json(engine_status(rt)),
            R"({"running":true,"pid":null,"modelPath":null,"uptimeS":0})");
  EXPECT_EQ(qb::dump_json(engine_status(rt)),
            R"({"running":false,"pid":null,"modelPath":null,"uptimeS":null})");
  EXPECT_EQ(qb::dump_json(engine_status(rt)),
            R"({"running":false,"pid":null,"modelPath":null,"uptimeS":null})");
  EXPECT_EQ(qb::dump_json(engine_backend(rt)),
            R"({"kind":"daemon","daemonUrl":")" + server.url() + R"(","os":"linux"})");
  // A default runtime has no daemon state, so the commands must check for that before using a
  // client.
  EngineRuntime none;
  EXPECT_EQ(qb::dump_json(engine_backend(none)),
            R"({"kind":"unconfigured","daemonUrl":null,"os":"linux"})");
  EXPECT_EQ(daemon_shutdown(none).error(), "not in daemon mode (no daemon backend to stop)");
}

TEST_F(Scripted, DaemonShutdownDropsTheReceiptWhenTheShutdownFails) {
  // The single stop reply serves both calls. In the first the shutdown fails and the result is
  // just the error; in the second it succeeds and the receipt is part of the result.
  on("POST /engine/stop", {http_reply(200, R"({"stopped":true,"accounting":{"receiptId":"r"}})")});
  on("POST /shutdown", {http_reply(500, "boom"), http_reply(200, "{}")});
  EXPECT_EQ(daemon_shutdown(rt).error(), "daemon 500: boom");
  auto ok = daemon_shutdown(rt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->accounting->receiptId, "r");
  EXPECT_TRUE(cap.take().empty());  // the caller gets the receipt, nothing is broadcast
}

TEST_F(Scripted, PendingAndAck) {
  // A reply without a receipts list counts as an empty one. Within a receipt the id is required
  // and its absence fails the whole call with an error naming the field, while other absent fields
  // become 0, null or false.
  on("GET /accounting/pending",
     {http_reply(200, "{}"), http_reply(200, R"({"receipts":[{"receiptId":"a"}]})"),
      http_reply(200, R"({"receipts":[{"createdAt":1}]})"),
      http_reply(404, R"({"detail":"Not Found"})")});
  on("POST /accounting/ack", {http_reply(200, R"({"ok":true})"), http_reply(200, "")});
  EXPECT_EQ(qb::dump_json(write_pending_receipts(*accounting_pending(rt))), R"({"receipts":[]})");
  EXPECT_EQ(
      qb::dump_json(write_pending_receipts(*accounting_pending(rt))),
      R"({"receipts":[{"receiptId":"a","createdAt":0,"instanceId":null,"modelId":null,"promptTokensTotal":null,"completionTokensTotal":null,"uptimeS":null,"drainComplete":false,"degraded":false,"bestEffort":false,"reason":null}]})");
  auto bad = accounting_pending(rt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("bad daemon response: ")) << bad.error();
  EXPECT_NE(bad.error().find("receiptId"), std::string::npos) << bad.error();
  EXPECT_EQ(accounting_pending(rt).error(), "daemon 404: Not Found");

  EXPECT_TRUE(accounting_ack(rt, "a"));
  EXPECT_EQ(server.requests().back().body, R"({"receiptId":"a"})");
  // The status is 200 but the body is empty and so not JSON. That must be an error, because the
  // caller would otherwise take the receipt as acknowledged.
  auto empty = accounting_ack(rt, "b");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("bad daemon response: ")) << empty.error();
}

TEST_F(Scripted, TokenWithControlCharactersIsRefusedBeforeAnyRequest) {
  // A line break would end the header the token is sent in and begin another one. Tab and 0x7f are
  // refused by the same rule, and both the plain request and the log stream have to apply it
  // before connecting.
  for (const char* token : {"abc\r\nX-Evil: 1", "abc\n", "a\tb", "a\x7f"}) {
    auto c = qb::daemon::new_daemon_client(server.url(), std::string(token));
    auto st = qb::daemon::daemon_engine_status(c);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find("daemon token holds a control character"), std::string::npos)
        << st.error().text;
    auto stream = open_daemon_log_stream(c, 0, [](std::string_view) { return true; });
    EXPECT_FALSE(stream);
  }
  EXPECT_TRUE(server.requests().empty());
  // /health carries no token, so it is still asked.
  on("GET /health", {http_reply(200, R"({"version":"1.0.0"})")});
  auto c = qb::daemon::new_daemon_client(server.url(), std::string("a\nb"));
  EXPECT_EQ(qb::daemon::daemon_health_version(c), "1.0.0");
}

TEST_F(Scripted, LogStreamRefusedAndRecordsRead) {
  on("GET /engine/logs",
     {http_reply(503, "no"), http_reply(200,
                                        "data: {\"seq\":3,\"text\":\"a\"}\n\n: keepalive\n"
                                        "data: {\"seq\":4,\"kind\":\"stderr\",\"text\":\"b\"}",
                                        "text/event-stream")});
  std::atomic<std::uint64_t> cursor{0};
  auto sink = cap.sink();
  auto pump = [&](std::string_view l) { return pump_engine_log_line(l, cursor, sink); };
  EXPECT_EQ(open_daemon_log_stream(*rt.state->daemon, 9, pump).error(),
            "daemon 503: log stream refused");
  // The starting number in the address is the argument 9, not the cursor. The two records move the
  // cursor to 4 + 1 = 5 and give two events; the blank and keepalive lines give none.
  EXPECT_TRUE(open_daemon_log_stream(*rt.state->daemon, 9, pump));
  EXPECT_EQ(server.requests().back().target, "/engine/logs?since=9");
  EXPECT_EQ(cursor.load(), 5u);  // the last line without its line feed counts
  EXPECT_EQ(cap.take().size(), 2u);
}

TEST_F(Scripted, WarmupRecordMarkAndRead) {
  // The process id in the name keeps test runs at the same time apart, and the folder is cleared
  // first in case an earlier process had the same id.
  auto dir = std::filesystem::temp_directory_path() / ("qb-warm-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  rt.config_dir = dir;
  // Something left at "<record>.tmp.<pid>" (a crashed writer, a folder) must not stop the
  // record: each write takes a temporary name of its own.
  const auto leftover = dir / ("warmup.json.tmp." + std::to_string(::getpid()));
  std::filesystem::create_directories(leftover);
  on("GET /health", {http_reply(200, R"({"version":"0.2.0"})")});
  EXPECT_FALSE(is_model_warmed(rt, "m"));
  mark_model_warmed(rt, "m");
  EXPECT_TRUE(is_model_warmed(rt, "m"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted before the comparison. Just the record
  // and the old leftover may remain: a finished write leaves no temporary file of its own.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"warmup.json", leftover.filename().string()}));
  auto file = dir / "warmup.json";
  auto before = std::filesystem::last_write_time(file);
  mark_model_warmed(rt, "m");  // same version: not rewritten
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
  { std::ofstream(file) << R"({"m":"0.2.0","n":3})"; }
  // One value that is not a string makes the whole record read as empty, the valid entry for m
  // included. The next mark then writes a new record that holds k alone.
  EXPECT_TRUE(load_warmup_record(dir).empty());
  mark_model_warmed(rt, "k");
  EXPECT_EQ(load_warmup_record(dir), (std::map<std::string, std::string>{{"k", "0.2.0"}}));
  on("GET /health", {http_reply(200, R"({})")});
  mark_model_warmed(rt, "z");  // no version: untouched
  EXPECT_EQ(load_warmup_record(dir).size(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
