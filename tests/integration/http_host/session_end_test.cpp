// The headless host ending on SIGTERM with an engine running on the daemon it started: the
// final receipt is broadcast and can still be acknowledged (the page stores it, then acks),
// the daemon is shut down, and the host exits with 0.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../../unit/daemon/scripted_server.hpp"  // free_port
#include "../engine/sim_fixture.hpp"
#include "common/json.hpp"
#include "daemon/client.hpp"
#include "daemon/control.hpp"
#include "platform/env.hpp"
#include "platform/port_owner.hpp"
#include "platform/process.hpp"

namespace {

namespace fsys = std::filesystem;
using qb::testing::eventually;
using qb::testing::free_port;

// The value matches the --token argument the host is spawned with below.
const httplib::Headers kAuth{{"X-Quillberg-Token", "T"}};

TEST(HostSessionEnd, SigtermStopsTheEngineSealsTheReceiptAndShutsTheDaemonDown) {
  const std::string sim = qb::testing::sim_bin();
  // The same binary seeds the models and is passed to the host as QUILLBERG_QB_BIN, so without it
  // nothing below can run.
  if (!fsys::exists(sim)) GTEST_SKIP() << "engine simulator not built";
  const fsys::path root =
      fsys::temp_directory_path() / ("qb-session-end-" + std::to_string(::getpid()));
  // The name is unique only by process id, so a directory left by an earlier process with the same
  // id is cleared first.
  fsys::remove_all(root);
  fsys::create_directories(root / "cfg" / "quillberg");
  const std::uint16_t daemon_port = free_port(), host_port = free_port(), engine_port = free_port();
  // The built-in address on a port of its own: the host starts the daemon itself.
  std::ofstream(root / "cfg" / "quillberg" / "desktop.json")
      << R"({"version":2,"daemon_port":)" << daemon_port << "}";
  {
    qb::platform::SpawnOptions seed;
    // Seeding has to finish before the engine starts, because the start request names a model
    // directory under this root.
    seed.argv = {sim, "sim", "seed-models", (root / "models").string()};
    seed.env = qb::platform::env_block();
    auto c = qb::platform::spawn_process(seed);
    ASSERT_TRUE(c);
    auto st = qb::platform::wait_process(c->pid);
    ASSERT_TRUE(st && st->success());
  }

  qb::platform::SpawnOptions o;
  o.argv = {QB_HTTP_HOST_BIN, "--listen", "127.0.0.1:" + std::to_string(host_port), "--token", "T"};
  o.env = qb::platform::env_block({{"HOME", root.string()},
                                   {"XDG_CONFIG_HOME", (root / "cfg").string()},
                                   {"XDG_DATA_HOME", (root / "data").string()},
                                   {"QUILLBERG_QB_BIN", sim},
                                   {"QUILLBERG_DAEMON_URL", ""},
                                   {"QUILLBERG_DAEMON_TOKEN", ""},
                                   {"QUILLBERG_MODELS_DIR", (root / "models").string()},
                                   {"QBSIM_TIME_SCALE", "0.05"}});
  o.err = qb::platform::Stdio::Inherit;  // its log lines, should the test fail
  auto host = qb::platform::spawn_process(o);
  ASSERT_TRUE(host);
  auto daemon = qb::daemon::new_daemon_client("http://127.0.0.1:" + std::to_string(daemon_port),
                                              std::nullopt);
  // Declared right after the spawn, so a failed ASSERT, which returns early, still ends both
  // processes. The daemon is the host's child and its pid is unknown here, so it is looked up by
  // its listening port. The directory goes last, once its users have been killed.
  struct Cleanup {
    pid_t host;
    std::uint16_t daemon_port;
    fsys::path root;
    bool host_reaped = false;
    ~Cleanup() {
      // Once the host has been waited for, its pid may belong to another process and must not be
      // killed.
      if (!host_reaped) qb::platform::kill_process_tree(host);
      if (auto pid = qb::platform::listening_pid(daemon_port)) ::kill(*pid, SIGKILL);
      fsys::remove_all(root);
    }
  } cleanup{host->pid, daemon_port, root};

  ASSERT_TRUE(eventually([&] { return qb::daemon::daemon_health_ok(daemon); }))
      << "the host did not start its daemon";
  httplib::Client c("127.0.0.1", host_port);
  c.set_read_timeout(30, 0);
  qb::Json start{{"modelPath", (root / "models" / "Demo-Dense-0.5B").string()},
                 {"port", engine_port},
                 {"extraArgs", qb::Json::array()}};
  auto started = c.Post("/api/cmd/engine_start", kAuth, start.dump(), "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  // The daemon is asked directly, not through the host. A failed status query counts as not
  // running yet and is retried.
  ASSERT_TRUE(eventually([&] {
    auto s = qb::daemon::daemon_engine_status(daemon);
    return s && s->running;
  }));

  // The page's part, as it does it: it stores the receipt, then acknowledges it.
  std::mutex mu;
  // Both are written by the events thread and guarded by mu.
  std::string receipt_id, ack_answer;
  std::atomic<bool> streaming{false};
  std::thread events([&] {
    httplib::Client ev("127.0.0.1", host_port);
    ev.set_read_timeout(30, 0);
    std::string seen;
    ev.Get("/api/events", kAuth, [&](const char* data, size_t n) {
      streaming = true;
      // Data arrives in arbitrary pieces, so the search runs over everything received so far;
      // returning true keeps the stream open for more.
      seen.append(data, n);
      const std::string head = "event: accounting-receipt\ndata: ";
      auto at = seen.find(head);
      // The search starts after the 32 characters of head, which contain a newline themselves.
      // With head found at 10, the JSON starts at 42, and a newline at 100 gives 100 - 10 - 32 =
      // 58 characters.
      auto end = at == std::string::npos ? at : seen.find('\n', at + head.size());
      if (end == std::string::npos) return true;
      auto receipt = qb::Json::parse(seen.substr(at + head.size(), end - at - head.size()));
      // A second client is needed because ev is still inside its Get while this callback runs.
      httplib::Client ack("127.0.0.1", host_port);
      qb::Json body{{"receiptId", receipt["receiptId"]}};
      auto r = ack.Post("/api/cmd/accounting_ack", kAuth, body.dump(), "application/json");
      std::lock_guard lk(mu);
      receipt_id = receipt["receiptId"].get<std::string>();
      ack_answer = r ? std::to_string(r->status) + " " + r->body : "no answer";
      return false;
    });
  });
  // The running engine's log lines show the stream is attached.
  ASSERT_TRUE(eventually([&] { return streaming.load(); }));

  // Sent only after the stream has delivered data, or the receipt could be broadcast with nobody
  // listening.
  ASSERT_EQ(::kill(host->pid, SIGTERM), 0);
  auto st = qb::platform::wait_process(host->pid);
  cleanup.host_reaped = true;
  // The host's exit closes the stream, so the reader ends even if no receipt came.
  events.join();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success()) << qb::platform::exit_text(*st);
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(receipt_id.empty()) << "no accounting-receipt event before the exit";
    // This is the status, a space and the body; a connection lost before the reply gives "no
    // answer" instead.
    EXPECT_EQ(ack_answer, "200 null") << "the receipt could not be acknowledged before the "
                                         "daemon went";
  }
  EXPECT_TRUE(eventually([&] { return !qb::daemon::daemon_health_ok(daemon); }))
      << "the daemon this host started is still running";
}

}  // namespace
