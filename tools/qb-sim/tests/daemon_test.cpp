// The daemon's HTTP API as the back end's daemon client uses it, with its faults.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fixture.hpp"

namespace simtest {
namespace {

using json = nlohmann::json;

// Drives the daemon over HTTP and checks statuses, bodies and what happens to the engine process
// behind it. start_daemon brings up a daemon on `port`, and start_engine makes it launch an engine
// that listens on a port of its own. Behaviour is changed by knobs, set before the start or
// through /_sim/knobs, and by faults, which replace the answers of chosen paths. State that
// changes after an answer has been sent is polled with wait_until, while log streams are read
// until a predicate accepts the text so far. The helper here gives a process's command line as one
// searchable string.
std::string cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The kernel separates the arguments with NUL bytes, so "qb\0serve\0" becomes "qb serve " with a
  // blank at the end.
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

TEST_F(SimTest, HealthAnswersWithVersionAndVersionVariants) {
  start_daemon();
  auto r = get(port, "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // The whole object is compared, so an additional key would fail the test too.
  EXPECT_EQ(r.json(), json({{"status", "ok"}, {"version", "0.2.0"}}));
  struct Case {
    const char* knob;
    json expect;
  } cases[] = {{"absent", json({{"status", "ok"}})},
               {"null", json({{"status", "ok"}, {"version", nullptr}})},
               {"0.1.2", json({{"status", "ok"}, {"version", "0.1.2"}})},
               {"v0.1.5", json({{"status", "ok"}, {"version", "v0.1.5"}})},
               {"0.1.3.dev1", json({{"status", "ok"}, {"version", "0.1.3.dev1"}})}};
  // The knob changes while the daemon runs, so each request has to read it afresh. "absent" drops
  // the key and "null" sends a JSON null; the other values are passed on as written, including the
  // "v" prefix.
  for (auto& c : cases) {
    post(port, "/_sim/knobs", {{"QBSIM_HEALTH_VERSION", c.knob}});
    EXPECT_EQ(get(port, "/health").json(), c.expect) << c.knob;
  }
  post(port, "/_sim/knobs", {{"QBSIM_DAEMON_NEVER_HEALTHY", "1"}});
  EXPECT_EQ(get(port, "/health").status, 503);
}

TEST_F(SimTest, TokenIsRequiredEverywhereButHealth) {
  start_daemon("s3cret");
  EXPECT_EQ(get(port, "/health").status, 200);
  auto r = get(port, "/engine/status");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json(), json({{"detail", "invalid or missing token"}}));
  EXPECT_EQ(get(port, "/engine/status", {{"X-QB-Token", "wrong"}}).status, 401);
  EXPECT_EQ(get(port, "/engine/status", {{"X-QB-Token", "s3cret"}}).status, 200);
  // A query string must not get a request past the token check.
  EXPECT_EQ(get(port, "/engine/logs?since=0").status, 401);
}

TEST_F(SimTest, EngineRunFromStartToReceipt) {
  start_daemon();
  EXPECT_EQ(get(port, "/engine/status").json(), json({{"running", false},
                                                      {"starting", false},
                                                      {"pid", nullptr},
                                                      {"model", nullptr},
                                                      {"uptimeS", 0},
                                                      {"lastExitCode", nullptr}}));
  // With no engine the metrics are zeros and an empty list, not an error.
  EXPECT_EQ(get(port, "/engine/metrics").json(),
            json({{"ramBytes", 0}, {"vramBytes", 0}, {"pids", json::array()}}));
  // The result is the engine's own port; the daemon stays on `port`, and the two are queried
  // separately below.
  uint16_t ep = start_engine("Demo-Dense-0.5B", {"--max-running-requests", "4"});
  auto st = get(port, "/engine/status").json();
  ASSERT_TRUE(st["running"].get<bool>());
  pid_t pid = st["pid"].get<pid_t>();
  EXPECT_EQ(st["model"], models + "/Demo-Dense-0.5B");
  // The process table shows a real "qb serve" holding the engine port.
  std::string cl = cmdline(pid);
  // The match starts at "/qb" because argv[0] is a full path. The extra arguments must follow the
  // model and the port.
  EXPECT_NE(cl.find("/qb serve --model " + models + "/Demo-Dense-0.5B --port " +
                    std::to_string(ep) + " --max-running-requests 4"),
            std::string::npos)
      << cl;
  EXPECT_TRUE(port_busy(ep));
  auto m = get(port, "/engine/metrics").json();
  // No engine children are configured here, so the tree is the engine alone.
  EXPECT_EQ(m["pids"], json::array({pid}));
  EXPECT_GT(m["ramBytes"].get<uint64_t>(), 0u);
  EXPECT_GT(m["vramBytes"].get<uint64_t>(), 0u);
  // A second start is refused while one runs.
  auto again =
      post(port, "/engine/start",
           {{"args", json::array()}, {"model", models + "/Demo-Dense-0.5B"}, {"port", ep}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json(), json({{"detail", "an engine is already running"}}));
  // Serve two chats, then stop: the receipt agrees with /v1/stats.
  for (int i = 0; i < 2; ++i) {
    // Without streaming, the call returns once the whole answer is there, so both chats are
    // finished before the counters are read.
    auto c = post(ep, "/v1/chat/completions",
                  {{"model", "Demo"},
                   {"messages", {{{"role", "user"}, {"content", "hello there"}}}},
                   {"stream", false}});
    ASSERT_EQ(c.status, 200) << c.body;
  }
  // The engine itself serves these counters, so they have to be fetched before the stop.
  auto stats = get(ep, "/v1/stats").json();
  auto stop = post(port, "/engine/stop", json::object());
  ASSERT_EQ(stop.status, 200);
  // The receipt's keys come in their documented order.
  EXPECT_NE(stop.body.find("\"stopped\":true,\"already\":false,\"accounting\":{\"receiptId\""),
            std::string::npos)
      << stop.body;
  EXPECT_NE(stop.body.find("\"uptimeS\":"), std::string::npos);
  auto rc = stop.json()["accounting"];
  EXPECT_EQ(rc["instanceId"], stats["instance_id"]);
  EXPECT_EQ(rc["modelId"], stats["model"]["id"]);
  EXPECT_EQ(rc["promptTokensTotal"], stats["requests"]["prompt_tokens_total"]);
  EXPECT_EQ(rc["completionTokensTotal"], stats["requests"]["completion_tokens_total"]);
  // Without this check, the comparisons above would also hold if both sides had counted nothing.
  EXPECT_GT(rc["completionTokensTotal"].get<uint64_t>(), 0u);
  EXPECT_EQ(rc["reason"], "stop");
  EXPECT_TRUE(rc["drainComplete"].get<bool>());
  EXPECT_FALSE(rc["bestEffort"].get<bool>());
  EXPECT_FALSE(rc["degraded"].get<bool>());
  // After the answer the engine is gone.
  st = get(port, "/engine/status").json();
  EXPECT_FALSE(st["running"].get<bool>());
  EXPECT_EQ(st["pid"], nullptr);
  EXPECT_EQ(st["lastExitCode"], 0);
  EXPECT_FALSE(qbsim::process_alive(pid));
  // Pending until acknowledged, also after being handed back by the stop.
  auto pending = get(port, "/accounting/pending").json()["receipts"];
  ASSERT_EQ(pending.size(), 1u);
  // The pending receipt must equal the one from the stop answer in every field, so a client may
  // take it from either place.
  EXPECT_EQ(pending[0], rc);
  auto ack = post(port, "/accounting/ack", {{"receiptId", rc["receiptId"]}});
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.json(), json({{"ok", true}}));
  EXPECT_EQ(get(port, "/accounting/pending").json()["receipts"], json::array());
  // Acknowledging an unknown id is still ok and only adds "known": false, so a client can repeat
  // an ack. A body without an id is an error, as the next check shows.
  EXPECT_EQ(post(port, "/accounting/ack", {{"receiptId", "nope"}}).json(),
            json({{"ok", true}, {"known", false}}));
  EXPECT_EQ(post(port, "/accounting/ack", json::object()).status, 400);
  // Nothing to stop now.
  EXPECT_EQ(post(port, "/engine/stop", json::object()).body,
            R"({"stopped":false,"already":true,"accounting":null})");
}

TEST_F(SimTest, ForcedStopAndSelfInflictedDeaths) {
  start_daemon();
  start_engine();
  // A forced stop skips the drain: the engine dies by SIGKILL, hence the -9 below, and the receipt
  // is marked as best effort.
  auto rc = post(port, "/engine/stop", {{"force", true}}).json()["accounting"];
  EXPECT_EQ(rc["reason"], "force-stop");
  EXPECT_TRUE(rc["bestEffort"].get<bool>());
  EXPECT_FALSE(rc["drainComplete"].get<bool>());
  EXPECT_EQ(get(port, "/engine/status").json()["lastExitCode"], -9);

  // The text after the colon selects the death: a number is the exit code, "sig11" is reported as
  // -11, and "oom" writes its log lines and ends with code 1.
  struct Case {
    const char* crash;
    int code;
  } cases[] = {{"50:3", 3}, {"50:sig11", -11}, {"50:oom", 1}};
  for (auto& c : cases) {
    knob("QBSIM_ENGINE_CRASH_AFTER_MS", c.crash);
    start_engine("Demo-Dense-0.5B", json::array(), false);
    ASSERT_TRUE(wait_until([&] {
      return !get(port, "/engine/status").json()["running"].get<bool>();
    })) << c.crash;
    EXPECT_EQ(get(port, "/engine/status").json()["lastExitCode"], c.code) << c.crash;
    // Nothing is acknowledged in this test, so the list keeps growing from the forced stop's
    // receipt onwards and the newest is at the back.
    auto last = get(port, "/accounting/pending").json()["receipts"].back();
    EXPECT_EQ(last["reason"], "exit");
    EXPECT_TRUE(last["bestEffort"].get<bool>());
  }
  // The out-of-memory pair is in the log, in order.
  std::string log = read_stream(port, "GET", "/engine/logs?since=0", "", [](const std::string& s) {
    return s.find("Process quillberg-") != std::string::npos;
  });
  auto oom = log.find("CUDA out of memory");
  ASSERT_NE(oom, std::string::npos);
  EXPECT_LT(oom, log.find("\"text\":\"Process quillberg-"));
}

TEST_F(SimTest, EngineCrashThroughTheControlApi) {
  start_daemon();
  start_engine();
  EXPECT_EQ(post(port, "/_sim/engine/crash", {{"code", 7}}).status, 200);
  // Waiting for the recorded exit code also makes sure that the next start isn't refused with 409
  // because an engine still runs.
  ASSERT_TRUE(wait_until([&] { return get(port, "/engine/status").json()["lastExitCode"] == 7; }));
  start_engine();
  post(port, "/_sim/engine/crash", {{"signal", 9}});
  ASSERT_TRUE(wait_until([&] { return get(port, "/engine/status").json()["lastExitCode"] == -9; }));
  // The second crash left no engine to act on, which is a conflict and not a success.
  EXPECT_EQ(post(port, "/_sim/engine/crash", json::object()).status, 409);
}

TEST_F(SimTest, MissingModelPathEndsTheEngineWithCodeOne) {
  start_daemon();
  auto r = post(port, "/engine/start",
                {{"args", json::array()}, {"model", "/nonexistent/model"}, {"port", free_port()}});
  // The start itself succeeds: the path is checked by the engine process, so the failure shows
  // only in its exit code and its log.
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(wait_until([&] { return get(port, "/engine/status").json()["lastExitCode"] == 1; }));
  // Reading up to the exit message ensures that the error printed before it has been received.
  std::string log = read_stream(port, "GET", "/engine/logs?since=0", "", [](const std::string& s) {
    return s.find("exited with code 1") != std::string::npos;
  });
  EXPECT_NE(log.find("ERROR: model path not found: /nonexistent/model"), std::string::npos);
}

TEST_F(SimTest, EngineProcessTreeAndLingeringPort) {
  knob("QBSIM_ENGINE_CHILDREN", "2");
  start_daemon();
  uint16_t ep = start_engine();
  json pids;
  // The children appear one after another, so the list is polled. With the knob at 2 it grows to
  // five: the engine, two workers and two processes below them.
  ASSERT_TRUE(wait_until([&] {
    pids = get(port, "/engine/metrics").json()["pids"];
    return pids.size() == 5;
  })) << pids;
  // Breadth-first: the engine, its two workers, then their children.
  auto ppid = [](pid_t p) {
    // The second field of /proc/<pid>/stat is the program name in parentheses, which may itself
    // hold blanks or parentheses, so the search starts at the last ')'. In "77 (qb) S 12 ..." the
    // parent pid begins four characters further on, and atoi stops at the blank after 12.
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return std::atoi(s.substr(s.rfind(')') + 4).c_str());
  };
  EXPECT_EQ(ppid(pids[1].get<pid_t>()), pids[0].get<pid_t>());
  EXPECT_EQ(ppid(pids[2].get<pid_t>()), pids[0].get<pid_t>());
  EXPECT_NE(ppid(pids[3].get<pid_t>()), pids[0].get<pid_t>());
  post(port, "/engine/stop", json::object());
  // Stopping the engine must take down all five processes. They are polled by pid, as the deeper
  // ones may end a little later than the engine.
  for (auto& p : pids)
    EXPECT_TRUE(wait_until([&] { return !qbsim::process_alive(p.get<pid_t>()); }, 3000));
  EXPECT_FALSE(port_busy(ep));

  knob("QBSIM_ENGINE_CHILDREN", "0");
  knob("QBSIM_LINGER_MS", "20000");  // 1 s at this time scale
  ep = start_engine();
  post(port, "/engine/stop", json::object());
  // This check comes right after the stop has answered, while the one second of lingering still
  // runs.
  EXPECT_TRUE(port_busy(ep)) << "a child keeps the port after the engine ended";
  EXPECT_TRUE(wait_until([&] { return !port_busy(ep); }, 5000));
}

TEST_F(SimTest, LogStreamCursorProtocol) {
  knob("QBSIM_KEEPALIVE_MS", "2000");  // 100 ms
  start_daemon();
  post(port, "/_sim/log",
       {{"records",
         {{{"kind", "stdout"}, {"text", "alpha"}}, {{"kind", "stderr"}, {"text", "beta"}}}}});
  auto next = get(port, "/_sim/state").json()["log"]["nextSeq"].get<uint64_t>();
  ASSERT_EQ(next, 3u);  // the daemon's own listening line, then the two
  // The lambda captures the text by value, because the parameter is gone by the time read_stream
  // calls it.
  auto has = [](const std::string& what) {
    return [what](const std::string& s) { return s.find(what) != std::string::npos; };
  };
  std::string all = read_stream(port, "GET", "/engine/logs?since=0", "", has("beta"));
  EXPECT_NE(all.find("Content-Type: text/event-stream"), std::string::npos);
  // The blank line that ends the event is part of the match, since a client dispatches an event
  // only there.
  EXPECT_NE(all.find("data: {\"seq\":1,\"kind\":\"stdout\",\"text\":\"alpha\"}\n\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("data: {\"seq\":2,\"kind\":\"stderr\",\"text\":\"beta\"}\n\n"),
            std::string::npos);
  // From the cursor: only what is new; then live records and keep-alive comments.
  std::thread later([&] {
    qbsim::sleep_ms(200);
    post(port, "/_sim/log", {{"records", {{{"text", "gamma"}}}}});
  });
  // Both the record and a keep-alive are required, in whichever order they come.
  std::string live = read_stream(port, "GET", "/engine/logs?since=2", "", [](const std::string& s) {
    return s.find("gamma") != std::string::npos && s.find(": keepalive") != std::string::npos;
  });
  later.join();
  EXPECT_EQ(live.find("alpha"), std::string::npos);
  // The cursor is inclusive: since=2 returns record 2 itself, so a client resumes with its last
  // seq plus one.
  EXPECT_NE(live.find("\"seq\":2"), std::string::npos);
  EXPECT_NE(live.find(": keepalive\n\n"), std::string::npos);
  // A cursor from an earlier daemon run (beyond the next seq) gets everything held.
  std::string old = read_stream(port, "GET", "/engine/logs?since=999", "", has("gamma"));
  EXPECT_NE(old.find("\"seq\":0"), std::string::npos);
  EXPECT_EQ(get(port, "/engine/logs?since=x").status, 400);
}

TEST_F(SimTest, LogStreamFaultVariants) {
  start_daemon();
  // Raw records use up sequence numbers too. The listening line is 0 and the three raw ones are 1
  // to 3, so the QBCONVERT record is 4, the cursor used further down. The number written inside a
  // raw text is just text.
  post(port, "/_sim/log",
       {{"records",
         {{{"raw", "data:{\"seq\":1,\"text\":\"no space, no kind\"}"}},
          {{"raw", "event: x\nid: 9\n: hi\n data: {\"seq\":2,\"kind\":null,\"text\":\"t\"}"}},
          {{"raw_b64", qbsim::base64_encode("data: {\"seq\":3,\"text\":\"\xff\"}")}},
          {{"text", "QBCONVERT dense 10 20"}}}}});
  std::string s = read_stream(port, "GET", "/engine/logs?since=0", "", [](const std::string& x) {
    return x.find("QBCONVERT dense 10 20") != std::string::npos;
  });
  EXPECT_NE(s.find("\n\ndata:{\"seq\":1,\"text\":\"no space, no kind\"}\n\n"), std::string::npos);
  EXPECT_NE(s.find("event: x\nid: 9\n: hi\n data: {\"seq\":2,\"kind\":null"), std::string::npos);
  // A lone 0xff is not valid UTF-8, and nlohmann::json refuses to serialize it in a string. That
  // is why this record travels as base64 and arrives as the bare byte.
  EXPECT_NE(s.find("\"text\":\"\xff\"}"), std::string::npos);
  // Format options of a queued fault.
  faults({{"/engine/logs", {{"stream", {{"format", "nospace"}}}}}});
  s = read_stream(port, "GET", "/engine/logs?since=4", "",
                  [](const std::string& x) { return x.find("QBCONVERT") != std::string::npos; });
  EXPECT_NE(s.find("data:{\"seq\":4,"), std::string::npos) << s;
  faults({{"/engine/logs", {{"stream", {{"format", "extras"}}}}}});
  s = read_stream(port, "GET", "/engine/logs?since=4", "",
                  [](const std::string& x) { return x.find("QBCONVERT") != std::string::npos; });
  EXPECT_NE(s.find("event: log\nid: 4\n: comment\ndata: {\"seq\":4,"), std::string::npos) << s;
  // Mid-stream drop after one record: the connection ends.
  faults({{"/engine/logs", {{"stream", {{"drop_after", 1}}}}}});
  // The predicate never accepts, so the read ends when the connection closes or after 1500 ms.
  s = read_stream(
      port, "GET", "/engine/logs?since=0", "", [](const std::string&) { return false; }, 1500);
  EXPECT_NE(s.find("\"seq\":0"), std::string::npos);
  EXPECT_EQ(s.find("no kind"), std::string::npos) << "only the first record";
  // Refused stream.
  faults({{"/engine/logs", {{"status", 401}, {"body", {{"detail", "invalid or missing token"}}}}}});
  EXPECT_EQ(get(port, "/engine/logs?since=0").status, 401);
  // A restarted log (seq back to 0) ends open streams.
  std::thread reset([&] {
    qbsim::sleep_ms(200);
    post(port, "/_sim/log", {{"reset_seq", true}, {"records", {{{"text", "fresh"}}}}});
  });
  auto t0 = std::chrono::steady_clock::now();
  // Records 0 to 4 are held, so since=5 has nothing to send and the stream simply waits for the
  // reset.
  s = read_stream(
      port, "GET", "/engine/logs?since=5", "", [](const std::string&) { return false; }, 5000);
  reset.join();
  // The reader would give up by itself only after 5 s, so returning in under 4 s shows that the
  // daemon closed the stream.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  // Numbering starts again at 0 after the reset, and a record posted without a kind becomes
  // stdout.
  EXPECT_NE(read_stream(port, "GET", "/engine/logs?since=0", "",
                        [](const std::string& x) { return x.find("fresh") != std::string::npos; })
                .find("{\"seq\":0,\"kind\":\"stdout\",\"text\":\"fresh\"}"),
            std::string::npos);
}

TEST_F(SimTest, GenericFaultsOfEachKind) {
  start_daemon();
  // Error statuses with the detail variants.
  struct Case {
    const char* fault;  // JSON text of the fault
    int status;
    // An object given as the fault's body is serialized, while a string is sent as it stands. Only
    // the string form can carry duplicate keys, plain text or an empty body. A fault without a
    // status answers 200.
    std::string body;
  } cases[] = {
      {R"({"status":409,"body":{"detail":"x"}})", 409, R"({"detail":"x"})"},
      {R"({"status":500,"body":{"detail":{"a":1}}})", 500, R"({"detail":{"a":1}})"},
      {R"({"status":500,"body":"{\"detail\":5}"})", 500, R"({"detail":5})"},
      {R"({"status":404,"body":"{\"error\":\"y\"}"})", 404, R"({"error":"y"})"},
      {R"({"status":502,"body":"plain text","content_type":"text/plain"})", 502, "plain text"},
      {R"({"status":503,"body":""})", 503, ""},
      {R"({"body":"{\"running\":true,\"running\":false}"})", 200,
       R"({"running":true,"running":false})"},
      {R"({"body":"{\"running\":true,\"uptimeS\":null}"})", 200,
       R"({"running":true,"uptimeS":null})"},
      {R"({"body":"{\"running\":true,\"pid\":4294967296}"})", 200,
       R"({"running":true,"pid":4294967296})"},
      {R"({"body":"[1,2]"})", 200, "[1,2]"},
      {R"({"body":"not json"})", 200, "not json"},
  };
  for (auto& c : cases) {
    // A fault's key may name the method along with the path; the later ones give the path alone.
    faults({{"GET /engine/status", json::parse(c.fault)}});
    auto r = get(port, "/engine/status");
    EXPECT_EQ(r.status, c.status) << c.fault;
    // The text is compared unparsed, because parsing would fold the duplicate "running" keys into
    // one.
    EXPECT_EQ(r.body, c.body) << c.fault;
    EXPECT_EQ(get(port, "/engine/status").json()["running"], false)
        << "one-shot faults are consumed";
  }
  // Delay before the status line.
  faults({{"/health", {{"delay_ms", 300}}}});
  auto slow = get(port, "/health");
  EXPECT_EQ(slow.status, 200);
  // delay_ms is real time: scaled like the other durations, 300 would shrink to 15 ms. The bound
  // leaves 10 ms for timer rounding.
  EXPECT_GE(slow.elapsed_ms, 290);
  // Drop: the request is read, then the connection closes without a status.
  faults({{"/engine/stop", {{"drop", true}}}});
  auto dropped = post(port, "/engine/stop", json::object());
  EXPECT_FALSE(dropped.got_status);
  // Not even part of a status line may arrive.
  EXPECT_TRUE(dropped.raw.empty());
  // Drop mid-body: headers and part of the real answer.
  faults({{"/engine/metrics", {{"drop_mid_body", true}}}});
  auto half = get(port, "/engine/metrics");
  EXPECT_EQ(half.status, 200);
  // Content-Length still announces the full body, which is how a client can tell that the answer
  // was cut off.
  EXPECT_LT(half.body.size(), static_cast<size_t>(std::stoul(half.headers["content-length"])));
  // An empty 200 to the ack.
  faults({{"/accounting/ack", {{"status", 200}, {"body", ""}}}});
  auto ack = post(port, "/accounting/ack", {{"receiptId", "r"}});
  EXPECT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body, "");
}

TEST_F(SimTest, StatusSequencesAndTimedFaults) {
  start_daemon();
  // A list is a queue used up in order, and "times" lets one entry serve several requests. These
  // three entries cover four requests, so the fifth gets the real status with its null pid.
  faults({{"/engine/status",
           {{{"body", R"({"running":true,"pid":500})"}},
            {{"body", R"({"running":false,"lastExitCode":1})"}},
            {{"body", R"({"running":true,"pid":501})"}, {"times", 2}}}}});
  EXPECT_EQ(get(port, "/engine/status").json()["pid"], 500);
  EXPECT_EQ(get(port, "/engine/status").json()["lastExitCode"], 1);
  EXPECT_EQ(get(port, "/engine/status").json()["pid"], 501);
  EXPECT_EQ(get(port, "/engine/status").json()["pid"], 501);
  EXPECT_EQ(get(port, "/engine/status").json()["pid"], nullptr);
  // Unreachable for a while, counted from the first use. A busy machine only makes answers
  // later: every answer back within the window is the fault, and the normal answer comes after.
  const auto window = std::chrono::milliseconds(1500);
  faults({{"/checkpoint/status",
           {{"status", 500}, {"body", {{"detail", "busy"}}}, {"for_ms", window.count()}}}});
  // Taken before the first request, so this window can't end later than the daemon's own. An
  // answer that is back within it must have been produced while the fault was active.
  const auto before_first = std::chrono::steady_clock::now();
  EXPECT_EQ(get(port, "/checkpoint/status").status, 500);
  for (int polls = 0;; ++polls) {
    // With 100 ms between polls, the limit of 200 ends the test after at least 20 s instead of
    // looping forever.
    ASSERT_LT(polls, 200) << "the fault never ended";
    qbsim::sleep_ms(100);
    const int status = get(port, "/checkpoint/status").status;
    // Past the local window a 500 is still accepted, since the daemon started counting slightly
    // later. The loop then goes on until the first 200.
    if (std::chrono::steady_clock::now() - before_first < window) {
      EXPECT_EQ(status, 500) << "at poll " << polls;
    } else if (status == 200) {
      break;
    }
  }
  // Sticky faults stay until cleared.
  faults({{"/bench/profile",
           {{"status", 404}, {"body", {{"detail", "Not Found"}}}, {"sticky", true}}}});
  EXPECT_EQ(get(port, "/bench/profile").status, 404);
  EXPECT_EQ(get(port, "/bench/profile").status, 404);
  post(port, "/_sim/faults", {{"clear", "/bench/profile"}});
  // A body of "null" is the real answer while no profile exists, so the fault is gone.
  EXPECT_EQ(get(port, "/bench/profile").body, "null");
  // A stop refusal.
  start_engine();
  // The fault's answer takes the place of the real stop, so the engine must still be running
  // afterwards.
  faults({{"/engine/stop", {{"body", R"({"stopped":false,"already":false})"}}}});
  EXPECT_EQ(post(port, "/engine/stop", json::object()).json(),
            json({{"stopped", false}, {"already", false}}));
  EXPECT_TRUE(get(port, "/engine/status").json()["running"].get<bool>());
}

TEST_F(SimTest, FaultsFromTheEnvironment) {
  // The knob has to be set before the daemon starts. The list is used up in order, and the third
  // request gets the real answer.
  knob("QBSIM_FAULTS", R"({"/health":[{"status":503,"body":""},{"status":500}]})");
  start_daemon();
  EXPECT_EQ(get(port, "/health").status, 503);
  EXPECT_EQ(get(port, "/health").status, 500);
  EXPECT_EQ(get(port, "/health").status, 200);
  // A malformed fault is refused when it is posted, not when a request would use it.
  EXPECT_EQ(post(port, "/_sim/faults", {{"faults", {{"/x", {{"status", "nope"}}}}}}).status, 400);
}

TEST_F(SimTest, JournalKeepsExactBytes) {
  start_daemon("tok");
  get(port, "/health");
  std::string body = R"({"args":["--max-running-requests","4"],"model":"/m","port":1919})";
  // With Expect: 100-continue a client may hold back the body until it is told to go on; the
  // journal must still show all of it.
  http(port, "POST", "/engine/start", body, {{"X-QB-Token", "tok"}, {"Expect", "100-continue"}});
  // The journal is read without a token although the daemon has one, so the control API is exempt
  // from that check.
  auto j = get(port, "/_sim/journal").json()["entries"];
  ASSERT_GE(j.size(), 2u);
  EXPECT_EQ(j[0]["path"], "/health");
  // The health request carried no token, so the journal must not show such a header for it.
  for (auto& h : j[0]["headers"]) EXPECT_NE(h[0], "X-QB-Token");
  EXPECT_EQ(j[1]["body"], body);
  EXPECT_EQ(get(port, "/_sim/journal?path=/health").json()["entries"].size(), 1u);
  post(port, "/engine/stop", json::object(), {{"X-QB-Token", "tok"}});
}

TEST_F(SimTest, BadRequestBodiesAndUnknownPaths) {
  start_daemon();
  EXPECT_EQ(http(port, "POST", "/engine/start", "{oops").status, 400);
  // A port given as a string is rejected, not converted; the same strictness applies to a number
  // within args and to a "force" that is not a bool.
  EXPECT_EQ(post(port, "/engine/start", {{"model", "/m"}, {"port", "1919"}}).status, 400);
  EXPECT_EQ(post(port, "/engine/start", {{"model", "/m"}, {"port", 1919}, {"args", {1}}}).status,
            400);
  EXPECT_EQ(post(port, "/engine/stop", {{"force", "yes"}}).status, 400);
  EXPECT_EQ(get(port, "/nope").status, 404);
  // A known path with the wrong method gives 405, which sets it apart from the unknown path above.
  EXPECT_EQ(get(port, "/engine/stop").status, 405);
}

TEST_F(SimTest, ShutdownStopsTheEngineAndQuits) {
  start_daemon();
  start_engine();
  auto r = post(port, "/shutdown", json::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(daemon->wait_for_quit(std::chrono::seconds(2)));
  // The daemon object lives in this process and still answers after it has signalled the quit, so
  // the receipt can be read until the object is destroyed.
  auto rc = get(port, "/accounting/pending").json()["receipts"];
  ASSERT_EQ(rc.size(), 1u);
  EXPECT_EQ(rc[0]["reason"], "shutdown");
}

TEST_F(SimTest, ShutdownFaults) {
  start_daemon();
  // The variants that keep the daemon alive come first. "status:500" refuses, "linger" answers 200
  // but stays up, and "drop" gives no answer yet does quit, so it has to be last.
  post(port, "/_sim/knobs", {{"QBSIM_SHUTDOWN", "status:500"}});
  EXPECT_EQ(post(port, "/shutdown", json::object()).status, 500);
  EXPECT_FALSE(daemon->wait_for_quit(std::chrono::milliseconds(100)));
  post(port, "/_sim/knobs", {{"QBSIM_SHUTDOWN", "linger"}});
  EXPECT_EQ(post(port, "/shutdown", json::object()).status, 200);
  EXPECT_FALSE(daemon->wait_for_quit(std::chrono::milliseconds(100)));
  EXPECT_EQ(get(port, "/health").status, 200);
  post(port, "/_sim/knobs", {{"QBSIM_SHUTDOWN", "drop"}});
  EXPECT_FALSE(post(port, "/shutdown", json::object()).got_status);
  EXPECT_TRUE(daemon->wait_for_quit(std::chrono::seconds(2)));
}

TEST_F(SimTest, StateDirKeepsReceiptsAndBenchProfile) {
  std::string state = dir + "/state";
  start_daemon(std::nullopt, state);
  start_engine();
  post(port, "/engine/stop", json::object());
  // The daemon runs inside the test process and shares the global knobs, so this takes effect
  // without a restart.
  qbsim::Knobs::global().set("QBSIM_BENCH_MS", "200");
  read_stream(port, "POST", "/bench/run", R"({"args":[]})",
              [](const std::string& s) { return s.find("event: result") != std::string::npos; });
  // The stored profile is polled for, since it need not be there at the moment the result event
  // arrives.
  ASSERT_TRUE(wait_until([&] { return get(port, "/bench/profile").body != "null"; }));
  auto before = get(port, "/accounting/pending").json();
  // The old daemon is destroyed before the new one opens the same directory, so the two never use
  // it together.
  daemon.reset();
  start_daemon(std::nullopt, state);
  // The whole answer must match, so the receipt's id and totals survive the restart unchanged.
  EXPECT_EQ(get(port, "/accounting/pending").json(), before);
  EXPECT_NE(get(port, "/bench/profile").body, "null");
  // Without a state dir nothing survives.
  daemon.reset();
  start_daemon();
  EXPECT_EQ(get(port, "/accounting/pending").json()["receipts"], json::array());
}

TEST_F(SimTest, DegradedReceipts) {
  knob("QBSIM_RECEIPT", "degraded");
  start_daemon();
  start_engine();
  auto rc = post(port, "/engine/stop", json::object()).json()["accounting"];
  EXPECT_TRUE(rc["degraded"].get<bool>());
  // Totals that aren't known are null, not 0, which would read as an engine that served nothing.
  EXPECT_EQ(rc["promptTokensTotal"], nullptr);
  EXPECT_EQ(rc["completionTokensTotal"], nullptr);
}

TEST_F(SimTest, ControlApiIsOffUnlessAskedFor) {
  // The daemon is built by hand from a config with only qb_path set, because start_daemon turns
  // the control API on, as the other tests rely on. Its port is therefore asked from the object.
  qbsim::DaemonConfig cfg;
  cfg.qb_path = qb_path();
  daemon = std::make_unique<qbsim::Daemon>(cfg);
  ASSERT_TRUE(daemon->start().has_value());
  // The answer is the same 404 as for an unknown path.
  EXPECT_EQ(get(daemon->port(), "/_sim/state").status, 404);
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

TEST_F(SimTest, StartingDrainingAndLoadingStates) {
  knob("QBSIM_SPAWN_DELAY_MS", "8000");  // 400 ms
  knob("QBSIM_LOAD_MS", "40000");        // 2 s
  knob("QBSIM_DRAIN_MS", "8000");        // 400 ms
  // The drain must end on its own: a grace barely longer than it is a SIGKILL on a busy machine.
  knob("QBSIM_STOP_GRACE_MS", "200000");  // 10 s
  start_daemon();
  uint16_t ep = free_port();
  // The start request lasts through the spawn delay, so it runs on a thread of its own while this
  // one watches for "starting".
  std::thread starter([&] {
    post(port, "/engine/start",
         {{"args", json::array()}, {"model", models + "/Demo-Dense-0.5B"}, {"port", ep}});
  });
  EXPECT_TRUE(
      wait_until([&] { return get(port, "/engine/status").json()["starting"] == true; }, 2000));
  EXPECT_EQ(get(port, "/engine/status").json()["running"], false);
  starter.join();
  // The engine's /health already answers 200 while the model loads, so only the chat below shows
  // the loading state.
  ASSERT_TRUE(wait_until([&] { return get(ep, "/health").status == 200; }));
  auto busy = post(ep, "/v1/chat/completions",
                   {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  EXPECT_EQ(busy.status, 503) << "still loading";
  EXPECT_EQ(busy.json()["error"]["code"], "model_loading");
  // The stop answers only after the drain, so it also needs a thread if the state in between is to
  // be seen.
  std::thread stopper([&] { post(port, "/engine/stop", json::object()); });
  EXPECT_TRUE(wait_until(
      [&] {
        // got_status is tested first because an engine that has already closed its port returns no
        // JSON to parse.
        auto h = get(ep, "/health");
        return h.got_status && h.json()["maintenance"] == "stopping";
      },
      2000));
  stopper.join();
  // Exit code 0 shows that the drain finished by itself; a stop that ran out of grace would have
  // left -9.
  EXPECT_EQ(get(port, "/engine/status").json()["lastExitCode"], 0);
}

}  // namespace
}  // namespace simtest
