// The installer run: its log, its one done event, the daemon stopped with its receipt first,
// the records it leaves, and cancel.
#include "engine_install/installer.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>

#include "engine_install/update_status.hpp"
#include "fs/paths.hpp"
#include "platform/env.hpp"
#include "run_fixture.hpp"

using namespace qb::engine_install;
using qb::Json;
using qb::platform::ScopedEnv;
using qb::testing::Events;
using qb::testing::TempDir;
namespace fsys = std::filesystem;

namespace {

// A daemon whose /health answers 200 for the first `healthy` checks, then 503.
class FakeDaemon {
 public:
  // The large default outlasts the few checks a run makes, so the daemon looks alive throughout
  // unless a test lowers it.
  int healthy = 1000;
  int stop_status = 200;
  int shutdown_status = 200;
  // Atomic because the server's threads count while the test thread reads.
  std::atomic<int> health_calls{0};

  FakeDaemon() {
    srv_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      // The old count is compared before it grows: with healthy = 3 the counts 0, 1 and 2 get 200,
      // the fourth request gets 503, and health_calls then stands at 4.
      res.status = health_calls++ < healthy ? 200 : 503;
      res.set_content(R"({"version":"0.3.0"})", "application/json");
    });
    srv_.Post("/engine/stop", [this](const httplib::Request&, httplib::Response& res) {
      res.status = stop_status;
      // Only a 200 carries a receipt; any other stop_status sends an error detail in its place.
      res.set_content(stop_status == 200
                          ? R"({"stopped":true,"already":false,"accounting":{"receiptId":"r-1",)"
                            R"("createdAt":5,"reason":"stop"}})"
                          : R"({"detail":"cannot seal"})",
                      "application/json");
    });
    srv_.Post("/shutdown", [this](const httplib::Request&, httplib::Response& res) {
      res.status = shutdown_status;
      res.set_content(R"({"ok":true})", "application/json");
    });
    srv_.set_keep_alive_max_count(1);  // no idle connection delays stop()
    // Binding happens before the thread starts, so port_ is already set when client() builds its
    // address from it.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeDaemon() {
    // stop() makes listen_after_bind() return, which lets the join finish. Destroying the thread
    // while still joinable would end the whole test program.
    srv_.stop();
    thread_.join();
  }
  qb::daemon::DaemonClient client() const {
    return qb::daemon::new_daemon_client("http://127.0.0.1:" + std::to_string(port_), std::nullopt);
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Shell lines that put a stub qb where the installer run looks for it. The doubled backslashes
// reach printf as \n inside single quotes, so the stub is a two-line script: the shebang, then an
// echo of a version. The path is quoted because the fixture's home folder has a space in its name.
const char* kMakeQb =
    "mkdir -p \"$QUILLBERG_HOME/venv/bin\"\n"
    "printf '#!/bin/sh\\necho quillberg version 1\\n' > \"$QUILLBERG_HOME/venv/bin/qb\"\n"
    "chmod +x \"$QUILLBERG_HOME/venv/bin/qb\"\n";

// Members are built in declaration order: dir must come before home and data, which derive their
// values from it, and it is destroyed after them.
struct InstallerRun : ::testing::Test {
  TempDir dir{"installer"};
  Events events;
  // The space in the folder name makes a path that is not quoted somewhere along the way fail the
  // tests.
  ScopedEnv home{"QUILLBERG_HOME", (dir.path / "eng home").string()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path / "data").string()};
  // Cleared at the start, so a value from the developer's own shell cannot pass for one that the
  // run has set.
  ScopedEnv qb_bin{"QUILLBERG_QB_BIN", std::nullopt};
  std::atomic<int> daemon_starts{0};
  InstallState install;  // the application's: one run at a time

  // An empty script writes nothing, but it does not delete an install.sh left by an earlier call
  // either. A test that needs the script to be absent must remove the res folder first.
  InstallerDeps deps(const std::string& script) {
    if (!script.empty()) dir.write("res/engine/install.sh", script);
    InstallerDeps d;
    d.sink = events.sink();
    d.resource_dir = dir.path / "res";
    // A fixed answer with no network access. The last path segments of these two addresses are the
    // names the wheels marker is expected to hold.
    d.resolve = [] {
      return std::expected<EngineWheels, std::string>(
          EngineWheels{"https://h/d/quillberg-1-py3-none-linux_x86_64.whl",
                       "https://h/d/quillberg_kernel_cache-1-py3-none-linux_x86_64.whl"});
    };
    // The receipt hook keeps its own copy of the sink. A test that later replaces d.sink therefore
    // still gets its receipts in the fixture's events, not in the new recorder.
    auto sink = d.sink;
    d.emit_receipt = [sink](const std::optional<qb::daemon::AccountingReceipt>& r) {
      // An absent receipt produces no event.
      if (r) sink("accounting-receipt", qb::daemon::write_accounting_receipt(*r));
    };
    d.start_daemon = [this] { ++daemon_starts; };
    // MARK names a file called ran. A script that touches it leaves proof that it was executed,
    // which the failure cases check for.
    d.script_env = [this] {
      return qb::platform::env_block({{"MARK", (dir.path / "ran").string()}});
    };
    // Short intervals keep the shutdown wait and the final drain from slowing the tests.
    d.shutdown_poll = std::chrono::milliseconds(20);
    d.drain_pause = std::chrono::milliseconds(50);
    return d;
  }
  // Runs to the done event; the log lines and the done payload.
  Json run(InstallerDeps d) {
    start_engine_install(install, std::move(d));
    EXPECT_TRUE(events.wait_for("engine-install-done"));
    // The done event can be seen before the state stops counting as running, so this allows up to
    // 400 waits of 5 ms, about two seconds, for it to settle.
    for (int i = 0; i < 400 && engine_install_running(install); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(engine_install_running(install));
    return done();
  }
  // Also checks that the run sent exactly one done event. With none it returns a null value, so
  // the caller's comparison fails instead of reading past the end.
  Json done() {
    std::vector<Json> all;
    for (const auto& [n, p] : events.all())
      if (n == "engine-install-done") all.push_back(p);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Json() : all.back();
  }
  std::vector<std::string> log() { return events.strings("engine-install-log"); }
  std::string script_line() {
    return "> sh \"" + (dir.path / "res/engine/install.sh").string() + "\"";
  }
};

}  // namespace

// No client is set here, so the expected log has no line about stopping a daemon.
TEST_F(InstallerRun, SuccessRecordsTheToolAndTheWheelsThenStartsTheDaemon) {
  auto d = run(deps(std::string(kMakeQb) + "echo \"home=$QUILLBERG_HOME\"\n"));
  EXPECT_EQ(qb::dump_json(d), R"({"success":true,"message":"installed"})");
  auto qb = (dir.path / "eng home" / "venv" / "bin" / "qb").string();
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "> resolving the latest engine wheels \u2026", script_line(),
                       "[ok] QUILLBERG_QB_BIN set for this session: " + qb,
                       "[ok] starting the engine daemon", "[installer exited: Some(0)]"}));
  // Script output travels as terminal events, separate from the log lines compared above. Finding
  // the home path there shows that the script received it, space included.
  EXPECT_NE(events.pty_text().find("home=" + (dir.path / "eng home").string()), std::string::npos);
  // The path must be in three places: this process's environment, the record as its reader returns
  // it, and the file itself, where it ends with a newline.
  EXPECT_EQ(qb::platform::env_get("QUILLBERG_QB_BIN"), qb);
  EXPECT_EQ(qb::fs::read_qb_bin_record(), qb);
  EXPECT_EQ(dir.read("data/Quillberg/qb-bin.txt"), qb + "\n");
  EXPECT_EQ(read_wheels_marker(), (std::pair<std::string, std::string>{
                                      "quillberg-1-py3-none-linux_x86_64.whl",
                                      "quillberg_kernel_cache-1-py3-none-linux_x86_64.whl"}));
  EXPECT_EQ(daemon_starts, 1);
}

TEST_F(InstallerRun, EndingsBeforeAndAfterTheScript) {
  struct Case {
    const char* name;
    std::string script;  // empty: none bundled
    bool resolve_fails;
    std::vector<std::string> log;
    std::string done;
    int daemon_starts;
    bool marker;
  };
  const std::string no_script =
      "engine installer (engine/install.sh) was not found in the app resources";
  // Exit 0 counts as installed even when no qb appears: the daemon is started and the marker
  // written, and only the QUILLBERG_QB_BIN line is absent. A failed lookup or a missing script
  // leaves a single log line, a failed done event and no daemon start. <script> stands for
  // script_line(), which depends on the temporary folder.
  const Case cases[] = {
      {"exit 3",
       "exit 3\n",
       false,
       {"> resolving the latest engine wheels \u2026", "<script>", "[installer exited: Some(3)]"},
       R"x({"success":false,"message":"installer exited with code Some(3)"})x",
       0,
       false},
      {"exit 0 without qb",
       "exit 0\n",
       false,
       {"> resolving the latest engine wheels \u2026", "<script>",
        "[ok] starting the engine daemon", "[installer exited: Some(0)]"},
       R"({"success":true,"message":"installed"})",
       1,
       true},
      {"wheels not found",
       "touch \"$MARK\"\n",
       true,
       {"[error] Could not find the engine to download: no kernel-cache wheel"},
       R"({"success":false,"message":"Could not find the engine to download: no kernel-cache wheel"})",
       0,
       false},
      {"no script",
       "",
       false,
       {no_script},
       R"({"success":false,"message":")" + no_script + "\"}",
       0,
       false},
  };
  for (const auto& c : cases) {
    TempDir case_dir{"installer-case"};
    Events case_events;
    // Both folders outlive a case. A leftover install.sh would give the "no script" case a script,
    // and the marker from "exit 0 without qb" would still be there for the case after it.
    fsys::remove_all(dir.path / "res");
    fsys::remove_all(dir.path / "data");
    auto d = deps(c.script);
    // A recorder for this case alone; in a shared one, wait_for would return at once on the
    // previous case's done event.
    d.sink = case_events.sink();
    if (c.resolve_fails)
      d.resolve = [] {
        return std::expected<EngineWheels, std::string>(std::unexpected("no kernel-cache wheel"));
      };
    daemon_starts = 0;
    start_engine_install(install, std::move(d));
    ASSERT_TRUE(case_events.wait_for("engine-install-done")) << c.name;
    // The cases share one InstallState, so this run has to be over before the next start, which
    // would otherwise only log a warning.
    for (int i = 0; i < 400 && engine_install_running(install); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto want = c.log;
    for (auto& l : want)
      if (l == "<script>") l = script_line();
    EXPECT_EQ(case_events.strings("engine-install-log"), want) << c.name;
    // All done payloads are joined, so a second done event would make the text differ and fail the
    // comparison.
    std::string got_done;
    for (const auto& [n, p] : case_events.all())
      if (n == "engine-install-done") got_done += qb::dump_json(p);
    EXPECT_EQ(got_done, c.done) << c.name;
    EXPECT_EQ(daemon_starts, c.daemon_starts) << c.name;
    EXPECT_EQ(read_wheels_marker().has_value(), c.marker) << c.name;
    // Of these scripts only the one for "wheels not found" touches the mark, so this shows that a
    // failed lookup stops the run before the script.
    EXPECT_FALSE(fsys::exists(dir.path / "ran")) << c.name;
  }
}

TEST_F(InstallerRun, CancelKillsTheScriptAndASecondStartOnlyWarns) {
  auto d = deps("echo started\nsleep 30 &\nwait\n");
  start_engine_install(install, d);
  // Cancelling only after the script's own output has arrived makes sure that a live script is
  // killed, not a run still on its way to starting one.
  ASSERT_TRUE(events.wait([](const auto& all) {
    for (const auto& [n, p] : all)
      if (n == "engine-install-pty" &&
          p.template get<std::string>().find("started") != std::string::npos)
        return true;
    return false;
  }));
  // deps("") leaves the first install.sh in place. The running state turns this start into one
  // warning, and done() below confirms that it adds no done event of its own.
  start_engine_install(install, deps(""));
  cancel_engine_install(install, events.sink());
  ASSERT_TRUE(events.wait_for("engine-install-done"));
  for (int i = 0; i < 400 && engine_install_running(install); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 137 is 128 plus 9, the number of SIGKILL. The x delimiter is needed because the text holds a
  // bracket followed by a quote, which would end a plain raw string.
  EXPECT_EQ(qb::dump_json(done()),
            R"x({"success":false,"message":"installer exited with code Some(137)"})x");
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "> resolving the latest engine wheels \u2026", script_line(),
                       "[warn] an install is already running \u2014 showing its progress",
                       "[cancel] stopping the installer\u2026", "[cancel] install cancelled",
                       "[installer exited: Some(137)]"}));
  EXPECT_EQ(daemon_starts, 0);

  // Nothing running: nothing logged.
  auto before = events.all().size();
  cancel_engine_install(install, events.sink());
  EXPECT_EQ(events.all().size(), before);
}

TEST_F(InstallerRun, RunningDaemonIsStoppedWithItsReceiptFirst) {
  FakeDaemon daemon;
  // Check 1 finds the daemon up, checks 2 and 3 still get 200 during the shutdown, and check 4
  // gets 503 and ends the wait, which is why four calls are expected below.
  daemon.healthy = 3;  // the first check, then two more while it shuts down
  auto d = deps(std::string(kMakeQb));
  d.client = daemon.client();
  auto got = run(std::move(d));
  EXPECT_EQ(got["success"], true);
  // Receipts and log lines go into one list in the order they were recorded; two separate lists
  // could not show that the receipt came before the script.
  std::vector<std::string> order;
  for (const auto& [n, p] : events.all()) {
    if (n == "accounting-receipt") order.push_back("receipt " + p["receiptId"].get<std::string>());
    if (n == "engine-install-log") order.push_back(p.get<std::string>());
  }
  // Stops the test here if there are too few entries, since begin() + 4 below would run past the
  // end.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{
                "> resolving the latest engine wheels \u2026",
                "> stopping the engine daemon so the installer can replace venv files",
                "receipt r-1", script_line()}));
  EXPECT_EQ(daemon.health_calls, 4);
}

TEST_F(InstallerRun, DaemonThatCannotBeStoppedKeepsTheEngine) {
  struct Case {
    const char* name;
    int stop, shutdown;
    std::string message_start;
  };
  // Each row fails one step further on: the stop request, the shutdown request, then the wait. The
  // last row needs no special status, because the default healthy count keeps /health at 200 after
  // the accepted shutdown.
  const Case cases[] = {
      {"stop refused", 409, 200,
       "engine install cancelled because final accounting could not be sealed: "},
      {"shutdown failed", 200, 500, "engine install cancelled: daemon shutdown failed: "},
      {"still up", 200, 200,
       "engine install cancelled: daemon is still running after shutdown timeout; venv files were "
       "not "
       "replaced"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.stop_status = c.stop;
    daemon.shutdown_status = c.shutdown;
    Events case_events;
    auto d = deps("touch \"$MARK\"\n");
    d.sink = case_events.sink();
    d.client = daemon.client();
    // Three checks, 20 ms apart, make the "still up" case give up quickly.
    d.shutdown_checks = 3;
    start_engine_install(install, std::move(d));
    ASSERT_TRUE(case_events.wait_for("engine-install-done")) << c.name;
    for (int i = 0; i < 400 && engine_install_running(install); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Json got;
    for (const auto& [n, p] : case_events.all())
      if (n == "engine-install-done") got = p;
    EXPECT_EQ(got["success"], false) << c.name;
    auto message = got["message"].get<std::string>();
    // Only the start is compared, as the first two messages go on with details of the failed
    // request.
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.name << ": " << message;
    auto lines = case_events.strings("engine-install-log");
    EXPECT_EQ(lines.back(), "[error] " + message) << c.name;
    EXPECT_FALSE(fsys::exists(dir.path / "ran")) << c.name << ": the script ran";
    EXPECT_EQ(daemon_starts, 0);
  }
}

TEST_F(InstallerRun, InstallStatus) {
  // Points at a file that does not exist, so no installed engine is found. Even so, needs_install
  // stays false until a script is there to run.
  ScopedEnv qb("QUILLBERG_QB_BIN", (dir.path / "nowhere" / "qb").string());
  EXPECT_EQ(qb::dump_json(compute_engine_install_status(dir.path / "res")),
            R"({"bundled":false,"needs_install":false})");
  dir.write("res/engine/install.sh", "exit 0\n");
  EXPECT_EQ(qb::dump_json(compute_engine_install_status(dir.path / "res")),
            R"({"bundled":true,"needs_install":true})");
  // An installed layout: bin/ beside share/quillberg-desktop/engine.
  dir.write("usr/share/quillberg-desktop/engine/install.sh", "exit 0\n");
  fsys::create_directories(dir.path / "usr/bin");
  // Paths compare by their text, so the result must come back without a bin/.. part in it.
  EXPECT_EQ(resolve_installer_script(dir.path / "usr/bin"),
            dir.path / "usr/share/quillberg-desktop/engine/install.sh");
}
