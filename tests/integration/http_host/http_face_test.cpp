#include "http_face.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/run.hpp"
#include "platform/env.hpp"
#ifdef QB_SIM_BIN
#include "../../unit/daemon/scripted_server.hpp"
#include "../engine/sim_fixture.hpp"
#endif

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
    // The real back end's start-up (the daemon launch) may still report on its own thread,
    // even while the process ends: the face is kept, never destroyed under it.
    static std::mutex mu;
    static auto* retired = new std::vector<std::unique_ptr<HttpFaceHandle>>;
    std::lock_guard lk(mu);
    retired->push_back(std::move(face));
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

  // A missing or mistyped argument is the caller's fault: 400, with the reader's text.
  for (auto [body, cause] : {std::pair{"{}", "missing required key path"},
                             std::pair{R"({"path":7})", "invalid type: integer `7`"}}) {
    auto bad_args = c.Post("/api/cmd/read_dir", auth, body, "application/json");
    ASSERT_TRUE(bad_args);
    EXPECT_EQ(bad_args->status, 400) << body;
    EXPECT_NE(bad_args->body.find(cause), std::string::npos) << bad_args->body;
  }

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

// The page's first frame follows the saved theme even with its own storage empty: the script
// that runs before the page's own carries the theme of the settings, as saved last.
TEST(HttpHost, TheFirstScriptCarriesTheSavedTheme) {
  TempHome home;
  std::filesystem::create_directories(home.root / "cfg" / "quillberg");
  std::ofstream(home.root / "cfg" / "quillberg" / "desktop.json")
      << R"({"version":2,"theme":"light"})";
  Running host([](desktop::Face& f) { return app::assemble(f, {}); });
  auto c = host.client();
  auto first = [&c] {
    auto r = c.Get("/__qb_serve.js");
    return r && r->status == 200 ? r->body : "(no answer)";
  };
  EXPECT_EQ(first(), "window.__QB_SERVE__ = true;\nwindow.__QB_SAVED_THEME__ = \"light\";\n");
  const httplib::Headers auth = {{"X-Quillberg-Token", "T"}};
  struct Case {
    const char* doc;
    const char* script;
  } cases[] = {
      {R"({\"version\":2,\"theme\":\"dark\"})",
       "window.__QB_SERVE__ = true;\nwindow.__QB_SAVED_THEME__ = \"dark\";\n"},
      {R"({\"version\":2,\"theme\":\"\\\"</script>\"})", "window.__QB_SERVE__ = true;\n"},
      {R"({\"version\":2})", "window.__QB_SERVE__ = true;\n"},
  };
  for (const auto& k : cases) {
    auto saved = c.Post("/api/cmd/save_settings", auth, std::string(R"({"json":")") + k.doc + "\"}",
                        "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(first(), k.script) << k.doc;
  }
}

// The page's files go out compressed where the browser takes it, from one copy made per file
// (the library left alone would compress on every request), and as they are otherwise.
TEST(HttpHost, PageFilesAreCompressedOnceAndDecodeToTheFile) {
  TempHome home;
  auto dist = home.root / "dist";
  std::filesystem::create_directories(dist / "assets");
  std::string script;
  for (int i = 0; i < 4000; ++i) script += "console.log(" + std::to_string(i) + ");\n";
  std::ofstream(dist / "assets" / "main.js") << script;
  const std::string font(4096, '\x7f');
  std::ofstream(dist / "assets" / "f.woff2") << font;
  Running host([](desktop::Face& f) { return app::assemble(f, {}); }, dist);
  auto c = host.client();
  c.set_decompress(false);
  const httplib::Headers br = {{"Accept-Encoding", "gzip, deflate, br"}};
  auto decode = [](const std::string& in) {
    std::string out(1 << 20, '\0');
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                reinterpret_cast<std::uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS)
      return std::string("(not brotli)");
    out.resize(size);
    return out;
  };
  for (int i = 0; i < 2; ++i) {
    auto r = c.Get("/assets/main.js", br);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "br");
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    EXPECT_LT(r->body.size(), script.size());
    EXPECT_EQ(decode(r->body), script);
  }
  auto plain = c.Get("/assets/main.js");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->body, script);
  // Already compressed: sent as it is.
  auto woff = c.Get("/assets/f.woff2", br);
  ASSERT_TRUE(woff);
  EXPECT_FALSE(woff->has_header("Content-Encoding"));
  EXPECT_EQ(woff->body, font);
}

// Answers to calls (every poll of every page) and the first script go out as they are, even
// to a browser that takes compressed bodies: they only cross loopback.
TEST(HttpHost, CallAnswersAreSentUncompressed) {
  TempHome home;
  Running host([](desktop::Face& f) { return app::assemble(f, {}); });
  auto c = host.client();
  c.set_decompress(false);
  const httplib::Headers browser = {{"Accept-Encoding", "gzip, deflate, br"},
                                    {"X-Quillberg-Token", "T"}};
  struct Case {
    const char* what;
    httplib::Result r;
    int status;
  } cases[] = {
      {"an answer", c.Post("/api/cmd/load_settings", browser, "{}", "application/json"), 200},
      {"an error", c.Post("/api/cmd/no_such_command", browser, "{}", "application/json"), 404},
      {"a bad body", c.Post("/api/cmd/load_settings", browser, "{", "application/json"), 400},
      {"the first script", c.Get("/__qb_serve.js", browser), 200},
  };
  for (auto& k : cases) {
    ASSERT_TRUE(k.r) << k.what;
    EXPECT_EQ(k.r->status, k.status) << k.what << ": " << k.r->body;
    EXPECT_FALSE(k.r->has_header("Content-Encoding")) << k.what;
    EXPECT_EQ(k.r->get_header_value("Content-Length"), std::to_string(k.r->body.size())) << k.what;
    EXPECT_FALSE(k.r->body.empty()) << k.what;
    if (std::string(k.what) != "the first script") {
      EXPECT_TRUE(Json::accept(k.r->body)) << k.what << ": " << k.r->body;
    }
  }
}

// The page's files are listed at start and read when first asked for: nothing added to the
// folder later, and nothing outside it, is ever served.
TEST(HttpHost, ServesOnlyThePageFilesListedAtStart) {
  TempHome home;
  auto dist = home.root / "dist";
  std::filesystem::create_directories(dist / "assets");
  std::ofstream(dist / "index.html") << "<html><script src=\"/assets/a.js\"></script></html>";
  std::ofstream(dist / "assets" / "a.js") << "let a = 1;";
  std::ofstream(home.root / "secret.txt") << "not a page file";
  Running host([](desktop::Face& f) { return app::assemble(f, {}); }, dist);
  std::ofstream(dist / "assets" / "late.js") << "let late = 1;";
  auto c = host.client();
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  for (const Case& k : {Case{"/assets/a.js", 200, "let a = 1;"}, Case{"/assets/late.js", 404, ""},
                        Case{"/../secret.txt", 404, ""}, Case{"/assets/../../secret.txt", 404, ""},
                        Case{"/assets/", 404, ""}}) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    if (k.status == 200) {
      EXPECT_EQ(r->body, k.body) << k.path;
    }
    EXPECT_EQ(r->body.find("not a page file"), std::string::npos) << k.path;
  }
  // The index is served with the host's marker script ahead of the page's own.
  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_LT(index->body.find("<script src=\"/"), index->body.find("/assets/a.js"));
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

#ifdef QB_SIM_BIN
// The engine's log reaches /api/events through the one event path.
TEST(HttpHost, EngineLogEventsFromTheDaemonArrive) {
  if (!std::filesystem::exists(testing::sim_bin())) GTEST_SKIP() << "engine simulator not built";
  TempHome home;
  auto daemon_port = testing::free_port();
  Running host([&](desktop::Face& f) {
    platform::env_set("QUILLBERG_DAEMON_URL", "http://127.0.0.1:" + std::to_string(daemon_port));
    return app::assemble(f, {});
  });
  // Declared after the host: the daemon goes first, so nothing is emitted into a stopped host.
  testing::SimDaemon sim(daemon_port);
  ASSERT_TRUE(sim.up());
  std::promise<std::string> got;
  std::string seen;
  bool done = false;
  std::thread reader([&] {
    auto c = host.client();
    c.Get("/api/events", httplib::Headers{{"X-Quillberg-Token", "T"}},
          [&](const char* data, size_t n) {
            seen.append(data, n);
            if (!done && seen.find("hello from the engine") != std::string::npos) {
              done = true;
              got.set_value(seen);
              return false;
            }
            return true;
          });
  });
  auto fut = got.get_future();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    sim.control("/_sim/log",
                Json{{"records",
                      Json::array({Json{{"kind", "stdout"}, {"text", "hello from the engine"}}})}});
  }
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_NE(fut.get().find("event: engine-log\ndata: {\"stream\":\"stdout\",\"line\":\"hello "
                           "from the engine\",\"kind\":\"stdout\"}"),
            std::string::npos);
  reader.join();
}
#endif

}  // namespace
}  // namespace qb::httphost

namespace qb::httphost {
namespace {

// Reads the event stream until want appears (or ten seconds pass), poking meanwhile.
std::string stream_until(const Running& host, const std::string& want,
                         const std::function<void()>& poke) {
  std::promise<std::string> got;
  std::string seen;
  bool done = false;
  std::thread reader([&] {
    auto c = host.client();
    c.Get("/api/events", httplib::Headers{{"X-Quillberg-Token", "T"}},
          [&](const char* data, size_t n) {
            seen.append(data, n);
            if (!done && seen.find(want) != std::string::npos) {
              done = true;
              got.set_value(seen);
              return false;
            }
            return true;
          });
  });
  auto fut = got.get_future();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    poke();
  }
  std::string text =
      fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? fut.get() : seen;
  host.face->stop();  // ends the stream so the reader returns
  reader.join();
  return text;
}

// A per-call channel works without a window: its messages go out on the event stream, keyed
// by the call the page named, in order.
TEST(HttpHost, ChannelMessagesTravelOnTheEventStreamKeyedByCall) {
  Running host([](desktop::Face&) {
    desktop::AppSpec spec;
    spec.invoke_handler = [](desktop::CommandMessage& m, const desktop::AppHandle&) {
      if (m.name != "test_channel") return false;
      desktop::Args a("test_channel", m.payload, m.channels);
      auto ch = a.channel("onEvent");
      if (!ch) {
        m.responder.reject(ch.error());
        return true;
      }
      for (int i = 0; i < 3; ++i) ch->send(Json{{"n", i}});
      m.responder.resolve(nullptr);
      return true;
    };
    return spec;
  });
  auto c = host.client();
  const httplib::Headers h = {{"X-Quillberg-Token", "T"}, {"X-Quillberg-Call", "call-7"}};
  std::string text = stream_until(host, R"("seq":2)", [&] {
    auto r =
        c.Post("/api/cmd/test_channel", h, R"({"onEvent":{"$qbChannel":4}})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  });
  for (int i = 0; i < 3; ++i) {
    const std::string frame =
        "event: qb-channel\ndata: {\"call\":\"call-7\",\"ch\":4,\"seq\":" + std::to_string(i) +
        ",\"v\":{\"n\":" + std::to_string(i) + "}}\n\n";
    EXPECT_NE(text.find(frame), std::string::npos) << text;
  }
}

// The host answers a call exactly as the desktop bridge does: a repeated key of a record,
// the window operations, an unknown operation.
TEST(HttpHost, AnswersAsTheDesktopBridgeDoes) {
  TempHome home;
  Running host([](desktop::Face& f) { return app::assemble(f, {}); });
  auto c = host.client();
  const httplib::Headers auth = {{"X-Quillberg-Token", "T"}};
  struct Case {
    const char* cmd;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"set_tray_labels",
       R"({"labels":{"show":"S","show":"T","stopDaemon":"b","quit":"c","forceQuit":"d"}})", 400,
       R"({"error":"invalid args `labels` for command `set_tray_labels`: duplicate field `show`"})"},
      {"plugin:window|is_maximized", "{}", 200, "false"},
      {"plugin:window|toggle_maximize", "{}", 200, "null"},
      {"plugin:window|is_maximized", "{}", 200, "true"},
      {"plugin:webview|set_webview_zoom", R"({"value":"big"})", 400,
       R"({"error":"invalid args `value` for command `set_webview_zoom`: expected a number"})"},
      // Refusals are neither the caller's broken call nor a fault of ours.
      {"plugin:window|set_title", "{}", 403,
       R"({"error":"Command plugin:window|set_title not allowed by ACL"})"},
      {"plugin:opener|open_url", R"({"url":"https://example.com/notes"})", 403,
       R"({"error":"Not allowed to open url https://example.com/notes"})"},
      {"plugin:opener|open_url", R"({"url":7})", 400,
       R"({"error":"invalid args `url` for command `open_url`: missing or not a string"})"},
      // A session name the folder cannot hold is the caller's fault too.
      {"session_read", R"({"name":"../x"})", 400, R"({"error":"invalid session name: \"../x\""})"},
      {"session_write", R"({"name":"a.b","json":"{}"})", 400,
       R"({"error":"invalid session name: \"a.b\""})"},
      {"session_delete", R"({"name":""})", 400, R"({"error":"invalid session name: \"\""})"},
  };
  for (const auto& k : cases) {
    auto r = c.Post((std::string("/api/cmd/") + k.cmd).c_str(), auth, k.body, "application/json");
    ASSERT_TRUE(r) << k.cmd;
    EXPECT_EQ(r->status, k.status) << k.cmd;
    EXPECT_EQ(r->body, k.answer) << k.cmd;
  }
}

// An entry would start this host bare under the desktop program's name: enabling launch at
// login is refused and writes nothing.
TEST(HttpHost, RefusesToEnableLaunchAtLogin) {
  TempHome home;
  Running host([](desktop::Face& f) { return app::assemble(f, {}); });
  auto c = host.client();
  const httplib::Headers auth = {{"X-Quillberg-Token", "T"}};
  auto r = c.Post("/api/cmd/plugin:autostart|enable", auth, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 200);
  EXPECT_EQ(r->body,
            R"({"error":"failed to enable launch at login: this host cannot be started at login, )"
            R"(only the desktop program can"})");
  EXPECT_FALSE(std::filesystem::exists(home.root / "cfg" / "autostart"));
  auto enabled = c.Post("/api/cmd/plugin:autostart|is_enabled", auth, "{}", "application/json");
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->body, "false");
}

}  // namespace
}  // namespace qb::httphost
