/*
 * Runs the daemon client against scripted local HTTP servers and checks what goes over the wire
 * and how answers and failures are reported. A typical test gives a ScriptedServer a handler,
 * makes a client for its URL, calls a client function, then looks at the result and the recorded
 * requests. Refused connections come from free_port(), and time limits are shortened through
 * ScopedTimings for the length of a scope. Later tests follow a client from its address and token
 * sources through the port choice and the check for another user's listener to the launch and the
 * engine state that keeps its failure.
 */
#include "daemon/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/timings.hpp"
#include "daemon/control.hpp"
#include "daemon/launch.hpp"
#include "engine/engine_state.hpp"
#include "platform/env.hpp"
#include "scripted_server.hpp"

namespace {

using namespace qb::daemon;
using qb::testing::free_port;
using qb::testing::http_reply;
using qb::testing::RecordedRequest;
using qb::testing::Reply;
using qb::testing::ScriptedServer;

// Answers each request alike, for tests that care about which requests were sent and not about the
// reply.
Reply status_ok(const RecordedRequest&) {
  return http_reply(200, R"({"running":false})");
}

TEST(DaemonErrors, ClassifiesErrorAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {409, R"({"detail":"x"})", "daemon 409: x"},
      {409, R"({"detail":{"a":1}})", R"(daemon 409: {"detail":{"a":1}})"},
      {409, R"({"detail":5,"error":"y"})", R"(daemon 409: {"detail":5,"error":"y"})"},
      {409, R"({"error":"y"})", "daemon 409: y"},
      {500, R"({"error":null})", R"(daemon 500: {"error":null})"},
      {409, "  plain text \n", "daemon 409:   plain text \n"},
      {409, "", "daemon 409: "},
      {404, R"(["detail"])", R"(daemon 404: ["detail"])"},
      {401, "\xff\xfe", "daemon 401: "},  // not text: empty detail
  };
  for (const auto& c : cases) {
    ScriptedServer srv([&](const RecordedRequest&) { return http_reply(c.status, c.body); });
    auto r = daemon_engine_status(new_daemon_client(srv.url(), {}));
    // Stops the test here on a success, because error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().kind, DaemonErrorKind::Status) << c.body;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(DaemonErrors, TransportFailuresAreUnreachableWithTheBaseUrl) {
  qb::Timings t;
  // Shortens the request deadline so that the delayed reply below runs into it.
  t.daemon_request = std::chrono::milliseconds(300);
  qb::ScopedTimings st(t);
  auto refused_url = "http://127.0.0.1:" + std::to_string(free_port());
  {
    // The client is given a trailing slash, but the error text must name the address without it.
    auto r = daemon_engine_status(new_daemon_client(refused_url + "/", {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DaemonErrorKind::Unreachable);
    EXPECT_TRUE(r.error().text.starts_with("daemon-unreachable: " + refused_url + " ("))
        << r.error().text;
    EXPECT_TRUE(r.error().text.ends_with(")"));
  }
  struct Case {
    const char* what;
    Reply reply;
  } cases[] = {
      {"closed before a status line",
       [] {
         Reply r;
         r.close_only = true;
         return r;
       }()},
      {"deadline passed",
       [] {
         Reply r = http_reply(200, "{}");
         // Four times the 300 ms deadline. A client that waited for this reply would also exceed
         // the 1000 ms checked below.
         r.delay = std::chrono::milliseconds(1200);
         return r;
       }()},
      {"garbage instead of a status line",
       [] {
         Reply r;
         r.raw = "hello\r\n\r\n";
         return r;
       }()},
  };
  for (const auto& c : cases) {
    ScriptedServer srv([&](const RecordedRequest&) { return c.reply; });
    auto start = std::chrono::steady_clock::now();
    auto r = daemon_engine_status(new_daemon_client(srv.url(), {}));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, DaemonErrorKind::Unreachable) << c.what;
    EXPECT_TRUE(r.error().text.starts_with("daemon-unreachable: " + srv.url() + " ("))
        << r.error().text;
    // Under 1000 ms shows that the client gave up by itself and did not sit out the 1200 ms delay.
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << c.what;
  }
}

TEST(DaemonErrors, BodyCutShortAfterAStatus) {
  Reply cut;
  // Announces 100 bytes but sends 11, so the body ends early. After a 200 this is a bad response,
  // not an unreachable daemon, since a status line did arrive.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"running\":";
  Reply cut_err;
  // After an error status the status still decides the kind. The cut body is not used, even though
  // the part that arrived is complete JSON with a detail.
  cut_err.raw = "HTTP/1.1 503 X\r\nContent-Length: 100\r\n\r\n{\"detail\":\"x\"}";
  {
    ScriptedServer srv([&](const RecordedRequest&) { return cut; });
    auto r = daemon_engine_status(new_daemon_client(srv.url(), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DaemonErrorKind::BadResponse);
    EXPECT_TRUE(r.error().text.starts_with("bad daemon response: ")) << r.error().text;
  }
  {
    ScriptedServer srv([&](const RecordedRequest&) { return cut_err; });
    auto r = daemon_engine_status(new_daemon_client(srv.url(), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DaemonErrorKind::Status);
    EXPECT_EQ(r.error().text, "daemon 503: ");
  }
}

TEST(DaemonRequests, WireFormOfEachEndpoint) {
  // Stop, start, metrics and the acknowledgement each need their own answer for the client call to
  // succeed; what is left gets the plain status.
  ScriptedServer srv([](const RecordedRequest& q) {
    if (q.target == "/engine/stop") return http_reply(200, R"({"stopped":true})");
    if (q.target == "/engine/start") return http_reply(200, R"({"pid":77})");
    if (q.target == "/engine/metrics") return http_reply(200, R"({"ramBytes":1,"vramBytes":2})");
    if (q.target == "/shutdown") return http_reply(200, "");
    if (q.target == "/accounting/ack") return http_reply(200, R"({"ok":true})");
    return status_ok(q);
  });
  // The two extra slashes must not reach the request targets, which are compared exactly below.
  auto c = new_daemon_client(srv.url() + "//", std::string("s3cret"));
  ASSERT_TRUE(daemon_stop_engine(c, false));
  ASSERT_TRUE(daemon_stop_engine(c, true));
  auto pid = daemon_start_engine(c, "/models/m ü", 1919, {"--max-running-requests", "4"});
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 77u);
  ASSERT_TRUE(daemon_engine_status(c));
  ASSERT_TRUE(daemon_engine_metrics(c));
  ASSERT_TRUE(daemon_post_shutdown(c));
  // The keys are given out of order on purpose: the body on the wire has b before receiptId.
  qb::SortedJson ack = {{"receiptId", "r1"}, {"b", 1}};
  ASSERT_TRUE(post_daemon_json(c, "/accounting/ack", ack));

  // Bodies are compared byte for byte, so key order counts: args, model, port. A stop without
  // force sends {} and not "force":false, and a shutdown also posts an empty object.
  struct Want {
    const char* method;
    const char* target;
    const char* body;
  } want[] = {
      {"POST", "/engine/stop", "{}"},
      {"POST", "/engine/stop", R"({"force":true})"},
      {"POST", "/engine/start",
       R"({"args":["--max-running-requests","4"],"model":"/models/m ü","port":1919})"},
      {"GET", "/engine/status", ""},
      {"GET", "/engine/metrics", ""},
      {"POST", "/shutdown", "{}"},
      {"POST", "/accounting/ack", R"({"b":1,"receiptId":"r1"})"},
  };
  auto reqs = srv.requests();
  // Checked before the loop because want is indexed by the number of recorded requests; it also
  // shows that no call sent more than one.
  ASSERT_EQ(reqs.size(), std::size(want));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const auto& q = reqs[i];
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(q.method, want[i].method);
    EXPECT_EQ(q.target, want[i].target);
    EXPECT_EQ(q.body, want[i].body);
    EXPECT_EQ(q.headers.at("x-qb-token"), "s3cret");
    EXPECT_FALSE(q.has("expect"));
    if (q.method == "POST") {
      EXPECT_EQ(q.headers.at("content-type"), "application/json");
    } else {
      // A GET has no body: the length header is either left out or "0".
      EXPECT_FALSE(q.has("content-length") && q.headers.at("content-length") != "0");
    }
  }
}

TEST(DaemonRequests, LargePostBodiesAreSentWithoutExpectContinue) {
  ScriptedServer srv([](const RecordedRequest&) { return http_reply(200, R"({"ok":true})"); });
  auto c = new_daemon_client(srv.url(), {});
  // Some HTTP libraries add an Expect header to large bodies by themselves and then wait for the
  // server's go-ahead. 200000 characters make sure the client is tested with such a body.
  qb::SortedJson body = {{"id", std::string(200000, 'a')}};
  ASSERT_TRUE(post_daemon_json(c, "/checkpoint/cancel", body));
  auto q = srv.requests().at(0);
  EXPECT_FALSE(q.has("expect"));
  // Without a token the header is left out altogether.
  EXPECT_FALSE(q.has("x-qb-token"));
  EXPECT_EQ(q.body, R"({"id":")" + std::string(200000, 'a') + R"("})");
}

TEST(DaemonHealth, ProbeSendsNoTokenAndReadsOnlyTheStatus) {
  struct Case {
    Reply reply;
    bool ok;
    std::optional<std::string> version;
  } cases[] = {
      {http_reply(200, R"({"status":"ok","version":"0.2.0"})"), true, "0.2.0"},
      {http_reply(204, ""), true, std::nullopt},
      {http_reply(200, R"({"version":null})"), true, std::nullopt},
      {http_reply(200, R"({"version":3})"), true, std::nullopt},
      {http_reply(200, R"({"version":"a","version":"b"})"), true, std::nullopt},
      {http_reply(200, "not json"), true, std::nullopt},
      {http_reply(503, R"({"version":"0.2.0"})"), false, std::nullopt},
      {http_reply(404, ""), false, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedServer srv([&](const RecordedRequest&) { return c.reply; });
    auto client = new_daemon_client(srv.url(), std::string("tok"));
    EXPECT_EQ(daemon_health_ok(client), c.ok) << c.reply.raw;
    EXPECT_EQ(daemon_health_version(client), c.version) << c.reply.raw;
    // The client does have a token, but both probes must go out without it, since nothing is known
    // yet about who answers on that port.
    for (const auto& q : srv.requests()) {
      EXPECT_EQ(q.target, "/health");
      EXPECT_FALSE(q.has("x-qb-token"));
    }
  }
  auto down = new_daemon_client("http://127.0.0.1:" + std::to_string(free_port()), {});
  EXPECT_FALSE(daemon_health_ok(down));
  EXPECT_EQ(daemon_health_version(down), std::nullopt);
  // An address that cannot be used counts as not healthy; the probe does not throw.
  EXPECT_FALSE(daemon_health_ok(new_daemon_client("no-scheme-at-all", {})));
}

TEST(DaemonHealth, ProbeKeepsToItsShortDeadline) {
  qb::Timings t;
  // The probe has a limit of its own, apart from daemon_request. With 200 ms against a reply after
  // 1000 ms, a result within 800 ms can only come from this limit.
  t.daemon_health = std::chrono::milliseconds(200);
  qb::ScopedTimings st(t);
  ScriptedServer srv([](const RecordedRequest&) {
    Reply r = http_reply(200, "{}");
    r.delay = std::chrono::milliseconds(1000);
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(daemon_health_ok(new_daemon_client(srv.url(), {})));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
}

TEST(DaemonShutdown, TransportFailureIsSuccessAndErrorsKeepTheWholeBody) {
  {
    ScriptedServer srv([](const RecordedRequest&) {
      Reply r;
      // The connection closes without an answer, as may happen when a daemon exits while handling
      // the request. For a shutdown that is the wanted outcome.
      r.close_only = true;
      return r;
    });
    EXPECT_TRUE(daemon_post_shutdown(new_daemon_client(srv.url(), {})));
  }
  EXPECT_TRUE(daemon_post_shutdown(
      new_daemon_client("http://127.0.0.1:" + std::to_string(free_port()), {})));
  {
    ScriptedServer srv(
        [](const RecordedRequest&) { return http_reply(500, R"({"detail":"boom"})"); });
    auto r = daemon_post_shutdown(new_daemon_client(srv.url(), {}));
    ASSERT_FALSE(r);
    // Unlike the engine calls, which would take "boom" out of the detail, this one quotes the body
    // as it came.
    EXPECT_EQ(r.error(), R"(daemon 500: {"detail":"boom"})");
  }
  {
    // A success without a body is enough here, whereas post_daemon_json needs JSON in the answer.
    ScriptedServer srv([](const RecordedRequest&) { return http_reply(204, ""); });
    EXPECT_TRUE(daemon_post_shutdown(new_daemon_client(srv.url(), {})));
  }
}

TEST(DaemonPost, AnswerMustBeJson) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {{R"({"ok":true})", true},
               {"null", true},
               {"", false},
               {"ok", false},
               {R"({"a":1,"a":2})", false}};
  for (const auto& c : cases) {
    ScriptedServer srv([&](const RecordedRequest&) { return http_reply(200, c.body); });
    auto r = post_daemon_json(new_daemon_client(srv.url(), {}), "/accounting/ack",
                              qb::SortedJson::object());
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_TRUE(r.error().starts_with("bad daemon response: ")) << r.error();
    }
  }
}

TEST(DaemonClientCopies, CopiesShareFlagAndCursorFreshClientsDoNot) {
  // All trailing slashes go, not just one.
  auto a = new_daemon_client("http://127.0.0.1:1///", std::string("t"));
  EXPECT_EQ(a.base_url, "http://127.0.0.1:1");
  auto b = clone_daemon_client(a);
  ASSERT_TRUE(b);
  // exchange returns the old value, false for the first caller, so only one of several copies
  // finds the watchers not yet started. The next line sees the change through the other copy.
  EXPECT_FALSE(b->watchers_started->exchange(true));
  EXPECT_TRUE(a.watchers_started->load());
  b->log_cursor->store(42);
  EXPECT_EQ(a.log_cursor->load(), 42u);
  EXPECT_EQ(b->agent, a.agent);
  // Same address and token, but made anew and not copied: it has its own flag, cursor and agent.
  auto fresh = new_daemon_client(a.base_url, a.token.get());
  EXPECT_FALSE(fresh.watchers_started->load());
  EXPECT_EQ(fresh.log_cursor->load(), 0u);
  EXPECT_NE(fresh.agent, a.agent);
  EXPECT_EQ(clone_daemon_client(std::nullopt), std::nullopt);
}

TEST(DaemonResolve, UrlAndTokenSources) {
  using qb::platform::ScopedEnv;
  // Stands in for the port choice, whose result shows up only where neither the environment nor
  // the settings give a URL.
  auto port = [] { return std::uint16_t{19123}; };
  struct Case {
    std::optional<std::string> env_url, env_token;
    DaemonSettings settings;
    std::string url;
    std::optional<std::string> token;
  } cases[] = {
      {std::nullopt, std::nullopt, {}, "http://127.0.0.1:19123", std::nullopt},
      {" \t\u3000", std::nullopt, {"http://s:1/", std::nullopt}, "http://s:1", std::nullopt},
      {"", "", {std::nullopt, "st"}, "http://127.0.0.1:19123", "st"},
      {" http://e:2 ", std::nullopt, {"http://s:1", "st"}, " http://e:2 ", "st"},
      {"http://e:2//", " et ", {"http://s:1", "st"}, "http://e:2", " et "},
      {std::nullopt, "\xff", {std::nullopt, "st"}, "http://127.0.0.1:19123", "st"},
  };
  for (const auto& c : cases) {
    ScopedEnv u("QUILLBERG_DAEMON_URL", c.env_url);
    ScopedEnv t("QUILLBERG_DAEMON_TOKEN", c.env_token);
    auto client = resolve_daemon_client_from(c.settings, port);
    EXPECT_EQ(client.base_url, c.url);
    EXPECT_EQ(client.token, c.token);
  }
}

// Another user's daemon on the built-in loopback address gets no request; an address or a
// token the user set is taken as given.
TEST(DaemonResolve, AnotherUsersDaemonOnTheBuiltInAddressIsRefused) {
  using qb::platform::ScopedEnv;
  ScriptedServer srv(status_ok);
  const std::uint16_t p = srv.port();
  const std::string url = srv.url();
  // The 0 stands where a process id would be; only the owner of the listener is known, not its
  // process.
  const std::string refused = "daemon-unreachable: " + url + " (port-in-use:" + std::to_string(p) +
                              ":0:another user's process (bob))";
  struct Case {
    const char* what;
    std::optional<std::string> env_url, env_token;
    DaemonSettings settings;
    bool foreign;
    std::string error;  // empty: the request reaches the daemon
  } cases[] = {
      {"built-in address, another user's", std::nullopt, std::nullopt, {}, true, refused},
      {"built-in address, this user's", std::nullopt, std::nullopt, {}, false, ""},
      {"a token in the settings", std::nullopt, std::nullopt, {std::nullopt, "st"}, true, ""},
      {"a token in the environment", std::nullopt, "et", {}, true, ""},
      {"a URL in the settings", std::nullopt, std::nullopt, {url, std::nullopt}, true, ""},
      {"a URL in the environment", url, std::nullopt, {}, true, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv u("QUILLBERG_DAEMON_URL", c.env_url);
    ScopedEnv t("QUILLBERG_DAEMON_TOKEN", c.env_token);
    // The third argument replaces the lookup of the listener's owner, so each row can decide
    // whether the same local server counts as another user's.
    auto client = resolve_daemon_client_from(
        c.settings, [p] { return p; },
        [&](std::uint16_t port) -> std::optional<ForeignListener> {
          // The lookup must be asked about the port that was chosen, not some default.
          EXPECT_EQ(port, p);
          if (!c.foreign) return std::nullopt;
          return ForeignListener{port, "another user's process (bob)"};
        });
    // The server is shared by all rows, so a refused row is judged by whether this count grows.
    auto before = srv.requests().size();
    auto status = daemon_engine_status(client);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.what << ": " << status.error().text;
      EXPECT_TRUE(daemon_health_ok(client)) << c.what;
      EXPECT_FALSE(daemon_gone(client)) << c.what;
    } else {
      ASSERT_FALSE(status) << c.what;
      EXPECT_EQ(status.error().kind, DaemonErrorKind::Unreachable) << c.what;
      EXPECT_EQ(status.error().text, c.error) << c.what;
      EXPECT_FALSE(daemon_health_ok(client)) << c.what;
      // Streaming has its own way into the client, so it must make the same check and refuse too.
      EXPECT_FALSE(daemon_stream_lines(
          client, RawRequest{}, [](long) { return true; }, [](std::string_view) { return true; }));
      EXPECT_TRUE(daemon_gone(client)) << c.what << ": nothing of ours to stop there";
      // The count is the same as before the calls, so the refusal came before any request was
      // sent.
      EXPECT_EQ(srv.requests().size(), before) << c.what;
    }
  }
}

// Listener tables as the kernel writes them, naming one listener on 127.0.0.1:port owned by
// uid, written to a folder of their own.
struct ProcNetFixture {
  std::filesystem::path dir;
  qb::platform::ListenerTables tables;
  ProcNetFixture(std::uint16_t port, uid_t uid) {
    dir = std::filesystem::temp_directory_path() /
          fmt::format("qb-proc-net-{}-{}-{}", ::getpid(), port, uid);
    std::filesystem::create_directories(dir);
    tables = {dir / "tcp", dir / "tcp6"};
    std::ofstream(tables.tcp)
        << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
           "timeout inode\n"
        << fmt::format(
               "   0: 0100007F:{:04X} 00000000:0000 0A 00000000:00000000 00:00000000 00000000 "
               "{:>5}        0 4242 1 0000000000000000 100 0 0 10 0\n",
               port, uid);
    // A table with a heading and no rows: nothing listens on IPv6.
    std::ofstream(tables.tcp6) << "  sl  local_address remote_address st\n";
  }
  ~ProcNetFixture() { std::filesystem::remove_all(dir); }
};

// Whose the listener on the daemon's port is comes from the listener tables, and is asked
// before anything is sent: another user's gets no request at all, not even an unauthenticated
// health check from the port choice or the launch; the launch reports it, and the engine state
// keeps that report for a page that listens late. This user's listener is asked as usual.
TEST(DaemonResolve, AnotherUsersListenerGetsNoRequestAtAll) {
  qb::Timings t;
  t.launch_deadline = std::chrono::milliseconds(300);
  t.launch_poll = std::chrono::milliseconds(50);
  qb::ScopedTimings scoped(t);
  // The launch command below would create this file, so its absence proves that no process was
  // started.
  const auto marker =
      std::filesystem::temp_directory_path() / ("qb-owner-spawned-" + std::to_string(::getpid()));
  struct Case {
    const char* what;
    uid_t owner;
    bool foreign;
  } cases[] = {
      {"another user's listener", 4000001, true},  // no passwd entry: named by its uid
      {"this user's listener", ::geteuid(), false},
  };
  for (const auto& c : cases) {
    ScriptedServer srv(status_ok);
    const std::uint16_t p = srv.port();
    ProcNetFixture proc(p, c.owner);
    // Uses the real table lookup on the fixture's files. It refers to proc, so it must not be used
    // beyond this round of the loop.
    auto look = [&proc](std::uint16_t port) { return foreign_listener(port, proc.tables); };
    std::filesystem::remove(marker);

    // The port choice: configured, as the default, or as the legacy port.
    const std::uint16_t dead = free_port();
    // p is chosen even when it is another user's, because no other candidate answers and the
    // configured or default port is the fallback.
    EXPECT_EQ(compute_daemon_port(p, dead, dead, look), p) << c.what;
    EXPECT_EQ(compute_daemon_port(std::nullopt, p, dead, look), p) << c.what;
    // As the legacy port p has to earn its choice by answering. Another user's listener is not
    // asked, so the default wins; this user's is asked and taken.
    EXPECT_EQ(compute_daemon_port(std::nullopt, dead, p, look), c.foreign ? dead : p) << c.what;

    // The client on the built-in address, and what the engine commands send through it.
    auto client = resolve_daemon_client_from(
        {}, [p] { return p; }, look);
    EXPECT_EQ(daemon_health_ok(client), !c.foreign) << c.what;
    EXPECT_EQ(daemon_engine_status(client).has_value(), !c.foreign) << c.what;

    // The launch, through the engine state's sink, whatever the port probe finds.
    auto state = qb::engine::new_engine_state_with(client);
    std::vector<qb::Json> events;
    // Both probe results are tried, because the owner check must hold back the launch whether the
    // probe reports the port as free or as taken.
    for (auto seen : {PortProbe::Kind::Free, PortProbe::Kind::Owned}) {
      DaemonLaunchPlan plan;
      plan.base_url = client.base_url;
      plan.port = p;
      plan.argv = {"/bin/sh", "-c", "touch " + marker.string()};
      // The plan gets the same owner check that the client carries, so launch and requests judge
      // the listener alike.
      plan.foreign = client.agent->foreign;
      // The wrapped sink passes each event on to the lambda and also lets the engine state keep
      // the failure.
      plan.events = qb::engine::launch_event_sink(
          *state, [&](std::string_view, qb::Json payload) { events.push_back(payload); });
      LaunchHooks hooks;
      hooks.probe = [seen](const std::string&, std::uint16_t) {
        return PortProbe{seen, 0, "unknown"};
      };
      launch_daemon_worker(plan, hooks);
    }
    // Holds for this user's listener too: it already answers as a daemon, so there is no need to
    // start one.
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.what << ": nothing may be started";
    auto kept = qb::engine::last_launch_failure(*state);
    if (c.foreign) {
      EXPECT_TRUE(srv.requests().empty()) << c.what << ": " << srv.requests().size();
      // One report from each of the two launches.
      ASSERT_EQ(events.size(), 2u) << c.what;
      EXPECT_EQ(events[1]["reason"], "port-in-use");
      EXPECT_EQ(events[1]["port"], p);
      EXPECT_EQ(events[1]["pid"], 0);
      EXPECT_EQ(events[1]["name"], "another user's process (" + std::to_string(c.owner) + ")");
      // The state keeps the latest report unchanged, ready for a page that was not listening when
      // it was sent.
      EXPECT_EQ(kept, events[1]);
      // A new launch clears the kept outcome until it reports its own.
      qb::engine::launch_event_sink(*state, {});
      EXPECT_TRUE(qb::engine::last_launch_failure(*state).is_null());
    } else {
      // The counterpart of the refused case: the checks do reach the server when it belongs to
      // this user.
      EXPECT_FALSE(srv.requests().empty()) << c.what;
      EXPECT_TRUE(events.empty()) << c.what;
      EXPECT_TRUE(kept.is_null()) << c.what;
    }
  }
  std::filesystem::remove(marker);
}

// A launch whose daemon program could not be run at all (no engine installed) is told as it
// happens but not kept for a page that listens late: the engine's install status says it. A
// daemon that was started and never answered is kept.
TEST(DaemonResolve, ALaunchThatRanNothingIsNotKept) {
  qb::Timings t;
  t.launch_deadline = std::chrono::milliseconds(200);
  t.launch_poll = std::chrono::milliseconds(50);
  t.launch_kill_grace = std::chrono::milliseconds(200);
  qb::ScopedTimings scoped(t);
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool spawned;
  } cases[] = {
      {"a program that is not there", {"/nonexistent/qb", "serve"}, false},
      {"a daemon that never answers", {"/bin/sh", "-c", "exec sleep 30"}, true},
  };
  for (const auto& c : cases) {
    const std::uint16_t p = free_port();
    auto state = qb::engine::new_engine_state_with(std::nullopt);
    std::vector<qb::Json> events;
    DaemonLaunchPlan plan;
    plan.base_url = fmt::format("http://127.0.0.1:{}", p);
    plan.port = p;
    plan.argv = c.argv;
    plan.events = qb::engine::launch_event_sink(
        *state, [&](std::string_view, qb::Json payload) { events.push_back(payload); });
    LaunchHooks hooks;
    // The port always looks free, so the worker goes on to start the program.
    hooks.probe = [](const std::string&, std::uint16_t) {
      return PortProbe{PortProbe::Kind::Free, 0, ""};
    };
    launch_daemon_worker(plan, hooks);
    // Both failures are told once and with the same reason; what differs is only whether the state
    // keeps them.
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0]["reason"], "unknown") << c.what;
    // The mark is meant for the state's sink, which uses it to decide what to keep and does not
    // hand it on to the page.
    EXPECT_FALSE(events[0].contains(kRanNothing)) << c.what << ": the mark goes no further";
    EXPECT_EQ(qb::engine::last_launch_failure(*state).is_null(), !c.spawned) << c.what;
  }
}

TEST(DaemonResolve, ForeignListenerByUid) {
  // The user's own uid is a parameter, so the outcome does not depend on who runs the test.
  const uid_t self = 1000, other = 4000001;
  struct Case {
    std::vector<uid_t> uids;
    std::optional<std::string> name;
  } cases[] = {
      {{}, std::nullopt},  // nothing listens
      {{self}, std::nullopt},
      {{other}, "another user's process (4000001)"},  // no passwd entry: the uid
      {{0}, "another user's process (root)"},
      {{other, self}, std::nullopt},  // one of the listeners is ours
  };
  for (const auto& c : cases) {
    auto f = foreign_listener_among(19000, c.uids, self);
    EXPECT_EQ(f ? std::optional(f->name) : std::nullopt, c.name);
    if (f) {
      EXPECT_EQ(foreign_listener_text(*f), "port-in-use:19000:0:" + f->name);
    }
  }
}

TEST(DaemonGone, OnlyARefusedConnectionIsGone) {
  // This server accepts the connection and closes it without an answer. Something still listens,
  // so the daemon must not be taken for gone.
  ScriptedServer dropping([](const RecordedRequest&) {
    Reply r;
    r.close_only = true;
    return r;
  });
  EXPECT_FALSE(daemon_gone(new_daemon_client(dropping.url(), std::nullopt)));
  EXPECT_TRUE(daemon_gone(
      new_daemon_client("http://127.0.0.1:" + std::to_string(free_port()), std::nullopt)));
}

TEST(DaemonToken, DeferredIsReadOnceWhenFirstNeededAndSharedByCopies) {
  std::atomic<int> reads{0};
  auto token = DaemonToken::deferred([&] {
    ++reads;
    // Holds the first reading open long enough for the other threads to arrive while it is still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::optional<std::string>("late");
  });
  ScriptedServer srv(status_ok);
  auto c = new_daemon_client(srv.url(), token);
  // Copied before the token was read, so the single reading counted below shows that the copies
  // share it and not just its result.
  auto copy = c;
  EXPECT_EQ(reads.load(), 0);  // making the client reads nothing

  // Concurrent first requests wait for the one reading.
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i) users.emplace_back([&] { EXPECT_TRUE(daemon_engine_status(copy)); });
  for (auto& t : users) t.join();
  EXPECT_TRUE(daemon_engine_status(c));
  EXPECT_EQ(reads.load(), 1);
  for (const auto& q : srv.requests()) EXPECT_EQ(q.headers.at("x-qb-token"), "late");

  // A reading that finds no token is a valid result: the request goes out without the header and
  // does not fail.
  auto none = new_daemon_client(srv.url(),
                                DaemonToken::deferred([] { return std::optional<std::string>(); }));
  EXPECT_TRUE(daemon_engine_status(none));
  EXPECT_FALSE(srv.requests().back().has("x-qb-token"));
}

// A keyring that is locked (or too slow) once must not cost the token for the life of the
// process: the failed reading is retried, but not on every request.
TEST(DaemonToken, AFailedReadingIsRetriedAfterThePauseAndRefreshReadsAgain) {
  // Guards reads, fail and value, because the reading runs on whichever thread needs the token
  // first.
  std::mutex mu;
  int reads = 0;
  bool fail = true;
  std::string value = "first";
  auto token = DaemonToken::deferred([&]() -> TokenRead {
    std::lock_guard lk(mu);
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An error means the reading itself failed, which differs from a successful reading that finds
    // no token.
    if (fail) return std::unexpected(std::string("the keyring is locked"));
    return std::optional<std::string>(value);
  });
  auto read_count = [&] {
    std::lock_guard lk(mu);
    return reads;
  };
  ScriptedServer srv(status_ok);
  auto c = new_daemon_client(srv.url(), token);
  // Sends one request and returns the token it carried, so the test judges what reaches the daemon
  // and not the client's inner state.
  auto last_token = [&]() -> std::optional<std::string> {
    EXPECT_TRUE(daemon_engine_status(c));
    auto q = srv.requests().back();
    if (!q.has("x-qb-token")) return std::nullopt;
    return q.headers.at("x-qb-token");
  };

  qb::Timings t;
  // An hour is far longer than the test, so no retry can fall due by itself.
  t.daemon_token_retry = std::chrono::hours(1);
  // Held by pointer so that this overlay can be ended in the middle of the test.
  auto paused = std::make_unique<qb::ScopedTimings>(t);
  // Concurrent first requests share the one failed attempt and go without a token.
  std::vector<std::thread> users;
  // All four requests succeed although the token could not be read; a failed reading costs only
  // the header.
  for (int i = 0; i < 4; ++i) users.emplace_back([&] { EXPECT_TRUE(daemon_engine_status(c)); });
  for (auto& u : users) u.join();
  EXPECT_EQ(read_count(), 1);
  for (const auto& q : srv.requests()) EXPECT_FALSE(q.has("x-qb-token"));
  {
    std::lock_guard lk(mu);
    fail = false;
  }
  EXPECT_EQ(last_token(), std::nullopt);  // within the pause: no new attempt
  EXPECT_EQ(read_count(), 1);

  // Ends the first overlay before the second is made, so the two do not overlap.
  paused.reset();
  t.daemon_token_retry = std::chrono::milliseconds(0);
  qb::ScopedTimings due(t);
  EXPECT_EQ(last_token(), "first");  // the pause is over: read again, and kept
  EXPECT_EQ(last_token(), "first");
  // Two readings in all: the failed one and the good one. The second request above used the kept
  // value.
  EXPECT_EQ(read_count(), 2);

  {
    std::lock_guard lk(mu);
    value = "second";
  }
  EXPECT_EQ(last_token(), "first");  // a good reading is not repeated
  auto copy = c;
  copy.token.refresh();  // copies share the reading, and so its refresh
  EXPECT_EQ(last_token(), "second");
  // The new value was there before the refresh, but only the refresh brought about the third
  // reading.
  EXPECT_EQ(read_count(), 3);

  // A failed reading after a refresh keeps the last good token.
  {
    std::lock_guard lk(mu);
    fail = true;
  }
  c.token.refresh();
  EXPECT_EQ(last_token(), "second");
  // The fourth reading took place and failed, yet "second" stays in use; an outdated token is
  // still better than sending none.
  EXPECT_EQ(read_count(), 4);

  // A token known at the start is never read or replaced.
  DaemonToken fixed("f");
  fixed.refresh();
  EXPECT_EQ(fixed.get(), "f");
}

TEST(DaemonResolve, EnvironmentUrlWithSpacesFailsAsUnreachable) {
  qb::platform::ScopedEnv u("QUILLBERG_DAEMON_URL", " http://127.0.0.1:1 ");
  auto c = resolve_daemon_client_from({}, [] { return std::uint16_t{1}; });
  auto r = daemon_engine_status(c);
  ASSERT_FALSE(r);
  // The spaces are part of the address and are not trimmed, so two spaces appear on each side: one
  // from the message and one from the address.
  EXPECT_TRUE(r.error().text.starts_with("daemon-unreachable:  http://127.0.0.1:1  ("))
      << r.error().text;
}

TEST(DaemonPort, ConfiguredDefaultAndLegacy) {
  ScriptedServer a([](const RecordedRequest&) { return http_reply(200, "{}"); });
  ScriptedServer legacy([](const RecordedRequest&) { return http_reply(200, "{}"); });
  // Two different ports with no listener, so the last fallback can be told apart from the legacy
  // port.
  std::uint16_t dead = free_port();
  std::uint16_t dead_legacy = free_port();
  // Configured (or default) port answering wins.
  EXPECT_EQ(compute_daemon_port(a.port(), dead, legacy.port()), a.port());
  // The legacy server answers here as well, but it is only considered after the default port has
  // failed.
  EXPECT_EQ(compute_daemon_port(std::nullopt, a.port(), legacy.port()), a.port());
  // Only the legacy port answers.
  EXPECT_EQ(compute_daemon_port(std::nullopt, dead, legacy.port()), legacy.port());
  // Nothing answers: the configured or default port.
  EXPECT_EQ(compute_daemon_port(std::nullopt, dead, dead_legacy), dead);
  // The legacy port as configured is taken without any probe.
  auto before = legacy.requests().size();
  // The count stays the same, which shows that the port was not even asked.
  EXPECT_EQ(compute_daemon_port(legacy.port(), dead, legacy.port()), legacy.port());
  EXPECT_EQ(legacy.requests().size(), before);
  for (const auto& q : a.requests()) {
    EXPECT_EQ(q.target, "/health");
    EXPECT_FALSE(q.has("x-qb-token"));
  }
}

// A settings folder of its own whose desktop.json names the daemon's port.
struct ConfiguredPort {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("qb-daemon-port-{}", ::getpid());
  // Must follow dir, from which it takes its value.
  qb::platform::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.string()};
  // Clears any URL from the surroundings, which would otherwise win and leave the configured port
  // unused.
  qb::platform::ScopedEnv url{"QUILLBERG_DAEMON_URL", std::nullopt};
  explicit ConfiguredPort(std::uint16_t port) {
    std::filesystem::create_directories(dir / "quillberg");
    std::ofstream(dir / "quillberg" / "desktop.json")
        << fmt::format(R"({{"version":2,"daemon_port":{}}})", port);
  }
  ~ConfiguredPort() { std::filesystem::remove_all(dir); }
};

// The port is probed once per choice, whoever asks and however many ask at once; a new choice
// (a new engine state) probes again. The held health answer keeps the first probe running
// while the others ask.
TEST(DaemonPort, ProbedOncePerChoice) {
  ScriptedServer daemon([](const RecordedRequest&) {
    Reply r = http_reply(200, "{}");
    r.delay = std::chrono::milliseconds(200);
    return r;
  });
  ConfiguredPort cfg(daemon.port());
  auto probes = [&] {
    std::size_t n = 0;
    // The comparison adds 1 for a health request and 0 for others.
    for (const auto& q : daemon.requests()) n += q.target == "/health";
    return n;
  };

  // Making the state also resolves the client, which costs the one probe counted below.
  auto state = qb::engine::new_engine_state(std::make_shared<qb::platform::MemorySecretStore>());
  ASSERT_TRUE(state->daemon);
  EXPECT_EQ(state->daemon->base_url, daemon.url());
  EXPECT_EQ(probes(), 1u);
  // The clients made afresh later take the state's choice.
  auto again = resolve_daemon_client(std::make_shared<qb::platform::MemorySecretStore>(),
                                     *state->daemon_port);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->base_url, daemon.url());
  EXPECT_EQ(state->daemon_port->get(), daemon.port());
  EXPECT_EQ(probes(), 1u);

  // A choice of its own, not the state's, so it has to probe once more.
  DaemonPortChoice fresh;
  std::vector<std::uint16_t> seen(6, 0);
  {
    // The threads join at the end of this block, so seen is complete before it is compared. It has
    // its full size from the start, which keeps the references held by the threads valid.
    std::vector<std::jthread> askers;
    for (auto& p : seen) askers.emplace_back([&fresh, &p] { p = fresh.get(); });
  }
  EXPECT_EQ(seen, std::vector<std::uint16_t>(6, daemon.port()));
  // One probe for the state and one for all six askers together.
  EXPECT_EQ(probes(), 2u);
}

TEST(DaemonStream, LinesAreHandedOutAsTheyArrive) {
  ScriptedServer srv([](const RecordedRequest&) {
    Reply r;
    // There is no Content-Length, so the body ends when the connection closes.
    r.raw =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
        "data: {\"seq\":0}\n\n: keepalive\ndata: {\"seq\":1}\r\nlast";
    return r;
  });
  auto c = new_daemon_client(srv.url(), std::string("t"));
  RawRequest r;
  r.path = "/engine/logs?since=0";
  long status = 0;
  std::vector<std::string> lines;
  auto res = daemon_stream_lines(
      c, r, [&](long s) { return status = s, true; },
      [&](std::string_view l) { return lines.emplace_back(l), true; });
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(status, 200);
  // Lines are split at \n alone: the \r stays for the caller to handle, empty lines are kept
  // because they separate events, and the unfinished "last" is handed out when the stream ends.
  EXPECT_EQ(lines, (std::vector<std::string>{"data: {\"seq\":0}", "", ": keepalive",
                                             "data: {\"seq\":1}\r", "last"}));
  EXPECT_EQ(srv.requests().at(0).headers.at("x-qb-token"), "t");
}

TEST(EngineStateTest, HoldsTheClientAndEmptySlots) {
  auto s = qb::engine::new_engine_state_with(new_daemon_client("http://127.0.0.1:9/", {}));
  ASSERT_TRUE(s->daemon);
  EXPECT_EQ(s->daemon->base_url, "http://127.0.0.1:9");
  // Having a client does not mean that an engine is running; a new state knows no process id.
  EXPECT_EQ(qb::engine::local_engine_pid(*s), std::nullopt);
  EXPECT_TRUE(s->stopped_engine_pids.empty());
}

}  // namespace
