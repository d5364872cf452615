// The engine commands and tray actions as the application wires them.
#include "app/engine_wiring.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../daemon/scripted_server.hpp"
#include "app/settings_saved.hpp"
#include "app/setup.hpp"
#include "command_call.hpp"
#include "common/timings.hpp"
#include "config/documents.hpp"
#include "daemon/control.hpp"
#include "desktop/builder.hpp"
#include "desktop/testing.hpp"
#include "platform/env.hpp"
#include "platform/secrets.hpp"

namespace qb::app {
namespace {

using testing::call_command;

// Manages an engine state whose client points at port 1 of loopback, where a connection is
// expected to fail, so that commands meet a daemon that is down. There is no TearDown: a test that
// writes under root_ removes the directory itself as its last step.
class EngineWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.core()->states.manage(engine::new_engine_state_with(
        daemon::new_daemon_client("http://127.0.0.1:1", std::nullopt)));
  }
  // Only the path is made here. Tests that need desktop.json create the directories first, and the
  // ones that do not leave the disk untouched.
  std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("qb-engine-wiring-" + std::to_string(getpid()));
  platform::ScopedEnv cfg_{"XDG_CONFIG_HOME", (root_ / "cfg").string()};
  // The version query resolves its own client: keep it off whatever listens on 19000.
  platform::ScopedEnv url_{"QUILLBERG_DAEMON_URL", "http://127.0.0.1:1"};
  desktop::FakeHost host_;
  desktop::AppHandle app_ = desktop::make_test_app(host_);
};

TEST_F(EngineWiring, CommandsAnswerForADaemonThatIsDown) {
  // For a successful case the answer is compared whole; for a failed one only its start, because
  // the text after the opening bracket is the connection error's own. Port 70000 does not fit in
  // 16 bits, so engine_start is rejected while its arguments are read and no daemon is asked.
  struct Case {
    const char* cmd;
    const char* args;
    bool ok;
    std::string answer;  // the JSON, or the start of the error text
  } cases[] = {
      {"engine_backend", "{}", true,
       R"({"kind":"daemon","daemonUrl":"http://127.0.0.1:1","os":"linux"})"},
      {"engine_status", "{}", true,
       R"({"running":false,"pid":null,"modelPath":null,"uptimeS":null})"},
      {"engine_version", "{}", true, "null"},
      {"engine_gpu_arg_supported", R"({"force":null})", true, "null"},
      {"warmup_is_warmed", R"({"id":"m"})", true, "false"},
      {"warmup_mark", R"({"id":"m"})", true, "null"},
      {"accounting_pending", "{}", false, "daemon-unreachable: http://127.0.0.1:1 ("},
      {"engine_stop", R"({"force":true})", false, "daemon-unreachable: http://127.0.0.1:1 ("},
      {"engine_start", R"({"modelPath":"/m","port":70000,"extraArgs":[]})", false,
       "invalid args `port` for command `engine_start`: invalid value: integer `70000`"},
      {"accounting_ack", "{}", false,
       "invalid args `receiptId` for command `accounting_ack`: command accounting_ack missing "
       "required key receiptId"},
  };
  for (const auto& c : cases) {
    auto a = call_command(app_, c.cmd, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << dump_json(a.value);
    if (c.ok)
      EXPECT_EQ(dump_json(a.value), c.answer) << c.cmd;
    else
      EXPECT_TRUE(a.value.is_string() && a.value.get<std::string>().starts_with(c.answer))
          << c.cmd << " " << dump_json(a.value);
  }
  // The warmup_mark above answered null as a success, yet with the daemon's version unknown it
  // must leave no record on disk.
  EXPECT_FALSE(std::filesystem::exists(root_ / "cfg" / "quillberg" / "warmup.json"));
}

// The start-up client stays on 127.0.0.1:1; the version and what rests on it follow the
// daemon that desktop.json names at the time of the call.
TEST_F(EngineWiring, VersionAndWarmupRecordFollowAChangedDaemonUrl) {
  using qb::testing::http_reply;
  // Makes a server that gives the same version body to whatever it is asked. The lambda keeps only
  // the pointer, which is enough because both versions are string literals.
  auto daemon = [](const char* version) {
    return std::make_unique<qb::testing::ScriptedServer>(
        [version](const qb::testing::RecordedRequest&) {
          return http_reply(200, std::string(R"({"version":")") + version + "\"}");
        });
  };
  auto old_daemon = daemon("0.1.0");
  auto new_daemon = daemon("0.2.0");
  // Takes away the address set by the fixture, so that the one in desktop.json decides.
  platform::ScopedEnv no_url{"QUILLBERG_DAEMON_URL", std::nullopt};
  // desktop.json holds no daemon_token: its lookup stays off the login keyring.
  app_.core()->states.manage<platform::SecretStore>(
      std::make_shared<platform::MemorySecretStore>());
  // Opening the stream truncates the file, so a second call replaces the address. The stream is a
  // temporary that closes at the end of the statement, so the file is complete before the next
  // command reads it.
  auto name_daemon = [&](const qb::testing::ScriptedServer& d) {
    std::filesystem::create_directories(root_ / "cfg" / "quillberg");
    std::ofstream(root_ / "cfg" / "quillberg" / "desktop.json")
        << R"({"version":2,"daemon_url":")" << d.url() << R"("})";
  };
  // Runs a command that is expected to succeed and returns its answer as JSON text, which is why
  // the expected strings below carry their own quotes.
  auto answer = [&](const char* cmd, const char* args = "{}") {
    auto a = call_command(app_, cmd, args);
    EXPECT_TRUE(a.ok) << cmd << " " << dump_json(a.value);
    return dump_json(a.value);
  };

  name_daemon(*old_daemon);
  EXPECT_EQ(answer("engine_version"), R"("0.1.0")");
  answer("warmup_mark", R"({"id":"m"})");
  EXPECT_EQ(answer("warmup_is_warmed", R"({"id":"m"})"), "true");

  // No state is rebuilt between the two halves; only the file changes. The mark made for m under
  // 0.1.0 no longer counts under 0.2.0, and a new mark makes it count again.
  name_daemon(*new_daemon);
  EXPECT_EQ(answer("engine_version"), R"("0.2.0")");
  EXPECT_EQ(answer("warmup_is_warmed", R"({"id":"m"})"), "false");
  EXPECT_EQ(answer("engine_gpu_arg_supported"), "true");  // 0.2.0 takes --gpu
  answer("warmup_mark", R"({"id":"m"})");
  EXPECT_EQ(answer("warmup_is_warmed", R"({"id":"m"})"), "true");
  // Shows that the answers came over the wire from the second server.
  EXPECT_FALSE(new_daemon->requests().empty());
  std::filesystem::remove_all(root_);
}

// The clients the engine runtime resolves afresh (the version query's, the warm-up's) take a
// token the settings keep in the credential store from the app's store, never another.
TEST_F(EngineWiring, ClientsResolvedAfreshTakeTheTokenFromTheAppsStore) {
  // A token in the environment could hide the one in the store, so the variable is unset. The
  // settings file is written without a token for the same reason, which leaves the store as the
  // place to find it.
  platform::ScopedEnv no_token{"QUILLBERG_DAEMON_TOKEN", std::nullopt};
  std::filesystem::create_directories(root_ / "cfg" / "quillberg");
  std::ofstream(root_ / "cfg" / "quillberg" / "desktop.json") << R"({"version":2})";
  auto store = std::make_shared<platform::MemorySecretStore>();
  ASSERT_TRUE(store->set("daemon_token", "app-store-token"));
  app_.core()->states.manage<platform::SecretStore>(store);

  auto rt = engine_runtime(app_);
  // Both resolvers must be set, and each must give a client with the token from this store.
  // Nothing is sent: the token is read from the client directly.
  for (const auto& resolve : {rt.resolve_client, rt.settings_client}) {
    ASSERT_TRUE(resolve);
    auto c = resolve();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->token.get(), "app-store-token");
  }
  std::filesystem::remove_all(root_);
}

// The start-up client is made once: its token follows a keyring that failed at first, and
// a token saved in Settings later, without a restart.
TEST_F(EngineWiring, StartupClientTokenFollowsTheKeyringAndASavedSetting) {
  using qb::testing::http_reply;
  // Records each request, so the test can look at the headers the client really sent. The body is
  // a minimal status answer.
  qb::testing::ScriptedServer daemon(
      [](const qb::testing::RecordedRequest&) { return http_reply(200, R"({"running":false})"); });
  platform::ScopedEnv url{"QUILLBERG_DAEMON_URL", daemon.url()};
  platform::ScopedEnv no_token{"QUILLBERG_DAEMON_TOKEN", std::nullopt};
  auto store = std::make_shared<platform::MemorySecretStore>();
  ASSERT_TRUE(store->set("daemon_token", "from-keyring"));
  std::filesystem::create_directories(root_ / "cfg" / "quillberg");
  std::ofstream(root_ / "cfg" / "quillberg" / "desktop.json") << R"({"version":2})";
  qb::Timings t;
  // With no pause between attempts, the request right after a failed lookup may try the store
  // again. A longer value would make the second sent_token() below depend on the clock.
  t.daemon_token_retry = std::chrono::milliseconds(0);
  qb::ScopedTimings quick(t);

  // The builder and save_settings below must share this one object, and likewise the store. With a
  // separate instance on either side, the client would not learn of the saved token.
  auto saved = std::make_shared<SettingsSaved>();
  desktop::Builder b;
  b.manage<platform::SecretStore>(store);
  b.manage(saved);
  manage_engine_state(b);
  auto spec = b.take();
  // The pointer leads into the states held by spec, so spec has to stay in scope for as long as
  // state is used.
  auto* state = spec.core->states.try_get<engine::EngineState>();
  ASSERT_TRUE(state && state->daemon);
  // Sends one status request and reads the token from the last request the server recorded. No
  // header gives nullopt, which tells a request without a token apart from one with an empty
  // token.
  auto sent_token = [&]() -> std::optional<std::string> {
    EXPECT_TRUE(daemon::daemon_engine_status(*state->daemon));
    auto q = daemon.requests().back();
    if (!q.has("x-qb-token")) return std::nullopt;
    return q.headers.at("x-qb-token");
  };

  store->fail_get(true);  // locked at the first request
  EXPECT_EQ(sent_token(), std::nullopt);
  // The same client is used again, so this shows that a failed lookup is not kept as a lasting
  // answer.
  store->fail_get(false);
  EXPECT_EQ(sent_token(), "from-keyring");
  config::DocumentState docs(store);
  // From here the saved value must win over from-keyring, which the client has already sent once.
  ASSERT_TRUE(save_settings(docs, *saved, R"({"version":2,"daemon_token":"saved-later"})"));
  EXPECT_EQ(sent_token(), "saved-later");

  std::filesystem::remove_all(root_);
}

TEST_F(EngineWiring, TrayQuitWithoutAnAppStartedDaemonExitsAtOnce) {
  auto actions = engine_tray_actions(true);
  ASSERT_TRUE(actions.quit);
  actions.quit(app_);  // this process never launched a daemon
  // Comparing with a list of one zero checks both the code and that exit was asked for exactly
  // once.
  EXPECT_EQ(host_.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(host_.events().empty());
}

}  // namespace
}  // namespace qb::app
