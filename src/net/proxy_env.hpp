#pragma once
// The proxy choice carried into child processes: the nine variables for a ProxySettings,
// applied to the environment overlay (every child is started from it; Network::apply_env)
// or to one command about to be started. The C library's environment is never written.
#include <optional>
#include <string>
#include <vector>

#include "net/discovery.hpp"
#include "net/proxy.hpp"
#include "platform/process.hpp"

namespace qb::net {

struct EnvAssignment {
  std::string name;
  std::optional<std::string> value;  // none: remove the variable
  bool operator==(const EnvAssignment&) const = default;
};

// HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy, NO_PROXY,
// no_proxy, UV_NATIVE_TLS, in that order:
//  - a custom or system proxy: the six set to its client URL, both NO_PROXY to
//    join_no_proxy;
//  - a proxy from the environment: the six as they were at start-up, both NO_PROXY to
//    join_no_proxy;
//  - no proxy in system mode: all eight as they were at start-up;
//  - off, or custom without a usable URL: the six removed, both NO_PROXY "*".
// UV_NATIVE_TLS is always "1". Values may hold the proxy password: never log them.
std::vector<EnvAssignment> proxy_env_vars(const ProxySettings& s,
                                          const ProxySources& src = proxy_sources());

// Whether an environment can hold the assignment (a value holding a NUL cannot).
bool storable(const EnvAssignment& a);

// Applies the list to the "NAME=value" environment of a command not yet started; the rest
// of its environment stays. A value holding a NUL leaves its variable unchanged.
void apply_proxy_env_to_command(const ProxySettings& s, platform::SpawnOptions& command);
void apply_env_assignments(const std::vector<EnvAssignment>& list, std::vector<std::string>& env);

// What the web view needs to follow the same proxy as the back end: a proxy URL (with
// credentials; never log it) and the hosts that bypass it, or no proxy at all.
struct WebViewProxy {
  bool use_proxy = false;
  std::string url;  // socks5 for a socks5 proxy (the web view's name)
  // Loopback names first, then the bypass entries, in the form GLib's proxy resolver takes
  // (an IPv6 address without brackets unless a port follows).
  std::vector<std::string> ignore_hosts;
};
WebViewProxy web_view_proxy(const ProxySettings& s);

}  // namespace qb::net
