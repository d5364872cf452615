/*
 * Checks proxy handling from text to use: an address is parsed into an endpoint, a bypass list
 * into entries, and both then decide whether a URL goes through the proxy. Settings are also
 * turned back into text: for a client with credentials encoded, for display with the password
 * masked, and as a no-proxy list. The table tests set a SCOPED_TRACE for each row, so a failure
 * names the row it came from. The tests share no fixture, so their order does not matter.
 */
#include "net/proxy.hpp"

#include <gtest/gtest.h>

namespace qb::net {
namespace {

// An empty error word marks a row that must parse; only then are the last three fields compared.
// In rows that must fail they are left empty and not looked at.
struct ParseCase {
  std::string text;
  bool port_required;
  // Either the error word, or url / username / password ("-" for absent).
  std::string error, url, user, pass;
};

// Only the scheme is lowercased, the host keeps its case, and text without a scheme gets http. A
// missing port is an error only when port_required is set, but a port that is present must lie in
// 1 to 65535 either way. Its digits are kept as written, so 03128 stays 03128. Broken percent
// escapes such as %zz stay as text, while a decoded byte that is not UTF-8 becomes U+FFFD.
TEST(ParseProxyUrl, Table) {
  const ParseCase cases[] = {
      {" proxy.corp:3128 ", true, "", "http://proxy.corp:3128", "-", "-"},
      {"SOCKS5://Proxy.Corp:1080/", true, "", "socks5://Proxy.Corp:1080", "-", "-"},
      {"socks5h://h:1", true, "", "socks5h://h:1", "-", "-"},
      {"socks4a://h:1", true, "", "socks4a://h:1", "-", "-"},
      {"HTTPS://h:443///", true, "", "https://h:443", "-", "-"},
      {"http://proxy.corp", true, "port", "", "", ""},
      {"http://proxy.corp", false, "", "http://proxy.corp", "-", "-"},
      {"http://proxy.corp:0", false, "port", "", "", ""},
      {"http://proxy.corp:65536", false, "port", "", "", ""},
      {"http://proxy.corp:99999999999999999999", false, "port", "", "", ""},
      {"http://proxy.corp:", false, "port", "", "", ""},
      {"http://proxy.corp:8a", false, "port", "", "", ""},
      {"http://proxy.corp:+80", false, "port", "", "", ""},
      {"http://proxy.corp:65535", true, "", "http://proxy.corp:65535", "-", "-"},
      {"http://proxy.corp:03128", true, "", "http://proxy.corp:03128", "-", "-"},
      {"ftp://proxy.corp:21", true, "scheme", "", "", ""},
      {"://proxy.corp:1", true, "scheme", "", "", ""},
      {"http://proxy.corp:8080/path", true, "host", "", "", ""},
      {"http://a:b:c", true, "host", "", "", ""},
      {"http:///", true, "host", "", "", ""},
      {"http://:80", true, "host", "", "", ""},
      {"http://pro xy:80", true, "host", "", "", ""},
      {"http://pro\u3000xy:80", true, "host", "", "", ""},
      {"   ", true, "empty", "", "", ""},
      {"", false, "empty", "", "", ""},
      {"\u3000\u00a0", false, "empty", "", "", ""},
      {"http://[::1]:8080", true, "", "http://[::1]:8080", "-", "-"},
      {"http://[::1]", false, "", "http://[::1]", "-", "-"},
      {"http://[::1]x", false, "port", "", "", ""},
      {"http://[zz]:1", false, "host", "", "", ""},
      {"http://[]:1", false, "host", "", "", ""},
      {"http://[::1:1", false, "host", "", "", ""},
      {"http://[fe80::1%25eth0]:1", false, "host", "", "", ""},
      // User information: up to the last "@", password after the first ":".
      {"http://bob:p@ss:w@rd@proxy:3128", true, "", "http://proxy:3128", "bob", "p@ss:w@rd"},
      {"http://us%40er:pw@proxy:1", true, "", "http://proxy:1", "us@er", "pw"},
      {"http://bob@proxy:1", true, "", "http://proxy:1", "bob", "-"},
      {"http://bob:@proxy:1", true, "", "http://proxy:1", "bob", ""},
      {"http://:secret@proxy:1", true, "", "http://proxy:1", "-", "secret"},
      {"http://@proxy:1", true, "", "http://proxy:1", "-", "-"},
      {"http://a%zzb:%4@proxy:1", true, "", "http://proxy:1", "a%zzb", "%4"},
      {"http://%ff%41:x@proxy:1", true, "", "http://proxy:1", "\uFFFDA", "x"},
      {"http://u:p@[::1]:8080", true, "", "http://[::1]:8080", "u", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_proxy_url(c.text, c.port_required);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->url, c.url);
    // The "-" default keeps an absent part apart from an empty one: "bob@" has no password and
    // gives "-", while "bob:@" has an empty one and gives "".
    EXPECT_EQ(r->username.value_or("-"), c.user);
    EXPECT_EQ(r->password.value_or("-"), c.pass);
  }
}

// Entries are split at commas and semicolons, trimmed, lowercased and stripped of leading "*." and
// "." as often as they occur, so "*.*.a" ends as "a". A star not followed by a dot stays, as in
// "*example.com". What strips down to nothing is dropped, and so is <local> in either case.
TEST(ParseBypassList, Table) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"*.example.com; .corp,<LOCAL>, ,Foo,,*", {"example.com", "corp", "foo", "*"}},
      {"*.*.a,..b,*example.com", {"a", "b", "*example.com"}},
      {"10.0.0.0/8,[::1],Host:8080", {"10.0.0.0/8", "[::1]", "host:8080"}},
      {"", {}},
      {" ; , ", {}},
      {"<local>", {}},
      {"*.", {}},
      {"\u3000intra\u3000", {"intra"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_bypass_list(text), want);
  }
}

// The host comes back in lower case, without port, user information or the brackets of an IPv6
// address. An "@" after the first slash belongs to the path and does not move the host. With no
// closing bracket the text is cut at the first colon, which leaves "[".
TEST(UrlHost, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user@[::1]:8080/a?b", "::1"},
      {"Example.COM:80/x", "example.com"},
      {"http://a:b@Host.Example:1/p@q", "host.example"},
      {"https://h?x=1", "h"},
      {"https://h#frag", "h"},
      {"http://[::1", "["},
      {"", "-"},
      {"http:///path", "-"},
      {"http://user@/x", "-"},
      {"https://:443", "-"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(url_host(url).value_or("-"), want);
  }
}

ProxySettings with_proxy(std::vector<std::string> bypass) {
  ProxySettings s;
  s.mode = ProxyMode::custom;
  s.proxy = ProxyEndpoint{"http://proxy:3128", std::nullopt, std::nullopt};
  s.source = ProxySource::custom;
  s.no_proxy = std::move(bypass);
  return s;
}

TEST(ProxyForUrl, Table) {
  const auto s = with_proxy({"example.com", "10.0.0.0/8", "host:8080", "*example.org"});
  const std::pair<std::string, bool> cases[] = {
      {"https://api.example.com/x", false}, {"https://EXAMPLE.com", false},
      {"https://badexample.com", true},     {"https://example.com.evil.net", true},
      {"http://localhost:8080", false},     {"http://127.0.0.1/", false},
      {"http://[::1]:9/", false},           {"", false},
      {"http://10.1.2.3/", true},   // CIDR entries are kept as text and never match
      {"http://host:8080/", true},  // nor do entries with a port
      {"http://www.example.org/", true},    {"http://127.0.0.2/", true},
  };
  for (const auto& [url, proxied] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(proxy_for_url(s, url).has_value(), proxied);
  }
  EXPECT_FALSE(proxy_for_url(with_proxy({"*"}), "https://anything.net").has_value());
  ProxySettings direct;
  EXPECT_FALSE(proxy_for_url(direct, "https://hub.example").has_value());
}

// The loopback names come first whatever the list holds, and a later repeat is skipped, whether it
// repeats a loopback name or an earlier entry. ::1 appears both bare and in brackets.
TEST(JoinNoProxy, LoopbackFirstNoRepeats) {
  EXPECT_EQ(join_no_proxy(with_proxy({"localhost", "intranet"})),
            "localhost,127.0.0.1,::1,[::1],intranet");
  EXPECT_EQ(join_no_proxy(with_proxy({})), "localhost,127.0.0.1,::1,[::1]");
  EXPECT_EQ(join_no_proxy(with_proxy({"a", "a", "*"})), "localhost,127.0.0.1,::1,[::1],a,*");
}

// The client form turns socks5 into socks5h and percent-encodes each byte of the credentials that
// is not an ASCII letter or digit, so "-" becomes %2D. A user without a password still gets the
// colon, and a password without a user is dropped. The display form keeps the scheme and the user
// as they are.
TEST(ProxyUrlForms, ClientAndDisplay) {
  struct Case {
    ProxyEndpoint ep;
    std::string client, display;
  };
  const Case cases[] = {
      {{"socks5://h:1080", "a b", "p@ss-_.~"},
       "socks5h://a%20b:p%40ss%2D%5F%2E%7E@h:1080",
       "socks5://a b:***@h:1080"},
      {{"socks5://h:1080", "a", std::nullopt}, "socks5h://a:@h:1080", "socks5://a@h:1080"},
      {{"http://h:1", "a", ""}, "http://a:@h:1", "http://a@h:1"},
      {{"http://h:1", std::nullopt, "secret"}, "http://h:1", "http://h:1"},
      {{"socks5h://h:1", std::nullopt, std::nullopt}, "socks5h://h:1", "socks5h://h:1"},
      {{"socks4://h:1", "\u00e9", "s\u00e9c"},
       "socks4://%C3%A9:s%C3%A9c@h:1",
       "socks4://\u00e9:***@h:1"},
      {{"https://[::1]:8443", "u", "pw9"}, "https://u:pw9@[::1]:8443", "https://u:***@[::1]:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(proxy_url_for_client(c.ep), c.client);
    EXPECT_EQ(proxy_url_display(c.ep), c.display);
    // An empty password must be left out here, because find("") returns 0 and not npos, so the
    // check would fail on a correct display text.
    if (c.ep.password && !c.ep.password->empty()) {
      EXPECT_EQ(proxy_url_display(c.ep).find(*c.ep.password), std::string::npos);
    }
  }
}

// Text other than the exact words falls back to system, as does an absent value; neither case nor
// surrounding blanks are forgiven.
TEST(ProxyModeText, CaseSensitive) {
  EXPECT_EQ(proxy_mode_from_text("off"), ProxyMode::off);
  EXPECT_EQ(proxy_mode_from_text("custom"), ProxyMode::custom);
  EXPECT_EQ(proxy_mode_from_text("Off"), ProxyMode::system);
  EXPECT_EQ(proxy_mode_from_text(" off"), ProxyMode::system);
  EXPECT_EQ(proxy_mode_from_text(std::nullopt), ProxyMode::system);
}

TEST(RedactUrl, HidesUserInformationOnly) {
  EXPECT_EQ(redact_url("http://bob:pw@h:1/a@b"), "http://***@h:1/a@b");
  EXPECT_EQ(redact_url("https://h/x@y"), "https://h/x@y");
  EXPECT_EQ(redact_url("u:p@h"), "***@h");
}

}  // namespace
}  // namespace qb::net
