/*
 * Works out which proxy applies, from the stored settings, the start-up environment and, where a
 * source supplies them, system proxy values. ProxySources carries the readers, so the resolving
 * code touches neither files nor the environment itself. resolve_proxy_settings lets the stored
 * mode decide: off ends at once, custom uses the stored URL, and the rest goes through
 * detect_system_proxy, where the environment outranks the system. The environment is read through
 * a snapshot shared by all threads, which must be taken before the process alters its own proxy
 * variables.
 */
#include "net/discovery.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "common/text.hpp"
#include "config/config_dir.hpp"
#include "platform/env.hpp"

namespace qb::net {
namespace {

using Snapshot = std::map<std::string, std::string, std::less<>>;

// The process's own start-up environment: set once, never freed (readers on any thread may
// hold it until the process ends).
std::atomic<const Snapshot*> g_snapshot{nullptr};

std::optional<std::string> live_env_var(std::string_view name) {
  auto v = platform::env_get(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> snapshot_env_var(std::string_view name) {
  return startup_env_var(name);
}

std::optional<SystemProxyValues> no_system_settings() {
  return std::nullopt;
}

// A value shown because it does not parse: user information up to the last "@" becomes
// "***@".
std::string mask_user_info(std::string_view v) {
  auto at = v.rfind('@');
  if (at == std::string_view::npos) return std::string(v);
  std::size_t from = 0;
  if (auto s = v.find("://"); s != std::string_view::npos && s < at) from = s + 3;
  return std::string(v.substr(0, from)) + "***@" + std::string(v.substr(at + 1));
}

// Presence decides, not content: an upper-case variable that is set but empty still hides the
// lower-case one.
std::optional<std::string> env_pair(const ProxySources& src, std::string_view upper,
                                    std::string_view lower) {
  if (auto v = src.startup_env(upper)) return v;
  return src.startup_env(lower);
}

// The https address of a ProxyServer value, or none when nothing is taken from it.
std::optional<std::string> https_address(std::string_view server) {
  // Takes either one address for all protocols or a list by protocol: "http=a:1;https=b:2" gives
  // "b:2", and plain "a:1" gives "a:1".
  std::size_t start = 0;
  while (start <= server.size()) {
    std::size_t end = server.find(';', start);
    if (end == std::string_view::npos) end = server.size();
    std::string_view piece = server.substr(start, end - start);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      if (text::ascii_lower(text::trim(piece.substr(0, eq))) == "https") {
        return std::string(text::trim(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  // An "=" here means a list by protocol without an https entry, such as "http=a:1", so the text
  // as a whole is no address.
  if (server.find('=') != std::string_view::npos) return std::nullopt;
  std::string whole(text::trim(server));
  if (whole.empty()) return std::nullopt;
  return whole;
}

// Adds to what the environment already put in d: the proxy and the bypass list are filled only if
// still empty, while the rows for display are added either way.
void detect_from_system(const SystemProxyValues& sys, DetectedProxy& d) {
  if (sys.auto_config_url && !text::is_blank(*sys.auto_config_url)) {
    d.pac = true;
    d.entries.push_back({"AutoConfigURL", *sys.auto_config_url, ProxySource::system, true});
  }
  // Comes after the AutoConfigURL step, so a script address is reported even with the fixed proxy
  // switched off; the server and its override are both skipped then.
  if (!sys.proxy_enable || *sys.proxy_enable == 0) return;
  if (sys.proxy_server) {
    if (auto address = https_address(*sys.proxy_server)) {
      auto parsed = parse_proxy_url(*address, false);
      if (parsed && !d.proxy) {
        d.proxy = *parsed;
        d.source = ProxySource::system;
      }
      d.entries.push_back({"ProxyServer",
                           parsed ? proxy_url_display(*parsed) : mask_user_info(*address),
                           ProxySource::system, !parsed.has_value()});
    }
  }
  if (d.no_proxy.empty() && sys.proxy_override) {
    auto list = parse_bypass_list(*sys.proxy_override);
    if (!list.empty()) {
      d.no_proxy = std::move(list);
      d.entries.push_back({"ProxyOverride", *sys.proxy_override, ProxySource::system, false});
    }
  }
}

std::vector<std::string> startup_bypass(const ProxySources& src) {
  auto v = env_pair(src, "NO_PROXY", "no_proxy");
  if (!v) return {};
  return parse_bypass_list(*v);
}

}  // namespace

void snapshot_startup_proxy_env() {
  if (g_snapshot.load(std::memory_order_acquire) != nullptr) return;
  auto* snap = new Snapshot();
  for (auto name : kProxyEnvNames) {
    if (auto v = live_env_var(name)) snap->emplace(std::string(name), std::move(*v));
  }
  const Snapshot* expected = nullptr;
  // Publishes the finished map in one step, so a reader sees either null or a complete snapshot.
  // The loser's map was never visible to others and can be deleted.
  if (!g_snapshot.compare_exchange_strong(expected, snap, std::memory_order_acq_rel)) {
    delete snap;  // another thread recorded first
  }
}

// Reads the live environment until a snapshot exists. After that only the names in kProxyEnvNames
// can be found, with their recorded values, whatever the environment holds now.
std::optional<std::string> startup_env_var(std::string_view name) {
  const Snapshot* snap = g_snapshot.load(std::memory_order_acquire);
  if (snap == nullptr) return live_env_var(name);
  auto it = snap->find(name);
  if (it == snap->end()) return std::nullopt;
  return it->second;
}

config::StoredProxySettings stored_proxy_fields(const std::filesystem::path& settings) {
  // One read of the file for the three fields.
  std::ifstream in(settings, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  config::StoredProxySettings s;
  s.mode = config::settings_string(text, "proxy_mode");
  s.url = config::settings_string(text, "proxy_url");
  s.username = config::settings_string(text, "proxy_username");
  return s;
}

// Keeps the secret store out of it unless a custom proxy has both a URL and a user name to go with
// the password.
bool wants_stored_password(const config::StoredProxySettings& s) {
  return s.mode == "custom" && s.url && s.username;
}

config::StoredProxySettings read_stored_proxy_settings(platform::SecretStore& secrets) {
  const std::filesystem::path path = config::settings_path();
  std::error_code ec;
  // With the error code form, a path that cannot be checked counts as absent and gives empty
  // settings instead of throwing.
  if (!std::filesystem::exists(path, ec)) return {};
  config::StoredProxySettings s = stored_proxy_fields(path);
  if (wants_stored_password(s)) s.password = config::read_proxy_settings(secrets).password;
  return s;
}

ProxySources proxy_sources(std::shared_ptr<platform::SecretStore> secrets) {
  // The lambda holds its own shared pointer, so the store lives as long as any copy of these
  // sources.
  return {[secrets] { return read_stored_proxy_settings(*secrets); }, snapshot_env_var,
          no_system_settings};
}

ProxySources proxy_sources() {
  return proxy_sources(platform::make_libsecret_store());
}

// The first pair that parses supplies the proxy, but later ones are still listed. With an
// unparsable HTTPS_PROXY and a good ALL_PROXY, the proxy comes from ALL_PROXY and HTTPS_PROXY is
// shown as unsupported. Rows carry the upper-case name even when the lower-case variable gave the
// value.
DetectedProxy detect_system_proxy(const ProxySources& src) {
  DetectedProxy d;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPairs = {{
      {"HTTPS_PROXY", "https_proxy"},
      {"ALL_PROXY", "all_proxy"},
      {"HTTP_PROXY", "http_proxy"},
  }};
  for (auto [upper, lower] : kPairs) {
    auto v = env_pair(src, upper, lower);
    if (!v) continue;
    std::string_view value = text::trim(*v);
    if (value.empty()) continue;
    auto parsed = parse_proxy_url(value, false);
    if (parsed) {
      d.entries.push_back(
          {std::string(upper), proxy_url_display(*parsed), ProxySource::env, false});
      if (!d.proxy) {
        d.proxy = *parsed;
        d.source = ProxySource::env;
      }
    } else {
      d.entries.push_back({std::string(upper), mask_user_info(value), ProxySource::env, true});
    }
  }
  if (auto v = env_pair(src, "NO_PROXY", "no_proxy")) {
    std::string_view value = text::trim(*v);
    if (!value.empty()) {
      d.no_proxy = parse_bypass_list(value);
      d.entries.push_back({"NO_PROXY", std::string(value), ProxySource::env, false});
    }
  }
  if (src.system) {
    if (auto sys = src.system()) detect_from_system(*sys, d);
  }
  return d;
}

ProxySettings resolve_proxy_settings(const ProxySources& src) {
  const config::StoredProxySettings stored =
      src.stored ? src.stored() : config::StoredProxySettings{};
  ProxySettings s;
  s.mode = proxy_mode_from_text(stored.mode);
  if (s.mode == ProxyMode::off) return s;
  // Custom mode never falls back to detection: a missing or unparsable URL leaves s.proxy empty.
  if (s.mode == ProxyMode::custom) {
    if (stored.url) {
      if (auto ep = parse_proxy_url(*stored.url, true)) {
        std::string user = stored.username ? std::string(text::trim(*stored.username)) : "";
        // A stored user name replaces both credentials of the parsed URL, the password becoming
        // empty if none is stored; a blank one leaves the parsed result as it is.
        if (!user.empty()) {
          ep->username = std::move(user);
          ep->password = stored.password.value_or("");
        }
        s.proxy = std::move(*ep);
        s.source = ProxySource::custom;
      }
    }
    // Only the environment's bypass list applies to a custom proxy; the system's override is not
    // consulted.
    s.no_proxy = startup_bypass(src);
    return s;
  }
  DetectedProxy d = detect_system_proxy(src);
  s.proxy = std::move(d.proxy);
  s.source = d.source;
  s.no_proxy = std::move(d.no_proxy);
  return s;
}

// The entries show what detection found, while "effective" comes from the settings in force, so
// the two can differ, as with a custom proxy. It is null when no proxy is set.
Json proxy_detect_json(const DetectedProxy& found, const ProxySettings& in_force) {
  Json entries = Json::array();
  for (const auto& e : found.entries) {
    Json j = Json::object();
    j["key"] = e.key;
    j["value"] = e.value;
    j["source"] = std::string(proxy_source_name(e.source));
    j["unsupported"] = e.unsupported;
    entries.push_back(std::move(j));
  }
  Json out = Json::object();
  out["entries"] = std::move(entries);
  out["effective"] = in_force.proxy ? Json(proxy_url_display(*in_force.proxy)) : Json(nullptr);
  out["pac"] = found.pac;
  return out;
}

}  // namespace qb::net
