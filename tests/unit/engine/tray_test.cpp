// The tray's stop daemon, quit and force quit: the receipt before any shutdown or exit.
#include <gtest/gtest.h>

#include <mutex>

#include "../daemon/scripted_server.hpp"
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
  ScriptedServer server{[this](const RecordedRequest& r) {
    std::lock_guard lk(mu);
    return r.target == "/engine/stop" ? stop_reply : shutdown_reply;
  }};
  std::vector<std::string> trace;  // events, requests and hooks in order
  EngineRuntime rt;
  TrayHooks hooks;
  bool launched = true;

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
    rt.launched_by_app = [this] { return launched; };
  }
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
  launched = false;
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
  use("http://127.0.0.1:1");
  tray_quit(rt, hooks);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_TRUE(trace[0].starts_with(
      "engine-lifecycle-error quit cancelled to preserve accounting: daemon-unreachable: "))
      << trace[0];
  EXPECT_TRUE(trace[0].ends_with(" (use the tray \"Force quit\" to exit anyway)")) << trace[0];
  EXPECT_EQ(trace[1], "show");

  trace.clear();
  use(server.url());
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

TEST_F(Tray, StopDaemon) {
  stop_reply = http_reply(200, R"({"stopped":false,"already":true})");
  launched = false;  // not consulted
  tray_stop_daemon(rt);
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(requests(), (std::vector<std::string>{"/engine/stop {}", "/shutdown {}"}));

  stop_reply = http_reply(200, R"({"stopped":true,"accounting":{"receiptId":"r1"}})");
  shutdown_reply = http_reply(500, "x");
  tray_stop_daemon(rt);
  EXPECT_EQ(trace, (std::vector<std::string>{"accounting-receipt r1",
                                             "engine-lifecycle-error daemon shutdown failed: "
                                             "daemon 500: x"}));

  trace.clear();
  use("http://127.0.0.1:1");
  tray_stop_daemon(rt);
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_TRUE(trace[0].starts_with(
      "engine-lifecycle-error engine stop cancelled to preserve accounting: daemon-unreachable"));
}

}  // namespace
