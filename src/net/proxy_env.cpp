/*
 * Turns a proxy choice into environment variables for child processes and into settings for the
 * web view. proxy_env_vars builds an ordered list of assignments, and apply_env_assignments edits
 * a "NAME=value" list with it; apply_proxy_env_to_command chains the two for one command.
 * web_view_proxy works from the same settings on its own path, because the web view takes a URL
 * and a list of hosts rather than variables.
 */
#include "net/proxy_env.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qb::net {
namespace {

constexpr std::array<std::string_view, 6> kProxyVars = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                        "https_proxy", "ALL_PROXY",  "all_proxy"};
constexpr std::array<std::string_view, 2> kNoProxyVars = {"NO_PROXY", "no_proxy"};

// GLib's proxy resolver (behind the web view's proxy settings) takes an IPv6 address bare, or
// in brackets only with a port after them ("[::1]:8080"): "[::1]" alone is refused with a
// warning at every start, so the web view gets it without brackets.
std::string glib_ignore_host(std::string_view entry) {
  // "[::1]" becomes "::1", while "[::1]:8080" does not end in a bracket and passes unchanged.
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
    entry = entry.substr(1, entry.size() - 2);
  return std::string(entry);
}

}  // namespace

bool storable(const EnvAssignment& a) {
  return !a.value || a.value->find('\0') == std::string::npos;
}

std::vector<EnvAssignment> proxy_env_vars(const ProxySettings& s, const ProxySources& src) {
  std::vector<EnvAssignment> out;
  // Copies what the start-up lookup gives; an empty optional becomes a removal when the list is
  // applied.
  auto startup = [&](std::string_view name) {
    out.push_back({std::string(name), src.startup_env(name)});
  };
  auto set = [&](std::string_view name, const std::string& v) {
    out.push_back({std::string(name), v});
  };
  if (s.proxy && s.source != ProxySource::env) {
    const std::string url = proxy_url_for_client(*s.proxy);
    for (auto n : kProxyVars) set(n, url);
    const std::string bypass = join_no_proxy(s);
    for (auto n : kNoProxyVars) set(n, bypass);
  } else if (s.proxy) {
    for (auto n : kProxyVars) startup(n);
    const std::string bypass = join_no_proxy(s);
    for (auto n : kNoProxyVars) set(n, bypass);
  } else if (s.mode == ProxyMode::system) {
    for (auto n : kProxyVars) startup(n);
    for (auto n : kNoProxyVars) startup(n);
  } else {
    // Removals have to be listed: the list is laid over an existing environment, where a variable
    // it does not name keeps its value.
    for (auto n : kProxyVars) out.push_back({std::string(n), std::nullopt});
    for (auto n : kNoProxyVars) set(n, "*");
  }
  set("UV_NATIVE_TLS", "1");
  return out;
}

void apply_env_assignments(const std::vector<EnvAssignment>& list, std::vector<std::string>& env) {
  for (const auto& a : list) {
    if (!storable(a)) continue;
    // The "=" keeps HTTP_PROXY from matching a longer name that begins the same way. Every entry
    // of that name goes, so duplicates end up as the single one pushed below.
    const std::string prefix = a.name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (a.value) env.push_back(prefix + *a.value);
  }
}

void apply_proxy_env_to_command(const ProxySettings& s, platform::SpawnOptions& command) {
  apply_env_assignments(proxy_env_vars(s), command.env);
}

WebViewProxy web_view_proxy(const ProxySettings& s) {
  WebViewProxy w;
  if (!s.proxy) return w;
  // An entry "*" exempts every host, which amounts to no proxy at all.
  if (std::find(s.no_proxy.begin(), s.no_proxy.end(), "*") != s.no_proxy.end()) return w;
  w.use_proxy = true;
  w.url = proxy_url_for_client(*s.proxy);
  if (w.url.starts_with("socks5h://")) w.url.erase(6, 1);
  auto add = [&](std::string_view entry) {
    std::string e = glib_ignore_host(entry);
    // Compared after the brackets are gone, so "[::1]" and "::1" give one entry, placed where the
    // first stood.
    if (std::find(w.ignore_hosts.begin(), w.ignore_hosts.end(), e) == w.ignore_hosts.end()) {
      w.ignore_hosts.push_back(std::move(e));
    }
  };
  for (auto e : LOOPBACK_HOSTS) add(e);
  for (const auto& e : s.no_proxy) add(e);
  return w;
}

}  // namespace qb::net
