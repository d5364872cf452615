#include "http_face.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/run.hpp"
#include "platform/env.hpp"

namespace qb::httphost {
namespace {

// Runs a face on its own thread and stops it at the end of the test.
struct Running {
  std::unique_ptr<HttpFaceHandle> face;
  std::thread thread;
  int port = 0;

  explicit Running(std::function<desktop::AppSpec(desktop::Face&)> assemble,
                   std::optional<std::filesystem::path> dist = std::nullopt) {
    std::promise<int> bound;
    Options o;
    o.token = "T";
    o.dist = std::move(dist);
    o.on_listening = [&](int p) { bound.set_value(p); };
    face = make_http_face(o);
    desktop::AppSpec spec = assemble(*face);
    thread = std::thread([this, s = std::move(spec)]() mutable { face->run(std::move(s)); });
    port = bound.get_future().get();
  }
  ~Running() {
    face->stop();
    thread.join();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
};

struct TempHome {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qb-http-host-" + std::to_string(getpid()));
  platform::ScopedEnv home{"HOME", root.string()};
  platform::ScopedEnv cfg{"XDG_CONFIG_HOME", (root / "cfg").string()};
  platform::ScopedEnv data{"XDG_DATA_HOME", (root / "data").string()};
  platform::ScopedEnv url{"QUILLBERG_DAEMON_URL", "http://127.0.0.1:9"};
  platform::ScopedEnv qb{"QUILLBERG_QB_BIN", (root / "no-qb").string()};
  TempHome() { std::filesystem::create_directories(root); }
  ~TempHome() { std::filesystem::remove_all(root); }
};

TEST(HttpHost, CommandsThroughTheRealBackEnd) {
  TempHome home;
  Running host([](desktop::Face& f) { return app::assemble(f, {}); });
  auto c = host.client();
  const httplib::Headers auth = {{"X-Quillberg-Token", "T"}};

  auto info = c.Post("/api/cmd/system_info", auth, "{}", "application/json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->body, R"({"app_version":"0.2.0-beta.18","api_port":1919})");

  auto unknown = c.Post("/api/cmd/Scan_models", auth, "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"error":"Command Scan_models not found"})");

  auto bad_args = c.Post("/api/cmd/read_dir", auth, "{}", "application/json");
  ASSERT_TRUE(bad_args);
  EXPECT_EQ(bad_args->status, 500);
  EXPECT_NE(bad_args->body.find("missing required key path"), std::string::npos);

  auto labels = c.Post("/api/cmd/set_tray_labels", auth,
                       R"({"labels":{"show":"a","stopDaemon":"b","quit":"c","forceQuit":"d"}})",
                       "application/json");
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->body, "null");
}

TEST(HttpHost, RefusesCallersWithoutTheTokenOrFromAnotherOrigin) {
  TempHome home;
  auto dist = home.root / "dist";
  std::filesystem::create_directories(dist);
  std::ofstream(dist / "index.html") << "<!doctype html><head><script src=\"/a.js\"></script>";
  Running host([](desktop::Face& f) { return app::assemble(f, {}); }, dist);
  auto c = host.client();
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"X-Quillberg-Token", "wrong"}}, 401},
      {{{"X-Quillberg-Token", "T"}, {"Origin", "http://evil.example"}}, 403},
      {{{"X-Quillberg-Token", "T"}, {"Host", "evil.example"}}, 403},
      // Only the header counts: a cookie would reach any server on the loopback address.
      {{{"Cookie", "qb_token=T"}}, 401},
      {{{"X-Quillberg-Token", "T"}, {"Origin", "http://127.0.0.1:" + std::to_string(host.port)}},
       200},
  };
  for (const auto& k : cases) {
    auto r = c.Post("/api/cmd/system_info", k.headers, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
  }
  auto page = c.Get("/?token=T");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(page->has_header("Set-Cookie"));
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  // The page's files need no token; the commands and the events do, in the header.
  auto plain = c.Get("/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  auto events = c.Get("/api/events?token=T");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
  auto query = c.Post("/api/cmd/system_info?token=T", "{}", "application/json");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 401);
  EXPECT_NE(page->body.find("<script src=\"/__qb_serve.js\"></script><script src=\"/a.js\">"),
            std::string::npos)
      << page->body;
  auto outside = c.Get("/../../etc/passwd", {{"X-Quillberg-Token", "T"}});
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
}

TEST(HttpHost, EventsArriveAsServerSentEventsInOrder) {
  Running host([](desktop::Face&) {
    desktop::AppSpec spec;
    spec.invoke_handler = [](desktop::CommandMessage& m, const desktop::AppHandle& app) {
      if (m.name != "emit_two") return false;
      app.emit("download-progress", Json{{"id", "m1"}, {"done_bytes", 1}});
      app.emit("download-done", Json{{"id", "m1"}});
      m.responder.resolve(nullptr);
      return true;
    };
    return spec;
  });
  std::promise<std::string> got;
  std::string seen;
  bool done = false;
  std::thread reader([&] {
    auto c = host.client();
    c.Get("/api/events", {{"X-Quillberg-Token", "T"}}, [&](const char* data, size_t n) {
      seen.append(data, n);
      if (!done && seen.find("download-done") != std::string::npos) {
        done = true;
        got.set_value(seen);
        return false;
      }
      return true;
    });
  });
  // The stream is registered once the request reaches the server.
  auto c = host.client();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto fut = got.get_future();
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    c.Post("/api/cmd/emit_two", {{"X-Quillberg-Token", "T"}}, "{}", "application/json");
  }
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  std::string text = fut.get();
  auto a = text.find("event: download-progress\ndata: {\"id\":\"m1\",\"done_bytes\":1}\n\n");
  auto b = text.find("event: download-done\ndata: {\"id\":\"m1\"}\n\n");
  EXPECT_NE(a, std::string::npos) << text;
  EXPECT_NE(b, std::string::npos) << text;
  EXPECT_LT(a, b);
  reader.join();
}

}  // namespace
}  // namespace qb::httphost
