#include "net/diagnostics.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "common/timings.hpp"
#include "net/discovery.hpp"

namespace qb::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Whole milliseconds from a to b; 0 when the clock went backwards.
std::uint64_t elapsed_ms(Clock::time_point a, Clock::time_point b) {
  if (b <= a) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(b - a).count());
}

constexpr milliseconds kAttemptFloor{250};
constexpr int kMaxAttempts = 3;

}  // namespace

void to_json(Json& j, const ProbeResult& r) {
  j = Json::object();
  j["host"] = r.host;
  j["kind"] = r.kind;
  j["ok"] = r.ok;
  j["status"] = r.status;
  j["ms"] = r.ms;
  j["reason"] = r.reason;
}

std::string_view classify_network_error(const HttpError& e, bool proxied) {
  const auto code = static_cast<CURLcode>(e.curl_code);
  const long connect = e.connect_code;
  // The library reports a refused CONNECT as a receive error and keeps the proxy's answer
  // aside, so the answer is looked at before the code. Only a proxy answers CONNECT, so its
  // 401 (some proxies refuse credentials with it) is the proxy's refusal as much as 407 is.
  if (connect == 407 || connect == 401 || e.proxy_error == CURLPX_USER_REJECTED ||
      e.proxy_error == CURLPX_NO_AUTH) {
    return "proxyAuth";
  }
  if ((connect != 0 && (connect < 200 || connect >= 300)) || code == CURLE_PROXY) return "proxy";
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
      code == CURLE_SSL_ISSUER_ERROR) {
    return "cert";
  }
  // Through a proxy the name is the proxy's to resolve (or the proxy's own name failed).
  if (code == CURLE_COULDNT_RESOLVE_HOST) return proxied ? "proxy" : "dns";
  if (code == CURLE_COULDNT_RESOLVE_PROXY) return "proxy";
  // No connection at all while proxied is the proxy's failure.
  if (proxied &&
      (code == CURLE_COULDNT_CONNECT || (code == CURLE_OPERATION_TIMEDOUT && !e.connected))) {
    return "proxy";
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return "timeout";
  return "refused";
}

ProbeHooks default_probe_hooks(Network& net) {
  return {[] { return Clock::now(); },
          [&net](const std::string& url, milliseconds timeout) {
            return http_head(*net.client(), url, timeout);
          }};
}

ProbeResult probe_target(std::string_view kind, const std::string& url, const ProxySettings& s,
                         const ProbeHooks& hooks) {
  ProbeResult r;
  r.host = url_host(url).value_or(url);
  r.kind = std::string(kind);
  const bool proxied = proxy_for_url(s, url).has_value();
  const auto start = hooks.now();
  auto got = hooks.head(url, timings().probe_timeout);
  r.ms = elapsed_ms(start, hooks.now());
  if (!got) {
    r.reason = std::string(classify_network_error(got.error(), proxied));
    return r;
  }
  r.status = static_cast<std::uint16_t>(std::clamp<long>(got->status, 0, 65535));
  if (proxied && (got->status == 407 || got->proxy_refused)) {
    // A plain-HTTP request is answered by the proxy itself when it wants credentials: the
    // service was never reached.
    r.reason = "proxyAuth";
    return r;
  }
  r.ok = got->status < 500;
  r.reason = r.ok ? "ok" : "http";
  return r;
}

std::vector<ProbeResult> proxy_test(Network& net, const DiagnosticTargets& targets) {
  return proxy_test(targets, net.proxy_settings(), default_probe_hooks(net));
}

std::vector<ProbeResult> proxy_test(const DiagnosticTargets& targets, const ProxySettings& s,
                                    const ProbeHooks& hooks) {
  const std::pair<std::string_view, const std::string*> order[] = {
      {"engine", &targets.engine}, {"models", &targets.models}, {"update", &targets.update}};
  std::vector<std::future<ProbeResult>> running;
  std::vector<std::optional<ProbeResult>> inline_rows(std::size(order));
  for (std::size_t i = 0; i < std::size(order); ++i) {
    const auto [kind, url] = order[i];
    try {
      running.push_back(std::async(std::launch::async, [&, kind = kind, url = url] {
        return probe_target(kind, *url, s, hooks);
      }));
    } catch (const std::system_error&) {
      // No thread to be had: probe on this one.
      running.emplace_back();
      inline_rows[i] = probe_target(kind, *url, s, hooks);
    }
  }
  std::vector<ProbeResult> rows;
  for (std::size_t i = 0; i < running.size(); ++i) {
    rows.push_back(inline_rows[i] ? std::move(*inline_rows[i]) : running[i].get());
  }
  return rows;
}

// At most three HEADs; an attempt starts only while the time left could still beat the best
// time (and is at least 250 ms). The best time counts when at least half the attempts got
// a response, whatever its status.
std::int64_t probe_url_latency(const std::string& url, milliseconds budget,
                               const ProbeHooks& hooks) {
  const auto deadline = hooks.now() + budget;
  int attempts = 0;
  int successes = 0;
  std::optional<std::uint64_t> best;
  while (attempts < kMaxAttempts) {
    const auto now = hooks.now();
    const std::uint64_t remaining = elapsed_ms(now, deadline);
    const std::uint64_t floor = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(kAttemptFloor.count()), best.value_or(0));
    if (remaining < floor) break;
    const auto start = hooks.now();
    auto got = hooks.head(url, milliseconds(static_cast<std::int64_t>(remaining)));
    if (got) {
      ++successes;
      const auto took = elapsed_ms(start, hooks.now());
      if (!best || took < *best) best = took;
    }
    ++attempts;
  }
  if (!best || 2 * successes < attempts) return -1;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*best, INT64_MAX));
}

std::expected<std::vector<std::int64_t>, std::string> probe_reachability(
    Network& net, const std::vector<std::string>& urls, std::uint64_t timeout_ms) {
  return probe_reachability(urls, timeout_ms, default_probe_hooks(net));
}

std::expected<std::vector<std::int64_t>, std::string> probe_reachability(
    const std::vector<std::string>& urls, std::uint64_t timeout_ms, const ProbeHooks& hooks) {
  // Thousands of threads, each with up to three requests, are no measurement: past the cap
  // the late ones would start only after the budget.
  if (urls.size() > kMaxProbeUrls) {
    return std::unexpected(
        fmt::format("too many URLs to probe at once: {} (at most {})", urls.size(), kMaxProbeUrls));
  }
  const milliseconds budget(
      static_cast<std::int64_t>(std::clamp<std::uint64_t>(timeout_ms, 200, 10000)));
  std::vector<std::int64_t> out(urls.size(), -1);
  std::vector<std::thread> threads(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    try {
      threads[i] = std::thread([&, i] {
        try {
          out[i] = probe_url_latency(urls[i], budget, hooks);
        } catch (...) {
          out[i] = -1;
        }
      });
    } catch (const std::system_error&) {
      // Stays -1: no measurement without a thread.
    }
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  return out;
}

}  // namespace qb::net
