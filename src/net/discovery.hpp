#pragma once
// Which proxy is in force: the stored settings combined with what was discovered at
// start-up. The proxy variables are read from a snapshot taken when the process starts,
// so the values this program later writes for its children are never taken for the
// user's own.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "config/settings_keys.hpp"
#include "net/proxy.hpp"

namespace qb::net {

inline constexpr std::array<std::string_view, 8> kProxyEnvNames = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
    "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// Records, once per process, those of the eight variables that are set with valid UTF-8
// (from the environment overlay, which start-up loads from the process). A later call keeps
// the first record. Start-up calls it first, before anything changes the environment.
void snapshot_startup_proxy_env();
// The start-up value of a variable; before a snapshot exists, the live value. None when
// unset or not valid UTF-8.
std::optional<std::string> startup_env_var(std::string_view name);

// The per-user Internet Settings values a desktop may offer. A value of another type
// than expected is simply absent.
struct SystemProxyValues {
  std::optional<std::string> auto_config_url;
  std::optional<std::uint32_t> proxy_enable;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_override;
};

// Where discovery and resolution read from. Production reads desktop.json (and the
// credential store), the start-up snapshot, and no system settings: on Linux only the
// environment is read.
struct ProxySources {
  std::function<config::StoredProxySettings()> stored;
  std::function<std::optional<std::string>(std::string_view)> startup_env;
  // None: no system proxy settings available.
  std::function<std::optional<SystemProxyValues>()> system;
};
// The production sources, reading the stored settings afresh at every call (a Network keeps
// them between reads), the password from `secrets`.
ProxySources proxy_sources(std::shared_ptr<platform::SecretStore> secrets);
// The same for callers without an application: the password from the user's keyring.
ProxySources proxy_sources();

// The three stored fields of a settings file, read once (no password); empty when missing.
config::StoredProxySettings stored_proxy_fields(const std::filesystem::path& settings);
// The password only matters for a custom proxy with a stored username.
bool wants_stored_password(const config::StoredProxySettings& s);
// The stored proxy settings of desktop.json, the password from the credential store when
// it matters.
config::StoredProxySettings read_stored_proxy_settings(platform::SecretStore& secrets);

struct ProxyDetectEntry {
  std::string key;    // upper-case variable name or system value name
  std::string value;  // display form; credentials masked
  ProxySource source = ProxySource::env;
  bool unsupported = false;
  bool operator==(const ProxyDetectEntry&) const = default;
};

struct DetectedProxy {
  std::vector<ProxyDetectEntry> entries;  // HTTPS_PROXY, ALL_PROXY, HTTP_PROXY, NO_PROXY, ...
  std::vector<std::string> no_proxy;
  std::optional<ProxyEndpoint> proxy;  // the first usable one
  std::optional<ProxySource> source;
  bool pac = false;  // an automatic configuration script is set (never evaluated)
};

// Everything found in the start-up environment and the system settings; never the stored
// settings. Never fails.
DetectedProxy detect_system_proxy(const ProxySources& src = proxy_sources());

// The settings in force, afresh from the stored settings at every call: off is direct,
// custom is the stored URL (port required; the stored username and password replace the
// URL's own when a username is stored; bypass from the start-up NO_PROXY), anything else
// is what discovery found.
ProxySettings resolve_proxy_settings(const ProxySources& src = proxy_sources());

// {"entries":[{"key","value","source","unsupported"}...],"effective":string|null,"pac":bool}
Json proxy_detect_json(const DetectedProxy& found, const ProxySettings& in_force);

}  // namespace qb::net
