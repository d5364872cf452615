// The diagnostics' decisions on fabricated transport errors and a scripted clock: no
// request leaves the process here.
#include "net/diagnostics.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "common/timings.hpp"
#include "net/discovery.hpp"

namespace qb::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

HttpError err(CURLcode code, long connect = 0, int proxy_error = 0, bool connected = false) {
  HttpError e;
  e.curl_code = static_cast<int>(code);
  e.connect_code = connect;
  e.proxy_error = proxy_error;
  e.connected = connected;
  return e;
}

TEST(ClassifyNetworkError, FirstMatchingRuleDecides) {
  struct Case {
    const char* what;
    HttpError e;
    bool proxied;
    std::string_view want;
  };
  const Case cases[] = {
      // The refused CONNECT comes as a receive error; the answer decides.
      {"CONNECT 407", err(CURLE_RECV_ERROR, 407), true, "proxyAuth"},
      {"SOCKS user rejected", err(CURLE_PROXY, 0, CURLPX_USER_REJECTED), true, "proxyAuth"},
      {"SOCKS no acceptable auth", err(CURLE_PROXY, 0, CURLPX_NO_AUTH), true, "proxyAuth"},
      {"407 before a cert failure", err(CURLE_PEER_FAILED_VERIFICATION, 407), true, "proxyAuth"},
      {"CONNECT 502", err(CURLE_RECV_ERROR, 502), true, "proxy"},
      {"CONNECT 1xx", err(CURLE_RECV_ERROR, 100), true, "proxy"},
      {"other SOCKS failure", err(CURLE_PROXY, 0, CURLPX_REPLY_CONNECTION_REFUSED), true, "proxy"},
      {"tunnel up, certificate refused", err(CURLE_PEER_FAILED_VERIFICATION, 200), true, "cert"},
      {"certificate refused", err(CURLE_PEER_FAILED_VERIFICATION), false, "cert"},
      {"CA bundle unreadable", err(CURLE_SSL_CACERT_BADFILE), false, "cert"},
      {"issuer check", err(CURLE_SSL_ISSUER_ERROR), false, "cert"},
      {"handshake failure is no cert", err(CURLE_SSL_CONNECT_ERROR), false, "refused"},
      {"name direct", err(CURLE_COULDNT_RESOLVE_HOST), false, "dns"},
      {"name through a proxy", err(CURLE_COULDNT_RESOLVE_HOST), true, "proxy"},
      {"proxy name", err(CURLE_COULDNT_RESOLVE_PROXY), true, "proxy"},
      {"no connection through a proxy", err(CURLE_COULDNT_CONNECT), true, "proxy"},
      {"no connection direct", err(CURLE_COULDNT_CONNECT), false, "refused"},
      {"timed out connecting to the proxy", err(CURLE_OPERATION_TIMEDOUT), true, "proxy"},
      {"timed out after the proxy answered", err(CURLE_OPERATION_TIMEDOUT, 200, 0, true), true,
       "timeout"},
      {"timed out direct", err(CURLE_OPERATION_TIMEDOUT), false, "timeout"},
      {"reset", err(CURLE_RECV_ERROR, 0, 0, true), false, "refused"},
      {"not a transport code", HttpError{HttpErrorKind::InvalidUrl, "bad", 0}, false, "refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_network_error(c.e, c.proxied), c.want) << c.what;
  }
}

// A clock per thread, moved on by the scripted requests: concurrent probes stay exact.
thread_local Clock::time_point t_now{};

struct Step {
  std::chrono::milliseconds takes;
  std::optional<long> status;  // none: a transport failure
};

// Scripted HEAD answers per URL, in attempt order; the last one repeats.
class Script {
 public:
  explicit Script(std::map<std::string, std::vector<Step>> steps) : steps_(std::move(steps)) {}
  ProbeHooks hooks() {
    return {[] { return t_now; },
            [this](const std::string& url,
                   std::chrono::milliseconds timeout) -> std::expected<long, HttpError> {
              Step s{};
              {
                std::lock_guard lk(mu_);
                timeouts_[url].push_back(timeout);
                auto& v = steps_.at(url);
                const auto n = timeouts_[url].size() - 1;
                s = v[std::min(n, v.size() - 1)];
              }
              if (url == slow_url_) std::this_thread::sleep_for(50ms);  // finishes last
              t_now += s.takes;
              if (s.status) return *s.status;
              return std::unexpected(err(CURLE_COULDNT_CONNECT));
            }};
  }
  std::vector<std::chrono::milliseconds> timeouts(const std::string& url) {
    std::lock_guard lk(mu_);
    return timeouts_[url];
  }
  std::string slow_url_;

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Step>> steps_;
  std::map<std::string, std::vector<std::chrono::milliseconds>> timeouts_;
};

TEST(ProbeUrlLatency, AttemptsAndTheHalfRule) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::chrono::milliseconds budget;
    std::int64_t want;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"steady 100 ms", {{100ms, 200}}, 3000ms, 100, 3},
      {"best of three", {{300ms, 404}, {100ms, 503}, {200ms, 200}}, 3000ms, 100, 3},
      {"1 in 3 is not enough", {{100ms, 200}, {100ms, {}}, {100ms, {}}}, 3000ms, -1, 3},
      {"2 in 3 is", {{100ms, {}}, {120ms, 200}, {90ms, 200}}, 3000ms, 90, 3},
      // Refused at once, then an answer that leaves too little time to beat it: 1 in 2.
      {"1 in 2 is", {{0ms, {}}, {2700ms, 200}}, 3000ms, 2700, 2},
      {"no time left to beat the best", {{600ms, 200}}, 1000ms, 600, 1},
      {"nothing below the floor", {{10ms, 200}}, 200ms, -1, 0},
      {"never answers", {{100ms, {}}}, 3000ms, -1, 3},
  };
  for (const auto& c : cases) {
    Script s({{"u", c.steps}});
    t_now = Clock::time_point{} + 1h;
    EXPECT_EQ(probe_url_latency("u", c.budget, s.hooks()), c.want) << c.what;
    EXPECT_EQ(s.timeouts("u").size(), c.attempts) << c.what;
  }
}

TEST(ProbeUrlLatency, EachAttemptGetsTheTimeLeft) {
  Script s({{"u", {{400ms, {}}, {700ms, 200}, {100ms, 200}}}});
  t_now = Clock::time_point{} + 1h;
  EXPECT_EQ(probe_url_latency("u", 3000ms, s.hooks()), 100);
  EXPECT_EQ(s.timeouts("u"), (std::vector<std::chrono::milliseconds>{3000ms, 2600ms, 1900ms}));
}

TEST(ProbeUrlLatency, ABackwardClockCountsZero) {
  ProbeHooks h;
  h.now = [] { return t_now; };
  h.head = [](const std::string&, std::chrono::milliseconds) -> std::expected<long, HttpError> {
    t_now -= 5ms;
    return 200;
  };
  t_now = Clock::time_point{} + 1h;
  EXPECT_EQ(probe_url_latency("u", 3000ms, h), 0);
}

TEST(ProbeReachability, BudgetClampOrderAndEmpty) {
  Script s({{"a", {{300ms, 200}}}, {"b", {{40ms, 200}}}, {"dead", {{1ms, {}}}}});
  s.slow_url_ = "a";
  EXPECT_EQ(probe_reachability({"a", "b", "dead", "b"}, 3000, s.hooks()).value(),
            (std::vector<std::int64_t>{300, 40, -1, 40}));
  EXPECT_TRUE(probe_reachability({}, 3000, s.hooks()).value().empty());

  Script low({{"u", {{10ms, 200}}}});
  EXPECT_EQ(probe_reachability({"u"}, 50, low.hooks()).value(), (std::vector<std::int64_t>{-1}));
  EXPECT_TRUE(low.timeouts("u").empty());  // raised to 200: below the floor, never asked
  Script high({{"u", {{10ms, 200}}}});
  EXPECT_EQ(probe_reachability({"u"}, 60000, high.hooks()).value(),
            (std::vector<std::int64_t>{10}));
  EXPECT_EQ(high.timeouts("u").front(), 10000ms);
}

TEST(ProbeReachability, ALongerListThanTheCapIsRefusedUnprobed) {
  Script s({{"u", {{10ms, 200}}}});
  const auto at_cap =
      probe_reachability(std::vector<std::string>(kMaxProbeUrls, "u"), 3000, s.hooks());
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->size(), kMaxProbeUrls);
  Script unasked({{"u", {{10ms, 200}}}});
  const auto past = probe_reachability(std::vector<std::string>(6000, "u"), 3000, unasked.hooks());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "too many URLs to probe at once: 6000 (at most 64)");
  EXPECT_TRUE(unasked.timeouts("u").empty());
}

ProxySettings through_proxy() {
  ProxySettings s;
  s.mode = ProxyMode::custom;
  s.proxy = ProxyEndpoint{"http://127.0.0.1:3128", {}, {}};
  s.source = ProxySource::custom;
  return s;
}

TEST(ProbeTarget, RowsFromAnswersAndFailures) {
  struct Case {
    const char* what;
    std::string url;
    Step step;
    bool proxied;
    ProbeResult want;
  };
  const Case cases[] = {
      {"404 is reachable",
       "https://hub.example/x",
       {30ms, 404},
       false,
       {"hub.example", "models", true, 404, 30, "ok"}},
      {"503 is not",
       "https://hub.example",
       {5ms, 503},
       false,
       {"hub.example", "models", false, 503, 5, "http"}},
      {"499 still is",
       "http://127.0.0.2:8/",
       {0ms, 499},
       true,
       {"127.0.0.2", "models", true, 499, 0, "ok"}},
      {"the proxy's own 407",
       "http://127.0.0.2:8/",
       {7ms, 407},
       true,
       {"127.0.0.2", "models", false, 407, 7, "proxyAuth"}},
      {"a 407 from the service itself",
       "http://127.0.0.2:8/",
       {7ms, 407},
       false,
       {"127.0.0.2", "models", true, 407, 7, "ok"}},
      {"no connection through the proxy",
       "http://127.0.0.2:8/",
       {12ms, {}},
       true,
       {"127.0.0.2", "models", false, 0, 12, "proxy"}},
      {"no host", "not a url", {0ms, {}}, false, {"not a url", "models", false, 0, 0, "refused"}},
  };
  for (const auto& c : cases) {
    Script s({{c.url, {c.step}}});
    t_now = Clock::time_point{} + 1h;
    const auto settings = c.proxied ? through_proxy() : ProxySettings{};
    const auto got = probe_target("models", c.url, settings, s.hooks());
    EXPECT_EQ(Json(got).dump(), Json(c.want).dump()) << c.what;
  }
}

TEST(ProbeTarget, RequestTimeOutFromTheTimings) {
  Timings t;
  t.probe_timeout = 1234ms;
  ScopedTimings scoped(t);
  Script s({{"https://a.example", {{1ms, 200}}}});
  (void)probe_target("engine", "https://a.example", {}, s.hooks());
  EXPECT_EQ(s.timeouts("https://a.example"), (std::vector<std::chrono::milliseconds>{1234ms}));
}

TEST(ProxyTest, ThreeRowsInTargetOrderWithTheirKeys) {
  ProxySources src;
  src.stored = [] { return config::StoredProxySettings{"off", {}, {}, {}}; };
  src.startup_env = [](std::string_view) { return std::optional<std::string>(); };
  src.system = [] { return std::optional<SystemProxyValues>(); };
  Script s({{"https://e.example/engine-linux_x86_64.json", {{90ms, 404}}},
            {"https://hub.example", {{10ms, 200}}},
            {"https://u.example/stable.json", {{20ms, {}}}}});
  s.slow_url_ = "https://e.example/engine-linux_x86_64.json";
  const auto rows = proxy_test({"https://e.example/engine-linux_x86_64.json", "https://hub.example",
                                "https://u.example/stable.json"},
                               resolve_proxy_settings(src), s.hooks());
  EXPECT_EQ(
      Json(rows).dump(),
      R"([{"host":"e.example","kind":"engine","ok":true,"status":404,"ms":90,"reason":"ok"},)"
      R"({"host":"hub.example","kind":"models","ok":true,"status":200,"ms":10,"reason":"ok"},)"
      R"({"host":"u.example","kind":"update","ok":false,"status":0,"ms":20,"reason":"refused"}])");
}

}  // namespace
}  // namespace qb::net
