#pragma once
// Network diagnostics: whether the services the application depends on answer through the
// proxy in force (one word per failure, for the settings page's advice), and how fast a
// list of URLs answers (the first-run wizard picks the faster hub).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "net/http_client.hpp"
#include "net/network.hpp"
#include "net/proxy.hpp"

namespace qb::net {

// The three services proxy_test checks, in its row order.
struct DiagnosticTargets {
  std::string engine;  // the engine manifest URL
  std::string models;  // the hub's base URL
  std::string update;  // the application's update manifest URL
};

struct ProbeResult {
  std::string host;  // the URL's host, or the whole URL when it has none
  std::string kind;  // "engine", "models" or "update"
  bool ok = false;   // a response with a status below 500
  std::uint16_t status = 0;
  std::uint64_t ms = 0;
  std::string reason;  // "ok", "http" or a word of classify_network_error
};
void to_json(Json& j, const ProbeResult& r);

// One of "proxyAuth", "proxy", "cert", "dns", "timeout", "refused".
std::string_view classify_network_error(const HttpError& e, bool proxied);

// Seams of the probes: the clock and the HEAD request (tests make both deterministic).
struct ProbeHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<std::expected<HeadAnswer, HttpError>(const std::string& url,
                                                     std::chrono::milliseconds timeout)>
      head;
};
// The steady clock and a HEAD through the network's client.
ProbeHooks default_probe_hooks(Network& net);

// One row: a HEAD through the shared client with the timings' probe time-out.
ProbeResult probe_target(std::string_view kind, const std::string& url, const ProxySettings& s,
                         const ProbeHooks& hooks);

// Three concurrent probes; the rows in the order engine, models, update.
std::vector<ProbeResult> proxy_test(const DiagnosticTargets& targets, const ProxySettings& s,
                                    const ProbeHooks& hooks);
// The command's body: the network's settings in force and its client.
std::vector<ProbeResult> proxy_test(Network& net, const DiagnosticTargets& targets);

// The best HEAD latency within the budget in milliseconds, or -1 (see the .cpp).
std::int64_t probe_url_latency(const std::string& url, std::chrono::milliseconds budget,
                               const ProbeHooks& hooks);

// The most URLs one probe_reachability takes: each is probed on a thread of its own, all at
// once, so that every one is answered within the budget.
inline constexpr std::size_t kMaxProbeUrls = 64;

// One thread per URL, all at once; the budget is timeout_ms clamped to 200..10000. The
// result has one entry per URL in their order; -1 also for a URL whose thread failed. A
// list longer than kMaxProbeUrls is refused before anything is probed.
std::expected<std::vector<std::int64_t>, std::string> probe_reachability(
    const std::vector<std::string>& urls, std::uint64_t timeout_ms, const ProbeHooks& hooks);
// The command's body: the HEADs through the network's client.
std::expected<std::vector<std::int64_t>, std::string> probe_reachability(
    Network& net, const std::vector<std::string>& urls, std::uint64_t timeout_ms);

}  // namespace qb::net
