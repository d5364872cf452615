// The update commands through the real dispatcher: arguments, the managed slot, the channel
// and the restart (an injected face).
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/states.hpp"
#include "desktop/bridge.hpp"
#include "desktop/testing.hpp"
#include "loopback_server.hpp"
#include "platform/env.hpp"

namespace qb::app {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

struct Restarted {};

// A face whose restart is recorded instead of carried out.
class RestartHost : public desktop::FakeHost {
 public:
  [[noreturn]] void restart() override {
    restarts.fetch_add(1);
    throw Restarted{};
  }
  std::atomic<int> restarts{0};
};

struct Answer {
  bool ok = false;
  Json value;
  bool answered = false;
};

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::env_init_from_process();
    std::filesystem::create_directories(root_);
    app_.core()->states.manage(std::make_shared<PendingUpdate>());
    app_.core()->context = build_app_context({});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Answer call(const std::string& cmd, const std::string& args) {
    std::string wire = R"({"v":1,"key":")" + kKey + R"(","load":"L","id":1,"cmd":")" + cmd +
                       R"(","args":)" + args + "}";
    auto m = desktop::decode_call(wire, kKey);
    EXPECT_TRUE(m) << wire;
    if (!m) return {};
    auto done = std::make_shared<std::promise<std::pair<bool, Json>>>();
    desktop::CommandMessage msg;
    msg.name = m->cmd;
    msg.payload = m->payload;
    msg.channels = [this](std::uint64_t id) {
      return desktop::Channel(id, [this](std::uint64_t, std::uint64_t, Json v) {
        std::lock_guard lk(mu_);
        channel_.push_back(dump_json(v));
      });
    };
    msg.responder = desktop::Responder([done](bool ok, Json v) { done->set_value({ok, v}); });
    EXPECT_TRUE(dispatch_command(msg, app_)) << cmd;
    auto fut = done->get_future();
    Answer a;
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return a;
    a.answered = true;
    std::tie(a.ok, a.value) = fut.get();
    return a;
  }

  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("qb-upd-cmd-" + std::to_string(getpid()));
  platform::ScopedEnv cfg_{"XDG_CONFIG_HOME", root_.string()};
  platform::ScopedEnv appimage_{"APPIMAGE", std::nullopt};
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

  auto bad = call("update_install", R"({"onEvent":3})");
  EXPECT_FALSE(bad.ok);
  auto missing = call("update_fetch", "{}");
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("`channel`"), std::string::npos);
}

TEST_F(UpdateCommands, RelaunchRestartsAndIsNeverAnswered) {
  std::string wire =
      R"({"v":1,"key":")" + kKey + R"(","load":"L","id":1,"cmd":"update_relaunch","args":{}})";
  auto m = desktop::decode_call(wire, kKey);
  ASSERT_TRUE(m);
  std::atomic<bool> answered_ok{false};
  desktop::CommandMessage msg;
  msg.name = m->cmd;
  msg.payload = m->payload;
  msg.responder = desktop::Responder([&](bool ok, Json) { answered_ok = ok; });
  ASSERT_TRUE(dispatch_command(msg, app_));
  EXPECT_EQ(host_.restarts.load(), 1);
  EXPECT_FALSE(answered_ok.load());  // no success answer ever reaches the page
}

}  // namespace
}  // namespace qb::app
