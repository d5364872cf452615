// The tray's stop daemon, quit and force quit: the receipt before any shutdown or exit.
#include <gtest/gtest.h>

#include <mutex>

#include "../daemon/scripted_server.hpp"
#include "common/timings.hpp"
#include "engine/receipts.hpp"

namespace {

using namespace qb::engine;
using qb::Json;
using qb::testing::http_reply;
using qb::testing::RecordedRequest;
using qb::testing::Reply;
using qb::testing::ScriptedServer;

class Tray : public ::testing::Test {
 protected:
  std::mutex mu;
  Reply stop_reply = http_reply(200, R"({"stopped":true,"accounting":{"receiptId":"r9"}})");
  Reply shutdown_reply = http_reply(200, "{}");
  // What /accounting/pending answers, one after the other; the last one stays.
  std::vector<Reply> pending_replies{http_reply(200, R"({"receipts":[]})")};
  ScriptedServer server{[this](const RecordedRequest& r) {
    std::lock_guard lk(mu);
    if (r.target == "/accounting/pending") {
      Reply p = pending_replies.front();
      if (pending_replies.size() > 1) pending_replies.erase(pending_replies.begin());
      return p;
    }
    return r.target == "/engine/stop" ? stop_reply : shutdown_reply;
  }};
  std::vector<std::string> trace;  // events, requests and hooks in order
  EngineRuntime rt;
  TrayHooks hooks;

  void SetUp() override {
    use(server.url());
    hooks.show_window = [this] { note("show"); };
    hooks.exit = [this](int code) { note("exit " + std::to_string(code)); };
  }
  void use(const std::string& url) {
    rt.state = new_engine_state_with(qb::daemon::new_daemon_client(url, std::nullopt));
    rt.sink = [this](std::string_view n, const Json& p) {
      note(std::string(n) + " " +
           (p.is_string() ? p.get<std::string>() : p.value("receiptId", "")));
    };
    launched(true);  // as if this program had started the daemon
  }
  void launched(bool v) { rt.state->launched_by_app->store(v); }
  void note(std::string s) {
    std::lock_guard lk(mu);
    trace.push_back(std::move(s));
  }
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target + " " + r.body);
    return out;
  }
};

TEST_F(Tray, QuitWithAUserStartedDaemonMakesNoRequest) {
  launched(false);
  tray_quit(rt, hooks);
  EXPECT_EQ(trace, std::vector<std::string>{"exit 0"});
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Tray, QuitWithTheAppsDaemonStopsBroadcastsShutsDownAndExits) {
  tray_quit(rt, hooks);
  EXPECT_EQ(trace, (std::vector<std::string>{"accounting-receipt r9", "exit 0"}));
  EXPECT_EQ(requests(), (std::vector<std::string>{"/engine/stop {}", "/shutdown {}"}));
}

TEST_F(Tray, QuitKeepsRunningWhenTheStopOrTheShutdownFails) {
  // A daemon that is there but does not answer may still hold the engine and its accounting.
  stop_reply.close_only = true;
  tray_quit(rt, hooks);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_TRUE(trace[0].starts_with(
      "engine-lifecycle-error quit cancelled to preserve accounting: daemon-unreachable: "))
      << trace[0];
  EXPECT_TRUE(trace[0].ends_with(" (use the tray \"Force quit\" to exit anyway)")) << trace[0];
  EXPECT_EQ(trace[1], "show");

  EXPECT_EQ(requests(), std::vector<std::string>{"/engine/stop {}"});  // no shutdown

  trace.clear();
  stop_reply = http_reply(200, R"({"stopped":true,"accounting":{"receiptId":"r9"}})");
  shutdown_reply = http_reply(500, "down failed");
  tray_quit(rt, hooks);
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "accounting-receipt r9",
                       "engine-lifecycle-error quit cancelled because daemon shutdown failed: "
                       "daemon 500: down failed",
                       "show"}));
}

TEST_F(Tray, ForceQuitExitsWhateverTheDaemonSays) {
  stop_reply = http_reply(500, R"({"detail":"refused"})");
  shutdown_reply = http_reply(500, "no");
  tray_force_quit(rt, hooks);
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "engine-lifecycle-error force quit: engine stop failed: daemon 500: refused",
                       "exit 0"}));
  EXPECT_EQ(requests(),
            (std::vector<std::string>{R"(/engine/stop {"force":true})", "/shutdown {}"}));
}

// The page hears that the stop was asked for before anything stops, so the engine's exit and
// the daemon's end that follow are no faults to it.
TEST_F(Tray, StopDaemon) {
  std::vector<Json> asked;
  auto sink = rt.sink;
  rt.sink = [&](std::string_view n, const Json& p) {
    if (n == "daemon-stop-requested") asked.push_back(p);
    sink(n, p);
  };
  const std::string requested = "daemon-stop-requested ";
  stop_reply = http_reply(200, R"({"stopped":false,"already":true})");
  launched(false);  // not consulted
  tray_stop_daemon(rt);
  EXPECT_EQ(trace, std::vector<std::string>{requested});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].dump(), R"({"by":"tray"})");
  EXPECT_EQ(requests(), (std::vector<std::string>{"/engine/stop {}", "/shutdown {}"}));

  trace.clear();
  stop_reply = http_reply(200, R"({"stopped":true,"accounting":{"receiptId":"r1"}})");
  shutdown_reply = http_reply(500, "x");
  tray_stop_daemon(rt);
  EXPECT_EQ(trace, (std::vector<std::string>{requested, "accounting-receipt r1",
                                             "engine-lifecycle-error daemon shutdown failed: "
                                             "daemon 500: x"}));

  trace.clear();
  stop_reply.close_only = true;
  tray_stop_daemon(rt);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0], requested);
  EXPECT_TRUE(trace[1].starts_with(
      "engine-lifecycle-error engine stop cancelled to preserve accounting: daemon-unreachable"));
}

// After the tray's "Stop daemon & engine" nobody listens at the daemon's address: there is
// nothing left to stop or to account for, so quit exits and the others report no failure.
TEST_F(Tray, NothingLeftToStopIsNoFailure) {
  tray_stop_daemon(rt);
  trace.clear();
  use("http://127.0.0.1:" + std::to_string(qb::testing::free_port()));
  tray_quit(rt, hooks);
  EXPECT_EQ(trace, std::vector<std::string>{"exit 0"});
  trace.clear();
  tray_force_quit(rt, hooks);
  EXPECT_EQ(trace, std::vector<std::string>{"exit 0"});
  trace.clear();
  tray_stop_daemon(rt);
  EXPECT_EQ(trace, std::vector<std::string>{"daemon-stop-requested "});
}

// Quit when the session ends: the receipt is broadcast and given time to be stored (the page
// acknowledges it, and the daemon stops listing it) before the shutdown; no failure keeps
// the program, and none reaches the page as a refused quit.
TEST_F(Tray, SessionQuitAlwaysExitsAfterTheReceipt) {
  qb::Timings t;
  t.receipt_store_wait = std::chrono::milliseconds(2000);
  t.receipt_store_poll = std::chrono::milliseconds(10);
  qb::ScopedTimings scoped(t);
  const std::string listed = R"({"receipts":[{"receiptId":"r9"}]})";
  const std::string stop = "/engine/stop {}", pending = "/accounting/pending ",
                    down = "/shutdown {}";
  struct Case {
    const char* what;
    Reply stop;
    std::vector<Reply> pending;
    Reply shutdown;
    std::vector<std::string> requests, trace;
  } cases[] = {
      {"stored at once",
       http_reply(200, R"({"stopped":true,"accounting":{"receiptId":"r9"}})"),
       {http_reply(200, "{}")},
       http_reply(200, "{}"),
       {stop, pending, down},
       {"accounting-receipt r9", "exit 0"}},
      {"stored after two polls",
       http_reply(200, R"({"stopped":true,"accounting":{"receiptId":"r9"}})"),
       {http_reply(200, listed), http_reply(200, listed), http_reply(200, "{}")},
       http_reply(200, "{}"),
       {stop, pending, pending, pending, down},
       {"accounting-receipt r9", "exit 0"}},
      {"no accounting listing",
       http_reply(200, R"({"stopped":true,"accounting":{"receiptId":"r9"}})"),
       {http_reply(404, "no")},
       http_reply(200, "{}"),
       {stop, pending, down},
       {"accounting-receipt r9", "exit 0"}},
      {"no engine ran",
       http_reply(200, R"({"stopped":false,"already":true})"),
       {},
       http_reply(200, "{}"),
       {stop, down},
       {"exit 0"}},
      {"the stop fails: the shutdown still ends the engine",
       http_reply(500, "busy"),
       {},
       http_reply(500, "no"),
       {stop, down},
       {"exit 0"}},
  };
  for (auto& c : cases) {
    {
      std::lock_guard lk(mu);
      stop_reply = c.stop;
      if (!c.pending.empty()) pending_replies = c.pending;
      shutdown_reply = c.shutdown;
    }
    trace.clear();
    auto before = server.requests().size();
    session_quit(rt, hooks, "SIGTERM");
    auto all = requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              c.requests)
        << c.what;
    EXPECT_EQ(trace, c.trace) << c.what;
  }

  // A receipt never stored: the wait is bounded, then the shutdown and the exit.
  t.receipt_store_wait = std::chrono::milliseconds(200);
  qb::ScopedTimings short_wait(t);
  stop_reply = http_reply(200, R"({"stopped":true,"accounting":{"receiptId":"r9"}})");
  shutdown_reply = http_reply(200, "{}");
  pending_replies = {http_reply(200, listed)};
  trace.clear();
  session_quit(rt, hooks, "SIGTERM");
  EXPECT_EQ(trace, (std::vector<std::string>{"accounting-receipt r9", "exit 0"}));
  EXPECT_EQ(requests().back(), down);

  // A daemon not started by this program, or one that is gone: no shutdown, still the exit.
  launched(false);
  const auto before = server.requests().size();
  trace.clear();
  session_quit(rt, hooks, "SIGHUP");
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(trace, std::vector<std::string>{"exit 0"});
  launched(true);
  use("http://127.0.0.1:" + std::to_string(qb::testing::free_port()));
  trace.clear();
  session_quit(rt, hooks, "SIGINT");
  EXPECT_EQ(trace, std::vector<std::string>{"exit 0"});
}

}  // namespace
