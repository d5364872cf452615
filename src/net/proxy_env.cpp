#include "net/proxy_env.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "common/text.hpp"
#include "platform/env.hpp"

namespace qb::net {
namespace {

constexpr std::array<std::string_view, 6> kProxyVars = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                        "https_proxy", "ALL_PROXY",  "all_proxy"};
constexpr std::array<std::string_view, 2> kNoProxyVars = {"NO_PROXY", "no_proxy"};

struct AppliedSlot {
  std::mutex mu;
  std::optional<std::vector<EnvAssignment>> last;
};

AppliedSlot& applied_slot() {
  static AppliedSlot* s = new AppliedSlot();  // used from any thread until the end
  return *s;
}

bool storable(const EnvAssignment& a) {
  return !a.value || a.value->find('\0') == std::string::npos;
}

}  // namespace

std::vector<EnvAssignment> proxy_env_vars(const ProxySettings& s, const ProxySources& src) {
  std::vector<EnvAssignment> out;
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
    for (auto n : kProxyVars) out.push_back({std::string(n), std::nullopt});
    for (auto n : kNoProxyVars) set(n, "*");
  }
  set("UV_NATIVE_TLS", "1");
  return out;
}

void apply_proxy_env() {
  const ProxySources src = proxy_sources();
  auto list = proxy_env_vars(resolve_proxy_settings(src), src);
  auto& slot = applied_slot();
  std::lock_guard lk(slot.mu);
  if (slot.last && *slot.last == list) return;
  for (const auto& a : list) {
    if (!storable(a)) continue;
    auto current = platform::env_get(a.name);
    if (current && !text::is_valid_utf8(*current)) current.reset();
    if (current && a.value && *current == *a.value) continue;
    if (!a.value) {
      if (current || platform::env_get(a.name)) platform::env_unset(a.name);
    } else {
      platform::env_set(a.name, *a.value);
    }
  }
  slot.last = std::move(list);
}

void apply_env_assignments(const std::vector<EnvAssignment>& list, std::vector<std::string>& env) {
  for (const auto& a : list) {
    if (!storable(a)) continue;
    const std::string prefix = a.name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (a.value) env.push_back(prefix + *a.value);
  }
}

void apply_proxy_env_to_command(const ProxySettings& s, platform::SpawnOptions& command) {
  apply_env_assignments(proxy_env_vars(s), command.env);
}

std::function<void()> install_proxy_environment(
    std::function<void(const ProxySettings&)> on_applied) {
  snapshot_startup_proxy_env();
  apply_proxy_env();
  if (on_applied) on_applied(resolve_proxy_settings());
  // The caller runs this after every save, which clears what is kept: the settings are read
  // once per save, not three times per request.
  keep_stored_proxy_settings();
  return [on_applied = std::move(on_applied)] {
    forget_stored_proxy_password();
    apply_proxy_env();
    if (on_applied) on_applied(resolve_proxy_settings());
  };
}

WebViewProxy web_view_proxy(const ProxySettings& s) {
  WebViewProxy w;
  if (!s.proxy) return w;
  if (std::find(s.no_proxy.begin(), s.no_proxy.end(), "*") != s.no_proxy.end()) return w;
  w.use_proxy = true;
  w.url = proxy_url_for_client(*s.proxy);
  if (w.url.starts_with("socks5h://")) w.url.erase(6, 1);
  w.ignore_hosts.assign(LOOPBACK_HOSTS.begin(), LOOPBACK_HOSTS.end());
  for (const auto& e : s.no_proxy) {
    if (std::find(w.ignore_hosts.begin(), w.ignore_hosts.end(), e) == w.ignore_hosts.end()) {
      w.ignore_hosts.push_back(e);
    }
  }
  return w;
}

}  // namespace qb::net
