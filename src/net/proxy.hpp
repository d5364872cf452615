#pragma once
// The proxy configuration every outbound request and every child follows, and the pure text
// operations on it: proxy URL and bypass-list parsing, the per-URL decision, and the two
// textual forms of a proxy (with credentials for clients, password masked for display).
// Everything here is pure and thread-safe.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::net {

// What the user chose under `proxy_mode`.
enum class ProxyMode : std::uint8_t { off = 0, system = 1, custom = 2 };
// Where the proxy in force came from.
enum class ProxySource : std::uint8_t { env = 0, system = 1, custom = 2 };

// "off" and "custom" byte for byte; anything else, or nothing, is system ("Off" too).
ProxyMode proxy_mode_from_text(const std::optional<std::string>& text);
// "env", "system", "custom".
std::string_view proxy_source_name(ProxySource s);

struct ProxyEndpoint {
  // scheme://host[:port]: scheme lower-case, host and port as typed. No user information,
  // path or trailing slash.
  std::string url;
  std::optional<std::string> username;  // never empty when present
  std::optional<std::string> password;  // may be empty; never log or show it
  bool operator==(const ProxyEndpoint&) const = default;
};

struct ProxySettings {
  ProxyMode mode = ProxyMode::system;
  std::optional<ProxyEndpoint> proxy;  // none: direct connections
  std::optional<ProxySource> source;   // present exactly when proxy is
  std::vector<std::string> no_proxy;   // bypass entries, lower-case, in the order found
  // Field-wise; the shared HTTP client is rebuilt when this says the settings changed.
  bool operator==(const ProxySettings&) const = default;
};

// Never sent through a proxy.
inline constexpr std::array<std::string_view, 4> LOOPBACK_HOSTS = {"localhost", "127.0.0.1", "::1",
                                                                   "[::1]"};

// The error is one word naming the failed part: "empty", "scheme", "host" or "port". It is
// never shown; a failure marks a setting unsupported or means direct connections.
// Schemes: http (also when the text has no "://"), https, socks4, socks4a, socks5, socks5h.
std::expected<ProxyEndpoint, std::string> parse_proxy_url(std::string_view text,
                                                          bool port_required);

// Entries of a NO_PROXY-style list split at "," and ";": trimmed, leading "*." and "."
// removed, "<local>" and empty pieces dropped, lower-cased. A bare "*" stays.
std::vector<std::string> parse_bypass_list(std::string_view text);

// The lower-case host of a URL (IPv6 without brackets), or none.
std::optional<std::string> url_host(std::string_view url);

// The proxy for one URL, or none for a direct connection: no host, a loopback host, or a
// bypass entry that is "*", the host itself or a parent domain of it.
std::optional<ProxyEndpoint> proxy_for_url(const ProxySettings& s, std::string_view url);
// True when the host (as url_host gives it) goes direct under the settings' bypass rules.
bool bypasses_proxy(const ProxySettings& s, std::string_view host);

// "localhost,127.0.0.1,::1,[::1]" followed by the bypass entries not yet listed.
std::string join_no_proxy(const ProxySettings& s);

// The URL handed to clients and children: socks5 becomes socks5h (names resolved by the
// proxy), credentials percent-encoded (every byte but ASCII letters and digits) when there
// is a username. The result holds the password: never log or show it.
std::string proxy_url_for_client(const ProxyEndpoint& p);
// The URL shown to the user: "scheme://user:***@rest", "scheme://user@rest" or the bare url.
std::string proxy_url_display(const ProxyEndpoint& p);

// A URL for messages: any user information before the host becomes "***@".
std::string redact_url(std::string_view url);

}  // namespace qb::net
