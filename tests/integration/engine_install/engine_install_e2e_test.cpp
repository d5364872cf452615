// The whole installer run with the real engine/install.sh: wheels built here and served by
// a loopback release, pip offline, a running engine simulator stopped with its receipt
// first and relaunched afterwards through the freshly installed qb.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "../../integration/engine/sim_fixture.hpp"
#include "../../unit/daemon/scripted_server.hpp"
#include "../../unit/engine_install/fake_release.hpp"
#include "../../unit/engine_install/run_fixture.hpp"
#include "build_paths.hpp"
#include "daemon/control.hpp"
#include "daemon/launch.hpp"
#include "engine_install/installer.hpp"
#include "engine_install/update_status.hpp"
#include "fs/paths.hpp"
#include "net/http_client.hpp"
#include "platform/port_owner.hpp"

using namespace qb::engine_install;
using qb::Json;
using qb::platform::ScopedEnv;
namespace fsys = std::filesystem;

namespace {

// One test makes two installs in a row on the same home, daemon port and InstallState: the first
// succeeds, the second fails in pip and is checked against the records the first one left.
// publish() sets the manifest, deps() ties the release, the event sink and the daemon client into
// InstallerDeps, and run() starts the install and blocks until its final event. Results are then
// read from the collected events, the environment, the saved records and check_engine_update.
const std::string kRuntimeUrlName = "quillberg-0.3.1%2Bgabc123-py3-none-linux_x86_64.whl";
// The same wheel in two spellings: the manifest URL writes the version's "+" as %2B, while the
// file on disk and the key in release.files hold the plain "+".
const std::string kRuntimeFile = "quillberg-0.3.1+gabc123-py3-none-linux_x86_64.whl";
const std::string kKernelFile = "quillberg_kernel_cache-0.3.1.gabc123-py3-none-linux_x86_64.whl";

// Binary mode keeps the wheel's bytes unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct EngineInstallE2E : ::testing::Test {
  qb::testing::TempDir dir{"install-e2e"};
  qb::testing::FakeRelease release;
  qb::testing::NoProxyEnv no_proxy;
  std::uint16_t daemon_port = qb::testing::free_port();
  // These values are built from dir.path, so dir must stay declared above. The space in "engine
  // home" puts the whole run through a path that needs quoting. With PIP_CONFIG_FILE at /dev/null,
  // pip ignores the machine's own configuration.
  ScopedEnv env[11] = {
      {"QUILLBERG_HOME", (dir.path / "engine home").string()},
      {"XDG_DATA_HOME", (dir.path / "data").string()},
      {"XDG_CONFIG_HOME", (dir.path / "config").string()},
      {"QUILLBERG_QB_BIN", std::nullopt},
      {"QUILLBERG_WHEEL", std::nullopt},
      {"QUILLBERG_KERNEL_CACHE_WHEEL", std::nullopt},
      {"QUILLBERG_DAEMON_URL", std::nullopt},
      {"PIP_NO_INDEX", "1"},
      {"PIP_CONFIG_FILE", "/dev/null"},
      {"QB_SIM_BIN", qb::testing::sim_bin()},
      {"QBSIM_TIME_SCALE", "0.05"},
  };

  void SetUp() override {
    if (!fsys::exists(qb::testing::sim_bin())) GTEST_SKIP() << "engine simulator not built";
    // Some systems ship python3 without ensurepip, and creating a venv with pip would fail there;
    // probing both modules turns that into a skip.
    auto venv = qb::platform::run_capture({"python3", "-c", "import venv, ensurepip"},
                                          qb::platform::env_block());
    if (!venv || !venv->status.success()) GTEST_SKIP() << "python3 with venv is not installed";
    auto made = qb::platform::run_capture(
        {"python3", QB_SOURCE_DIR + "/tests/integration/engine_install/make_wheels.py",
         (dir.path / "wheels").string()},
        qb::platform::env_block());
    ASSERT_TRUE(made && made->status.success());
    release.files[kRuntimeFile] = slurp(dir.path / "wheels" / kRuntimeFile);
    release.files[kKernelFile] = slurp(dir.path / "wheels" / kKernelFile);
    // The relaunch uses the settings' daemon port.
    dir.write("config/quillberg/desktop.json",
              "{\"version\":2,\"daemon_port\":" + std::to_string(daemon_port) + "}");
  }
  void TearDown() override {
    // The relaunched daemon leaves no handle in the fixture, so it is found by its port. This runs
    // after a failed ASSERT too.
    if (auto pid = qb::platform::listening_pid(daemon_port)) ::kill(*pid, SIGKILL);
  }
  // Changes only the manifest, not release.files: a runtime name without an entry there is
  // announced but has no file behind it.
  void publish(const std::string& runtime_name) {
    release.manifest = {200, "{\"schema\":1,\"platform\":\"linux_x86_64\",\"runtime\":{\"url\":\"" +
                                 release.base() + "/wheels/" + runtime_name +
                                 "\"},\"kernel_cache\":{\"url\":\"" + release.base() + "/wheels/" +
                                 kKernelFile + "\"}}"};
  }
  InstallerDeps deps(qb::testing::Events& events, std::optional<qb::daemon::DaemonClient> client) {
    InstallerDeps d;
    d.sink = events.sink();
    d.resource_dir = fsys::path(QB_SOURCE_DIR);  // holds engine/install.sh
    WheelSources src;
    src.manifest_url = release.manifest_url();
    src.listing_url = release.listing_url();
    src.http = qb::net::http_client_in_force();
    // src is captured by value because the resolver outlives this call. Each call resolves afresh,
    // so a resolver made before a later publish() still sees the new manifest.
    d.resolve = [src] { return resolve_engine_wheels(src); };
    d.client = client;
    auto sink = d.sink;
    d.emit_receipt = [sink](const std::optional<qb::daemon::AccountingReceipt>& r) {
      if (r) sink("accounting-receipt", qb::daemon::write_accounting_receipt(*r));
    };
    // Copies of the shared pointers are captured instead of the fixture, so the callback holds
    // what it needs on whatever thread it runs.
    d.start_daemon = [sink, client, port = port, launched = launched] {
      qb::daemon::start_daemon_launch(sink, client, port, launched);
    };
    return d;
  }
  // What the engine state and the application hold.
  qb::daemon::DaemonPort port = std::make_shared<qb::daemon::DaemonPortChoice>();
  qb::daemon::LaunchedFlag launched = std::make_shared<std::atomic<bool>>(false);
  InstallState install;
  Json run(qb::testing::Events& events, InstallerDeps d) {
    start_engine_install(install, std::move(d));
    EXPECT_TRUE(events.wait_for("engine-install-done", std::chrono::seconds(120)));
    // The done event alone does not show that the install has gone idle, and the next run reuses
    // the same state. Waits at most 400 x 5 ms, two seconds.
    for (int i = 0; i < 400 && engine_install_running(install); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Returns the first done event, so every run needs its own Events; a reused one would give
    // back the earlier result. After a timeout the result is a null Json.
    for (const auto& [n, p] : events.all())
      if (n == "engine-install-done") return p;
    return Json();
  }
};

}  // namespace

TEST_F(EngineInstallE2E, InstallsOverARunningDaemonThenAFailingPipKeepsTheRecords) {
  // A daemon with an engine running, started the way the app would find it.
  qb::testing::SimDaemon sim(daemon_port);
  ASSERT_TRUE(sim.up());
  dir.write("model/config.json", R"({"model_type":"llama"})");
  auto engine = qb::daemon::daemon_start_engine(sim.client(), (dir.path / "model").string(),
                                                qb::testing::free_port(), {});
  ASSERT_TRUE(engine) << engine.error();

  publish(kRuntimeUrlName);
  qb::testing::Events events;
  auto done = run(events, deps(events, sim.client()));
  auto text = events.pty_text();
  ASSERT_EQ(qb::dump_json(done), R"({"success":true,"message":"installed"})") << text;

  // The receipt reached the page before the script started, and the script's own lines
  // came through the terminal.
  std::vector<std::string> order;
  // Receipts and log lines are merged into one list, so comparing two iterators compares their
  // places in the event sequence.
  for (const auto& [n, p] : events.all())
    if (n == "accounting-receipt")
      order.push_back("receipt");
    else if (n == "engine-install-log")
      order.push_back(p.get<std::string>());
  auto script = std::find_if(order.begin(), order.end(),
                             [](const std::string& l) { return l.starts_with("> sh \""); });
  auto receipt = std::find(order.begin(), order.end(), "receipt");
  ASSERT_NE(receipt, order.end());
  EXPECT_LT(receipt, script);
  EXPECT_NE(text.find("> installing the engine runtime"), std::string::npos) << text;
  EXPECT_NE(text.find("[ok] engine installed"), std::string::npos) << text;

  // This local hides the namespace name only for plain uses: lookup before "::" skips variables,
  // so qb::fs and the like still work below.
  auto qb = (dir.path / "engine home" / "venv" / "bin" / "qb").string();
  EXPECT_EQ(qb::platform::env_get("QUILLBERG_QB_BIN"), qb);
  EXPECT_EQ(qb::fs::read_qb_bin_record(), qb);
  // The marker keeps the runtime's name as the URL spells it, with %2B, not the name on disk.
  EXPECT_EQ(read_wheels_marker(),
            (std::pair<std::string, std::string>{kRuntimeUrlName, kKernelFile}));

  // The update status compares the marker with what the release names now.
  UpdateCheckSources check;
  // Only the resolver is taken from these deps, so no daemon client is needed.
  check.resolve = deps(events, std::nullopt).resolve;
  auto status = check_engine_update(check);
  EXPECT_TRUE(status.known);
  EXPECT_FALSE(status.update_available);

  // The old daemon went away; the launch brought one up again through the installed qb.
  EXPECT_TRUE(qb::testing::eventually([&] { return qb::daemon::daemon_health_ok(sim.client()); }));
  sim.kill();
  // The daemon now on the port was started by the install, not by sim, so it has to be killed
  // through the port's owner.
  if (auto pid = qb::platform::listening_pid(daemon_port)) ::kill(*pid, SIGKILL);
  // The second install must begin with no daemon answering, and a kill takes effect only after a
  // moment.
  ASSERT_TRUE(qb::testing::eventually([&] { return !qb::daemon::daemon_health_ok(sim.client()); }));

  // A newer runtime that cannot be downloaded: pip fails, the records stay.
  publish("quillberg-0.3.2-py3-none-linux_x86_64.whl");
  qb::testing::Events again;
  done = run(again, deps(again, sim.client()));
  // The x delimiter is needed because the text itself contains )" after Some(4, which would end a
  // plain raw string.
  EXPECT_EQ(qb::dump_json(done),
            R"x({"success":false,"message":"installer exited with code Some(4)"})x")
      << again.pty_text();
  EXPECT_EQ(read_wheels_marker(),
            (std::pair<std::string, std::string>{kRuntimeUrlName, kKernelFile}));
  EXPECT_EQ(qb::fs::read_qb_bin_record(), qb);
  // The same check now resolves 0.3.2 while the marker still names 0.3.1, so an update is
  // reported.
  status = check_engine_update(check);
  EXPECT_TRUE(status.known);
  EXPECT_TRUE(status.update_available);
  // Both wheels are listed, though only the runtime's name changed.
  EXPECT_EQ(status.latest,
            (std::vector<std::string>{"quillberg-0.3.2-py3-none-linux_x86_64.whl", kKernelFile}));
}
