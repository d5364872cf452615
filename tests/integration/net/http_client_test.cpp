// The shared HTTP client against origins on loopback, directly and through a test proxy.
// Proxied origins listen on 127.0.0.2: 127.0.0.1 is a loopback name and never proxied.
#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/timings.hpp"
#include "net/discovery.hpp"
#include "net/network.hpp"
#include "raw_server.hpp"
#include "test_proxy.hpp"

namespace qb::net {
namespace {

using namespace std::chrono_literals;

class Origin {
 public:
  // keep_alive: requests one connection may carry (1: a new connection for each).
  explicit Origin(const std::string& host, int keep_alive = 1) : host_(host) {
    auto json = [](std::string body) {
      return [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
      };
    };
    srv_.Get("/json", json(R"({"a":1})"));
    srv_.Get("/trailing", json(R"({"a":1} x)"));
    srv_.Get("/white", json("{\"a\":1}  \n\t "));
    srv_.Get("/text", json("hello"));
    srv_.Get("/404", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{}", "application/json");
    });
    srv_.Get("/503", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("{}", "application/json");
    });
    srv_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(400ms);
      res.set_content("{}", "application/json");
    });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    auto seen = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        last_ = req;
      }
      res.set_content(R"({"ok":true})", "application/json");
    };
    srv_.Get("/seen", seen);
    srv_.Post("/seen", seen);
    srv_.Get("/accept", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("\"" + req.get_header_value("Accept") + "\"", "application/json");
    });
    srv_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
    });
    srv_.Get("/redirect",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/json"); });
    srv_.Get("/loop",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    srv_.set_keep_alive_max_count(keep_alive);
    if (keep_alive > 1) {
      // Kept connections each hold a server thread; short idle times let it stop soon.
      srv_.set_keep_alive_timeout(1);
      srv_.new_task_queue = [] { return new httplib::ThreadPool(96); };
    }
    port_ = srv_.bind_to_any_port(host);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Origin() {
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  httplib::Request last() {
    std::lock_guard lk(mu_);
    return last_;
  }
  httplib::Server& server() { return srv_; }

 private:
  std::string host_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  httplib::Request last_;
};

// Stored settings the test can change between requests.
struct Settings {
  std::mutex mu;
  config::StoredProxySettings stored;
  std::map<std::string, std::string, std::less<>> env;

  ProxySources sources() {
    ProxySources s;
    s.stored = [this] {
      std::lock_guard lk(mu);
      return stored;
    };
    s.startup_env = [this](std::string_view n) -> std::optional<std::string> {
      std::lock_guard lk(mu);
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.system = [] { return std::optional<SystemProxyValues>(); };
    return s;
  }
  void set(config::StoredProxySettings s) {
    std::lock_guard lk(mu);
    stored = std::move(s);
  }
};

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  Settings settings;
  Network net{settings.sources()};
};

TEST_F(HttpClientTest, GetJsonOutcomes) {
  Origin o("127.0.0.1");
  settings.set({"off", {}, {}, {}});
  auto ok = http_get_json(*net.client(), o.url("/json"), std::nullopt, 5s);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["a"], 1);
  EXPECT_TRUE(http_get_blocking(*net.client(), o.url("/white"), std::nullopt, 5s));
  for (const char* bad : {"/trailing", "/text"}) {
    auto r = http_get_json(*net.client(), o.url(bad), std::nullopt, 5s);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("error decoding response body")) << r.error();
  }
  for (const char* status : {"/404", "/503"}) {
    auto r = http_get_json(*net.client(), o.url(status), std::nullopt, 5s);
    ASSERT_FALSE(r) << status;
    EXPECT_NE(r.error().find(std::string(status).substr(1)), std::string::npos) << r.error();
  }
  auto accept = http_get_json(*net.client(), o.url("/accept"), "application/vnd.github+json", 5s);
  ASSERT_TRUE(accept) << accept.error();
  EXPECT_EQ(*accept, "application/vnd.github+json");
  auto redirected = http_get_json(*net.client(), o.url("/redirect"), std::nullopt, 5s);
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ((*redirected)["a"], 1);

  auto slow_req = get(o.url("/slow"));
  slow_req.timeout = 100ms;
  auto slow = net.client()->send(slow_req);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpErrorKind::Timeout);
  auto loop = net.client()->send(get(o.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, HttpErrorKind::TooManyRedirects);
}

TEST_F(HttpClientTest, HeadStatusAndTransportErrors) {
  Origin o("127.0.0.1");
  settings.set({"off", {}, {}, {}});
  EXPECT_EQ(http_head_status(*net.client(), o.url("/status/204"), 5s), 204);
  EXPECT_EQ(http_head_status(*net.client(), o.url("/status/418"), 5s), 418);
  EXPECT_EQ(http_head_status(*net.client(), o.url("/404"), 5s), 404);
  auto refused = http_head_status(*net.client(), "http://127.0.0.1:1/", 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
  EXPECT_FALSE(refused.error().via_proxy);
  auto bad = http_head_status(*net.client(), "ftp://127.0.0.1/", 5s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpErrorKind::InvalidUrl);
}

TEST_F(HttpClientTest, StreamingCancelAndHead) {
  Origin o("127.0.0.1");
  settings.set({"off", {}, {}, {}});
  std::size_t got = 0;
  long head_status = 0;
  auto big = get(o.url("/big"));
  big.on_head = [&](const HttpResponse& h) {
    head_status = h.status;
    return true;
  };
  big.on_body = [&](std::string_view piece) {
    got += piece.size();
    return got < 4096;
  };
  auto r = net.client()->send(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Aborted);
  EXPECT_EQ(head_status, 200);
  std::atomic<bool> cancel{true};
  auto cancelled = get(o.url("/big"));
  cancelled.cancel = &cancel;
  auto c = net.client()->send(cancelled);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, HttpErrorKind::Aborted);
  auto whole = net.client()->send(get(o.url("/big")));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 1u << 20);
  EXPECT_EQ(whole->header("content-type"), "text/plain");
}

// A streamed body reaches the caller whole and in order, in pieces as large as the reads
// (not the library's 16 KiB slices, each of which costs the caller a write), also when the
// connection breaks in the middle: the bytes that came are all handed over.
TEST_F(HttpClientTest, StreamedBodiesComeWholeInLargePieces) {
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  constexpr std::size_t kCut = 700001;
  testing::RawServer srv("127.0.0.1", [&](testing::RawServer&, int fd, const std::string& head) {
    const bool cut = head.find("GET /cut ") != std::string::npos;
    testing::RawServer::send_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + (cut ? body.substr(0, kCut) : body));
  });
  settings.set({"off", {}, {}, {}});
  const auto client = net.client();
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    std::string got;
    std::size_t largest = 0;
    auto r = get(srv.url(cut ? "/cut" : "/"));
    r.on_body = [&](std::string_view piece) {
      got.append(piece);
      largest = std::max(largest, piece.size());
      return true;
    };
    auto sent = client->send(r);
    if (cut) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(got.size(), kCut);
      EXPECT_TRUE(got == body.substr(0, kCut));
    } else {
      ASSERT_TRUE(sent) << sent.error().text;
      EXPECT_EQ(got.size(), body.size());
      EXPECT_TRUE(got == body);
      EXPECT_GT(largest, 16u * 1024);
    }
  }
}

// One client's requests run on kept handles: nothing of one request (its method, body,
// headers, streaming) carries over to the next.
TEST_F(HttpClientTest, NothingOfARequestCarriesOverToTheNext) {
  Origin o("127.0.0.1", 1000);
  settings.set({"off", {}, {}, {}});
  const auto client = net.client();
  struct Step {
    HttpMethod method;
    std::optional<std::string> body;
    std::vector<HttpHeader> headers;
    bool stream;
  };
  const Step steps[] = {
      {HttpMethod::Head, {}, {{"X-One", "1"}}, false},
      {HttpMethod::Get, {}, {}, true},
      {HttpMethod::Post, std::string(R"({"p":1})"), {{"X-Two", "2"}}, false},
      {HttpMethod::Get, {}, {}, false},
      {HttpMethod::Head, {}, {}, false},
      {HttpMethod::Get, {}, {{"X-Three", "3"}}, false},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& st : steps) {
      SCOPED_TRACE(static_cast<int>(st.method));
      auto r = get(o.url("/seen"));
      r.method = st.method;
      r.body = st.body;
      r.headers = st.headers;
      std::string streamed;
      if (st.stream) {
        r.on_body = [&](std::string_view d) {
          streamed.append(d);
          return true;
        };
      }
      auto got = client->send(r);
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->status, 200);
      if (st.method == HttpMethod::Get) {
        const auto last = o.last();
        EXPECT_EQ(last.method, "GET");
        EXPECT_TRUE(last.body.empty());
        for (const char* h : {"X-One", "X-Two", "X-Three"}) {
          const bool asked = !st.headers.empty() && st.headers[0].name == h;
          EXPECT_EQ(last.has_header(h), asked) << h;
        }
        EXPECT_EQ(st.stream ? streamed : got->body, R"({"ok":true})");
        EXPECT_EQ(st.stream ? got->body : streamed, "");
      } else if (st.method == HttpMethod::Post) {
        EXPECT_EQ(o.last().method, "POST");
        EXPECT_EQ(o.last().body, *st.body);
      } else {
        EXPECT_TRUE(got->body.empty());
      }
    }
  }
}

// Variables written for children (or set by the user) never steer our own requests.
TEST_F(HttpClientTest, EnvironmentProxyVariablesAreIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  Origin o("127.0.0.2");
  settings.set({"off", {}, {}, {}});
  auto r = http_get_json(*net.client(), o.url("/json"), std::nullopt, 5s);
  EXPECT_TRUE(r) << r.error();
}

TEST_F(HttpClientTest, ThroughTheProxyUnlessBypassed) {
  testing::TestProxy proxy;
  Origin far("127.0.0.2"), near("127.0.0.1");
  settings.set({"custom", proxy.url(), {}, {}});
  auto r = http_get_json(*net.client(), far.url("/json"), std::nullopt, 5s);
  ASSERT_TRUE(r) << r.error();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET " + far.url("/json") + " HTTP/1.1");
  EXPECT_EQ(seen[0].user_agent, "Quillberg-Desktop");
  EXPECT_FALSE(seen[0].proxy_authorization);
  EXPECT_EQ(http_head_status(*net.client(), far.url("/status/204"), 5s), 204);
  EXPECT_EQ(proxy.requests().size(), 2u);

  // Loopback names are never proxied.
  EXPECT_TRUE(http_get_json(*net.client(), near.url("/json"), std::nullopt, 5s));
  EXPECT_TRUE(http_get_json(*net.client(),
                            "http://localhost:" + std::to_string(near.port()) + "/json",
                            std::nullopt, 5s));
  EXPECT_EQ(proxy.requests().size(), 2u);

  // The start-up NO_PROXY applies to a custom proxy.
  {
    std::lock_guard lk(settings.mu);
    settings.env["no_proxy"] = "*.nowhere, 127.0.0.2";
  }
  EXPECT_TRUE(http_get_json(*net.client(), far.url("/json"), std::nullopt, 5s));
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(HttpClientTest, ProxyCredentialsAndA407) {
  // Basic "a b:p@ss:w/rd"
  testing::TestProxy proxy("Basic YSBiOnBAc3M6dy9yZA==");
  Origin far("127.0.0.2");
  settings.set({"custom", proxy.url(), "a b", "p@ss:w/rd"});
  auto r = http_get_json(*net.client(), far.url("/json"), std::nullopt, 5s);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].proxy_authorization, "Basic YSBiOnBAc3M6dy9yZA==");

  settings.set({"custom", proxy.url(), "a b", "wrong"});
  auto denied = http_get_json(*net.client(), far.url("/json"), std::nullopt, 5s);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().find("407"), std::string::npos) << denied.error();
  EXPECT_EQ(denied.error().find("wrong"), std::string::npos);
  EXPECT_EQ(http_head_status(*net.client(), far.url("/json"), 5s), 407);
  // The tunnel for https is refused the same way; the error carries the proxy's answer.
  auto tunnel = http_head_status(*net.client(), "https://127.0.0.2:9/", 5s);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().kind, HttpErrorKind::Proxy);
  EXPECT_EQ(tunnel.error().status, 407);
  EXPECT_TRUE(tunnel.error().via_proxy);
  EXPECT_EQ(tunnel.error().text,
            proxy_refusal_text("127.0.0.1:" + std::to_string(proxy.port()), 407));
  EXPECT_TRUE(proxy.requests().back().request_line.starts_with("CONNECT 127.0.0.2:9 "));
}

TEST_F(HttpClientTest, DeadProxyIsAProxySideFailure) {
  Origin far("127.0.0.2");
  settings.set({"custom", "http://127.0.0.1:1", {}, {}});
  auto r = http_head_status(*net.client(), far.url("/json"), 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::Connect);
  EXPECT_TRUE(r.error().via_proxy);
  // The text says which side is down.
  EXPECT_TRUE(r.error().text.starts_with("proxy 127.0.0.1:1: ")) << r.error().text;
}

TEST_F(HttpClientTest, OneClientUntilTheSettingsChange) {
  settings.set({"off", {}, {}, {}});
  auto a = net.client();
  auto b = net.client();
  EXPECT_EQ(a.get(), b.get());
  settings.set({"custom", "http://127.0.0.1:3128", {}, {}});
  auto c = net.client();
  EXPECT_NE(a.get(), c.get());
  ASSERT_TRUE(c->proxy_url());
  EXPECT_EQ(*c->proxy_url(), "http://127.0.0.1:3128");
  EXPECT_EQ(net.client().get(), c.get());
  // The old client stays usable by whoever still holds it.
  EXPECT_EQ(a->settings().mode, ProxyMode::off);
}

TEST_F(HttpClientTest, AProxyUrlTheLibraryRefusesMeansDirect) {
  Origin far("127.0.0.2");
  auto parsed = parse_proxy_url("http://pro<xy:3128", true);
  ASSERT_TRUE(parsed);
  ProxySettings s;
  s.mode = ProxyMode::custom;
  s.proxy = *parsed;
  s.source = ProxySource::custom;
  auto client = build_http_client(s);
  EXPECT_FALSE(client->proxy_url());
  auto r = client->send(get(far.url("/json")));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpClientTest, SensitiveHeadersStayWithTheirHost) {
  Origin first("127.0.0.1"), second("127.0.0.2");
  first.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(second.url("/seen"));
  });
  first.server().Get(
      "/here", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/auth"); });
  first.server().Get("/auth", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Authorization") ? "true" : "false", "application/json");
  });
  settings.set({"off", {}, {}, {}});
  std::vector<HttpHeader> auth = {{"Authorization", "Bearer tok", true}, {"X-Plain", "1"}};
  auto away_req = get(first.url("/away"));
  away_req.headers = auth;
  auto away = net.client()->send(away_req);
  ASSERT_TRUE(away);
  EXPECT_EQ(away->url, second.url("/seen"));
  EXPECT_FALSE(second.last().has_header("Authorization"));
  EXPECT_TRUE(second.last().has_header("X-Plain"));
  auto here_req = get(first.url("/here"));
  here_req.headers = auth;
  auto here = net.client()->send(here_req);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->body, "true");
}

// Many threads on one client at once, on connections that are kept and reused, closed by
// the server after each request, or refused: every answer reaches its own request. The
// library's connection cache shared between threads is unsafe (a double free inside the
// library was seen with thousands of probes at once).
TEST_F(HttpClientTest, ManyThreadsAtOnceOnOneClient) {
  Origin kept("127.0.0.1", 1000);
  Origin closing("127.0.0.1");
  std::string refused;
  {
    testing::RawServer gone("127.0.0.1", [](testing::RawServer&, int, const std::string&) {});
    refused = gone.url();
  }  // nothing listens there any more
  settings.set({"off", {}, {}, {}});
  const auto client = net.client();
  constexpr int kThreads = 64;
  constexpr int kEach = 30;
  std::atomic<int> answered{0}, failed{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest r;
        r.timeout = 20s;
        switch ((t + i) % 4) {
          case 0:
            r.url = kept.url("/json");
            break;
          case 1:
            r.method = HttpMethod::Head;
            r.url = kept.url("/status/204");
            break;
          case 2:
            r.url = closing.url("/json");
            break;
          default:
            r.url = refused;
        }
        auto got = client->send(r);
        if (r.url == refused) {
          (got ? wrong : failed)++;
        } else if (got && got->status == (r.method == HttpMethod::Head ? 204 : 200) &&
                   (r.method == HttpMethod::Head || got->body == R"({"a":1})")) {
          answered++;
        } else {
          wrong++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), kThreads * kEach * 3 / 4);
  EXPECT_EQ(failed.load(), kThreads * kEach / 4);
}

// A body that starts and then goes silent, the connection left open.
testing::RawServer::Handler stalls_after(std::size_t n) {
  return [n](testing::RawServer& srv, int fd, const std::string&) {
    testing::RawServer::send_all(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(n, 'x'));
    srv.hold();
  };
}

TEST_F(HttpClientTest, ASilentConnectionSeesCancelPromptly) {
  testing::RawServer srv("127.0.0.1", stalls_after(1000));
  settings.set({"off", {}, {}, {}});
  std::atomic<bool> cancel{false};
  std::atomic<bool> started{false};
  auto r = get(srv.url());
  r.cancel = &cancel;
  r.on_body = [&](std::string_view) {
    started = true;
    return true;
  };
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // well inside the silence
    set_at = std::chrono::steady_clock::now();
    cancel = true;
  });
  auto got = net.client()->send(r);
  const auto took = std::chrono::steady_clock::now() - set_at;
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, HttpErrorKind::Aborted);
  EXPECT_LT(took, 150ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
}

TEST_F(HttpClientTest, StallTimeOutEndsASilentRequest) {
  testing::RawServer body_stall("127.0.0.1", stalls_after(1000));
  testing::RawServer no_answer(
      "127.0.0.1", [](testing::RawServer& srv, int, const std::string&) { srv.hold(); });
  settings.set({"off", {}, {}, {}});
  for (const auto* srv : {&body_stall, &no_answer}) {
    auto r = get(srv->url());
    r.stall_timeout = 200ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto got = net.client()->send(r);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(got.error().text, "no data received for 200 ms");
    EXPECT_TRUE(got.error().connected);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
  }
  // A slow but steady body is no stall.
  Origin o("127.0.0.1");
  auto slow = get(o.url("/slow"));
  slow.stall_timeout = 1000ms;
  EXPECT_TRUE(net.client()->send(slow));
}

}  // namespace
}  // namespace qb::net
