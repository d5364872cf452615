/*
 * Checks how the daemon client and launcher behave around ports, proxies and other users'
 * processes, using scripted HTTP servers on this machine and callbacks in place of the real system
 * queries. The early tests cover single steps: sending requests, naming a port's owner from its
 * command line, and turning a bind result into a probe result. The last test runs the whole launch
 * worker with a plan and a replaced probe, then judges it by the events it emitted and by whether
 * its start command left a marker file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/timings.hpp"
#include "daemon/control.hpp"
#include "daemon/launch.hpp"
#include "scripted_server.hpp"

namespace {

using namespace qb::daemon;
using qb::testing::free_port;
using qb::testing::http_reply;
using qb::testing::RecordedRequest;
using qb::testing::ScriptedServer;

// The process environment as it was, when the test ends.
class SavedEnv {
 public:
  // Records the current value before changing it, with nullopt for a variable that was not set, so
  // that the destructor can tell unset from empty. Passing nullopt as the value removes the
  // variable.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~SavedEnv() {
    // Undone newest first: if one name was set twice, its earliest saved value is written last and
    // so is the one that stays.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The daemon is on this machine: proxy variables in the process environment, which children
// are given, never send its requests elsewhere.
TEST(DaemonRequests, ProxyVariablesAreIgnored) {
  ScriptedServer srv(
      [](const RecordedRequest&) { return http_reply(200, R"({"running":false})"); });
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
  SavedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
    env.set(name, dead);
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
  auto c = new_daemon_client(srv.url(), {});
  auto st = daemon_engine_status(c);
  EXPECT_TRUE(st) << st.error().text;
  EXPECT_TRUE(daemon_health_ok(c));
  EXPECT_FALSE(daemon_gone(c));
}

// The executable's whole file name must match, whatever its case or slash style: QB.EXE counts,
// qbx does not. The word serve is needed too, so "qb daemon" falls back to the exe name, and to
// "unknown" when there is none. "qb/" has nothing after its last slash, so it yields "sh".
TEST(PortOwnerName, QbServeByCommandLine) {
  struct Case {
    std::vector<std::string> cmdline;
    std::optional<std::string> exe;
    std::string name;
  } cases[] = {
      {{"/opt/bin/qb", "serve", "--model", "m"}, "qb", "qb serve"},
      {{"C:\\x\\QB.EXE", "serve"}, "qb.exe", "qb serve"},
      {{"python3", "-m", "quillberg.cli", "serve"}, "python3.11", "qb serve"},
      {{"python3", "-m", "quillberg.cli", "daemon"}, "python3.11", "python3.11"},
      {{"/opt/bin/qb", "daemon"}, "qb", "qb"},
      {{"/opt/bin/qbx", "serve"}, "qbx", "qbx"},
      {{"qb/", "serve"}, "sh", "sh"},
      {{"-m", "quillberg.cli"}, std::nullopt, "unknown"},
      {{"/usr/bin/nc", "-l"}, "nc", "nc"},
      {{}, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(port_owner_name(c.cmdline, c.exe), c.name);
}

TEST(ProbePort, ClassifiesBindOutcomes) {
  struct Case {
    BindOutcome bind;
    PortOwner owner;
    PortProbe::Kind kind;
    std::uint32_t pid;
    std::string name;
  } cases[] = {
      {BindOutcome::Bound, {7, "x"}, PortProbe::Kind::Free, 0, ""},
      {BindOutcome::AccessDenied, {0, "unknown"}, PortProbe::Kind::Reserved, 0, ""},
      {BindOutcome::AccessDenied, {7, "qb serve"}, PortProbe::Kind::Owned, 7, "qb serve"},
      {BindOutcome::Failed, {0, "unknown"}, PortProbe::Kind::Owned, 0, "unknown"},
      {BindOutcome::Failed, {9, "nc"}, PortProbe::Kind::Owned, 9, "nc"},
  };
  for (const auto& c : cases) {
    // Counts lookups per case. A successful bind must skip the owner lookup, so the {7, "x"} in
    // the Bound row must not show up in the result, which expects pid 0 and an empty name.
    int owner_calls = 0;
    auto p = probe_port_with(
        "127.0.0.1", 5000, [&](const std::string&, std::uint16_t) { return c.bind; },
        [&](std::uint16_t port) {
          EXPECT_EQ(port, 5000);
          ++owner_calls;
          return c.owner;
        });
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.pid, c.pid);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(owner_calls, c.bind == BindOutcome::Bound ? 0 : 1);
  }
}

// A daemon answering on the built-in address for another user is not adopted: the page is
// told the port is in use, and nothing is started in its place.
TEST(LaunchWorker, AnotherUsersDaemonIsReportedNotAdopted) {
  qb::Timings t;
  t.launch_deadline = std::chrono::milliseconds(1000);
  t.launch_poll = std::chrono::milliseconds(50);
  qb::ScopedTimings scoped(t);
  qb::testing::ScriptedServer srv(
      [](const qb::testing::RecordedRequest&) { return qb::testing::http_reply(200, "{}"); });
  // The process id keeps concurrent runs apart, and the removal matters because a leftover file
  // would look like a started daemon.
  const auto marker =
      std::filesystem::temp_directory_path() / ("qb-launch-spawned-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  struct Case {
    const char* what;
    bool foreign;
    PortProbe::Kind port_seen;  // what the probe finds when the first health check fails
    bool first_health_fails;
  } cases[] = {
      {"answers at once, another user's", true, PortProbe::Kind::Free, false},
      {"answers at once, ours", false, PortProbe::Kind::Free, false},
      {"answers once started, another user's", true, PortProbe::Kind::Owned, true},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<qb::Json> events;
    DaemonLaunchPlan plan;
    plan.base_url = srv.url();
    plan.port = srv.port();
    plan.argv = {"/bin/sh", "-c", "touch " + marker.string()};
    plan.events = [&](std::string_view name, const qb::Json& p) {
      std::lock_guard lk(mu);
      EXPECT_EQ(name, "daemon-launch-failed");
      events.push_back(p);
    };
    int asked = 0;
    // The count proves that the ownership check runs exactly once per launch, including when the
    // daemon turns out to be ours.
    plan.foreign = [&]() -> std::optional<ForeignListener> {
      ++asked;
      if (!c.foreign) return std::nullopt;
      return ForeignListener{srv.port(), "another user's process (bob)"};
    };
    LaunchHooks hooks;
    hooks.probe = [&](const std::string&, std::uint16_t) {
      return PortProbe{c.port_seen, 0, "unknown"};
    };
    // A daemon still starting: unhealthy at first, its port taken, then it answers.
    if (c.first_health_fails) {
      // The first request gets 503 and later ones 200, so n must persist between calls. The worker
      // runs inside this block because the server is destroyed at its end.
      qb::testing::ScriptedServer late([n = 0](const qb::testing::RecordedRequest&) mutable {
        return qb::testing::http_reply(n++ == 0 ? 503 : 200, "{}");
      });
      plan.base_url = late.url();
      plan.port = late.port();
      launch_daemon_worker(plan, hooks);
    } else {
      launch_daemon_worker(plan, hooks);
    }
    EXPECT_EQ(asked, 1) << c.what;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.what << ": nothing may be started";
    if (c.foreign) {
      // Stops the test here when the count is wrong, since the lines below index events[0].
      ASSERT_EQ(events.size(), 1u) << c.what;
      EXPECT_EQ(events[0]["reason"], "port-in-use");
      EXPECT_EQ(events[0]["pid"], 0);
      // The name comes from the foreign callback, not from the probe, which reports "unknown".
      EXPECT_EQ(events[0]["name"], "another user's process (bob)");
      EXPECT_EQ(events[0]["url"], plan.base_url);
    } else {
      EXPECT_TRUE(events.empty()) << c.what;
    }
  }
}

}  // namespace
