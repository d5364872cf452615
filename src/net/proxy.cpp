#include "net/proxy.hpp"

#include <unicode/utf8.h>

#include <algorithm>

#include "common/text.hpp"

namespace qb::net {
namespace {

constexpr std::array<std::string_view, 6> kSchemes = {"http",   "https",   "socks4",
                                                      "socks5", "socks4a", "socks5h"};

bool contains_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && text::is_unicode_space(static_cast<char32_t>(c))) return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes its byte; a "%" without two hex digits stays as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool valid_port(std::string_view p) {
  if (p.empty()) return false;
  unsigned long v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

struct SchemeRest {
  std::string scheme;
  std::string_view rest;
};

SchemeRest split_scheme(std::string_view url) {
  auto at = url.find("://");
  if (at == std::string_view::npos) return {"http", url};
  return {std::string(url.substr(0, at)), url.substr(at + 3)};
}

}  // namespace

ProxyMode proxy_mode_from_text(const std::optional<std::string>& text) {
  if (text && *text == "off") return ProxyMode::off;
  if (text && *text == "custom") return ProxyMode::custom;
  return ProxyMode::system;
}

std::string_view proxy_source_name(ProxySource s) {
  switch (s) {
    case ProxySource::env:
      return "env";
    case ProxySource::system:
      return "system";
    case ProxySource::custom:
      return "custom";
  }
  return "env";
}

std::expected<ProxyEndpoint, std::string> parse_proxy_url(std::string_view text,
                                                          bool port_required) {
  std::string_view t = text::trim(text);
  if (t.empty()) return std::unexpected("empty");

  std::string scheme = "http";
  std::string_view rest = t;
  if (auto at = t.find("://"); at != std::string_view::npos) {
    scheme = text::ascii_lower(t.substr(0, at));
    rest = t.substr(at + 3);
    if (scheme.empty()) return std::unexpected("scheme");
  }
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) {
    return std::unexpected("scheme");
  }

  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::unexpected("host");

  std::optional<std::string_view> userinfo;
  std::string_view address = rest;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    address = rest.substr(at + 1);
  }

  std::string_view host;
  std::optional<std::string_view> port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) return std::unexpected("host");
    std::string_view inner = address.substr(1, close - 1);
    if (inner.empty() ||
        inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return std::unexpected("host");
    }
    host = address.substr(0, close + 1);
    std::string_view after = address.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("port");
      port = after.substr(1);
    }
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      host = address;
    } else {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
    if (host.find(':') != std::string_view::npos) return std::unexpected("host");
  }
  if (host.empty() || contains_space(host)) return std::unexpected("host");
  if (port && !valid_port(*port)) return std::unexpected("port");
  if (!port && port_required) return std::unexpected("port");

  ProxyEndpoint ep;
  if (userinfo) {
    std::string_view user = *userinfo;
    if (auto colon = userinfo->find(':'); colon != std::string_view::npos) {
      user = userinfo->substr(0, colon);
      ep.password = text::lossy_utf8(percent_decode(userinfo->substr(colon + 1)));
    }
    std::string name = text::lossy_utf8(percent_decode(user));
    if (!name.empty()) ep.username = std::move(name);
  }
  ep.url = scheme + "://" + std::string(host);
  if (port) ep.url += ":" + std::string(*port);
  return ep;
}

std::vector<std::string> parse_bypass_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text::trim(text.substr(start, end - start));
    while (piece.starts_with("*.")) piece.remove_prefix(2);
    while (piece.starts_with('.')) piece.remove_prefix(1);
    if (!piece.empty() && text::ascii_lower(piece) != "<local>")
      out.push_back(text::ascii_lower(piece));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> url_host(std::string_view url) {
  std::string_view s = url;
  if (auto at = s.find("://"); at != std::string_view::npos) s = s.substr(at + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (auto at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  std::string_view host;
  if (auto close = s.find(']'); s.starts_with('[') && close != std::string_view::npos) {
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, s.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return text::ascii_lower(host);
}

bool bypasses_proxy(const ProxySettings& s, std::string_view host) {
  if (std::find(LOOPBACK_HOSTS.begin(), LOOPBACK_HOSTS.end(), host) != LOOPBACK_HOSTS.end()) {
    return true;
  }
  for (const auto& e : s.no_proxy) {
    if (e == "*" || e == host) return true;
    if (e.size() < host.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<ProxyEndpoint> proxy_for_url(const ProxySettings& s, std::string_view url) {
  if (!s.proxy) return std::nullopt;
  auto host = url_host(url);
  if (!host || bypasses_proxy(s, *host)) return std::nullopt;
  return s.proxy;
}

std::string join_no_proxy(const ProxySettings& s) {
  std::vector<std::string> list(LOOPBACK_HOSTS.begin(), LOOPBACK_HOSTS.end());
  for (const auto& e : s.no_proxy) {
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
  }
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

std::string proxy_url_for_client(const ProxyEndpoint& p) {
  auto [scheme, rest] = split_scheme(p.url);
  if (scheme == "socks5") scheme = "socks5h";
  if (p.username && !p.username->empty()) {
    return scheme + "://" + text::percent_encode(*p.username) + ":" +
           text::percent_encode(p.password.value_or("")) + "@" + std::string(rest);
  }
  return scheme + "://" + std::string(rest);
}

std::string proxy_url_display(const ProxyEndpoint& p) {
  if (!p.username || p.username->empty()) return p.url;
  auto [scheme, rest] = split_scheme(p.url);
  const bool masked = p.password && !p.password->empty();
  return scheme + "://" + *p.username + (masked ? ":***@" : "@") + std::string(rest);
}

std::string redact_url(std::string_view url) {
  std::size_t from = 0;
  if (auto at = url.find("://"); at != std::string_view::npos) from = at + 3;
  std::size_t end = url.find_first_of("/?#", from);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(from, end - from);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, from)) + "***@" + std::string(url.substr(from + at + 1));
}

}  // namespace qb::net
