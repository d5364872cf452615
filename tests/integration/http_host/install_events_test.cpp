// The engine installer's terminal stream and its end reach /api/events in order, through
// the real back end and the real engine/install.sh (which stops at once without a home).
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "app/run.hpp"
#include "build_paths.hpp"
#include "engine_install/installer.hpp"
#include "http_face.hpp"
#include "platform/env.hpp"

namespace qb::httphost {
namespace {

TEST(HttpHostInstall, TerminalStreamThenDoneOnTheEventStream) {
  auto root =
      std::filesystem::temp_directory_path() / ("qb-host-install-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  platform::ScopedEnv env[7] = {
      {"HOME", root.string()},
      {"XDG_CONFIG_HOME", (root / "cfg").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"QUILLBERG_DAEMON_URL", "http://127.0.0.1:9"},  // no daemon to stop
      {"QUILLBERG_HOME", ""},                          // the script refuses it: exit 2
      {"QUILLBERG_WHEEL", "/nowhere/quillberg-1-py3-none-linux_x86_64.whl"},
      {"QUILLBERG_KERNEL_CACHE_WHEEL",
       "/nowhere/quillberg_kernel_cache-1-py3-none-linux_x86_64.whl"},
  };
  std::promise<int> bound;
  Options o;
  o.token = "T";
  o.on_listening = [&](int p) { bound.set_value(p); };
  auto face = make_http_face(o);
  desktop::AppSpec spec = app::assemble(*face, {});
  spec.core->resource_dir = QB_SOURCE_DIR;  // holds engine/install.sh
  // A copy shares the application's run.
  const auto install = spec.core->states.get<engine_install::InstallState>();
  std::thread run([&, s = std::move(spec)]() mutable { face->run(std::move(s)); });
  int port = bound.get_future().get();

  const std::string done =
      "event: engine-install-done\ndata: "
      "{\"success\":false,\"message\":\"installer exited with code Some(2)\"}";
  std::mutex mu;
  std::string seen;
  std::promise<void> complete;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    bool told = false;
    c.Get(
        "/api/events", httplib::Headers{{"X-Quillberg-Token", "T"}}, [&](const char* d, size_t n) {
          std::lock_guard lk(mu);
          seen.append(d, n);
          auto start = seen.find("> resolving the latest engine wheels");
          if (!told && start != std::string::npos && seen.find(done, start) != std::string::npos) {
            told = true;
            complete.set_value();
          }
          return !told;
        });
  });
  // Runs started before the stream was registered are not seen; the next one is.
  httplib::Client c("127.0.0.1", port);
  auto fut = complete.get_future();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fut.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    c.Post("/api/cmd/engine_install", {{"X-Quillberg-Token", "T"}}, "{}", "application/json");
  bool ok = fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  face->stop();
  reader.join();
  run.join();
  // A run the last posts started may still be reporting through the face: it must end first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (engine_install::engine_install_running(install) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(engine_install::engine_install_running(install));
  // The back end's start-up (the daemon launch) may report on its own thread until the
  // process ends: the face is kept, never destroyed under it.
  static auto* kept = face.release();
  (void)kept;
  std::filesystem::remove_all(root);
  ASSERT_TRUE(ok) << seen;

  auto start = seen.find("> resolving the latest engine wheels");
  auto script = seen.find("event: engine-install-log\ndata: \"> sh \\\"", start);
  auto error =
      seen.find("event: engine-install-pty\ndata: \"[error] QUILLBERG_HOME is not set", start);
  auto exited =
      seen.find("event: engine-install-log\ndata: \"[installer exited: Some(2)]\"", start);
  auto end = seen.find(done, start);
  EXPECT_LT(script, error) << seen;
  EXPECT_LT(error, exited) << seen;
  EXPECT_LT(exited, end) << seen;
}

}  // namespace
}  // namespace qb::httphost
