// The update commands through the real dispatcher: arguments, the managed slot, the channel
// and the restart (an injected face).
#include <gtest/gtest.h>
#include <unistd.h>

#include "answering_proxy.hpp"
#include "app/context.hpp"
#include "app/states.hpp"
#include "command_call.hpp"
#include "desktop/testing.hpp"
#include "loopback_server.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

// An empty exception type. A [[noreturn]] function may not return, so the fake restart leaves by
// throwing this instead of ending the test process.
struct Restarted {};

// A face whose restart is recorded instead of carried out.
class RestartHost : public desktop::FakeHost {
 public:
  [[noreturn]] void restart() override {
    // Counted before the throw, because nothing after the throw runs and the relaunch test reads
    // this number.
    restarts.fetch_add(1);
    throw Restarted{};
  }
  std::atomic<int> restarts{0};
};

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::env_init_from_process();
    std::filesystem::create_directories(root_);
    // Both states have to be managed before the first call, since the update commands work on
    // them. The Network takes its settings from proxy_.sources(), so a later proxy_.set in a test
    // reaches it without building a new one.
    app_.core()->states.manage(std::make_shared<PendingUpdate>());
    app_.core()->states.manage(std::make_shared<net::Network>(proxy_.sources()));
    app_.core()->context = build_app_context({});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Runs one command through the dispatcher and returns its answer. Channels opened from the
  // arguments are given a sender that appends each value as JSON text to channel_, under mu_ in
  // case sends come from another thread.
  testing::CallAnswer call(const std::string& cmd, const char* args) {
    testing::CallOptions o;
    o.channels = [this](std::uint64_t id) {
      return desktop::Channel(id, [this](std::uint64_t, std::uint64_t, Json v) {
        std::lock_guard lk(mu_);
        channel_.push_back(dump_json(v));
      });
    };
    return testing::call_command(app_, cmd, args, o);
  }

  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("qb-upd-cmd-" + std::to_string(getpid()));
  // Members are built in declaration order, so root_ has to stand above this line. In the same way
  // host_ stands above app_, which is made from it and is destroyed first.
  platform::ScopedEnv cfg_{"XDG_CONFIG_HOME", root_.string()};
  platform::ScopedEnv appimage_{"APPIMAGE", std::nullopt};
  qb::testing::StoredProxy proxy_;
  RestartHost host_;
  desktop::AppHandle app_ = desktop::make_test_app(host_);
  std::mutex mu_;
  std::vector<std::string> channel_;
};

TEST_F(UpdateCommands, ChannelNamesTheBuildsKind) {
  auto a = call("update_channel", "{}");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, "dev");
}

// A dev build may look but not install: 9.0.0 is newer than 0.2.0-beta.18, so the fetch reports it
// with installable false and leaves the slot empty. The install that follows then finds no offer
// and sends nothing on channel 7.
TEST_F(UpdateCommands, FetchThenInstallInADevBuild) {
  updater::testing::LoopbackServer srv;
  srv.serve(
      "/update/stable.json",
      R"({"version":"9.0.0","notes":null,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  platform::ScopedEnv base("QUILLBERG_UPDATE_BASE", srv.url("/update"));
  auto f = call("update_fetch", R"({"channel":"stable"})");
  ASSERT_TRUE(f.ok) << dump_json(f.value);
  EXPECT_EQ(dump_json(f.value),
            R"({"version":"9.0.0","currentVersion":"0.2.0-beta.18","date":null,"notes":null,)"
            R"("installable":false})");
  EXPECT_TRUE(app_.state<PendingUpdate>().empty());

  auto i = call("update_install", R"({"onEvent":{"$qbChannel":7}})");
  ASSERT_FALSE(i.ok);
  EXPECT_EQ(i.value, "no pending update — check first");
  EXPECT_TRUE(channel_.empty());

  // A bare number is no channel object, so the argument is refused. The fetch without arguments
  // has to name the missing one in its error.
  auto bad = call("update_install", R"({"onEvent":3})");
  EXPECT_FALSE(bad.ok);
  auto missing = call("update_fetch", "{}");
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("`channel`"), std::string::npos);
}

// The check goes through the application's Network: a proxy set there is asked, and once it
// is taken away the next check goes direct. 127.0.0.2 is no loopback name, so a proxy is asked
// for it; nothing listens there.
TEST_F(UpdateCommands, FetchGoesThroughTheApplicationsNetwork) {
  qb::testing::AnsweringProxy proxy(
      R"({"version":"9.0.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  const std::string origin = "http://127.0.0.2:" + std::to_string(qb::testing::free_port());
  platform::ScopedEnv base("QUILLBERG_UPDATE_BASE", origin + "/update");

  proxy_.set({"custom", proxy.url(), {}, {}});
  auto via = call("update_fetch", R"({"channel":"stable"})");
  ASSERT_TRUE(via.ok) << dump_json(via.value);
  EXPECT_EQ(via.value["version"], "9.0.0");
  // The absolute address in the request line is the form used towards a proxy; a direct request
  // would carry just the path.
  EXPECT_EQ(proxy.request_lines(),
            (std::vector<std::string>{"GET " + origin + "/update/stable.json HTTP/1.1"}));

  proxy_.set({"off", {}, {}, {}});
  auto direct = call("update_fetch", R"({"channel":"stable"})");
  ASSERT_FALSE(direct.ok);
  EXPECT_TRUE(direct.value.get<std::string>().starts_with("update check failed: "))
      << dump_json(direct.value);
  // Still the one request from the first check, so the failure above came from the direct
  // connection and not from the proxy.
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

TEST_F(UpdateCommands, RelaunchRestartsAndIsNeverAnswered) {
  testing::CallOptions o;
  // The restart throws before the command can answer, so waiting would gain nothing and a missing
  // answer must not count as a failure of the call. The handled flag then shows that the command
  // was found.
  o.wait = std::chrono::milliseconds(0);
  o.require_answer = false;
  auto a = testing::call_command(app_, "update_relaunch", "{}", o);
  ASSERT_TRUE(a.handled);
  EXPECT_EQ(host_.restarts.load(), 1);
  EXPECT_FALSE(a.ok);  // no success answer ever reaches the page
}

}  // namespace
}  // namespace qb::app
