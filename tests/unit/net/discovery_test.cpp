#include "net/discovery.hpp"

#include <gtest/gtest.h>

#include <map>

#include "net/network.hpp"

namespace qb::net {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

ProxySettings direct(ProxyMode m) {
  ProxySettings s;
  s.mode = m;
  return s;
}

ProxySources sources(Vars env, config::StoredProxySettings stored = {},
                     std::optional<SystemProxyValues> sys = std::nullopt) {
  ProxySources s;
  s.stored = [stored] { return stored; };
  s.startup_env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.system = [sys] { return sys; };
  return s;
}

TEST(DetectSystemProxy, LowerCaseTwinListedUnderTheUpperName) {
  auto d = detect_system_proxy(sources({{"https_proxy", " proxy.corp:3128 "}}));
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0],
            (ProxyDetectEntry{"HTTPS_PROXY", "http://proxy.corp:3128", ProxySource::env, false}));
  ASSERT_TRUE(d.proxy);
  EXPECT_EQ(d.proxy->url, "http://proxy.corp:3128");
  EXPECT_EQ(d.source, ProxySource::env);
  EXPECT_FALSE(d.pac);
}

TEST(DetectSystemProxy, PrecedenceUpperOverLowerAndHttpsFirst) {
  auto d = detect_system_proxy(sources({{"HTTPS_PROXY", "http://upper:1"},
                                        {"https_proxy", "http://lower:1"},
                                        {"all_proxy", "socks5://all:2"},
                                        {"HTTP_PROXY", "http://plain:3"}}));
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0].key, "HTTPS_PROXY");
  EXPECT_EQ(d.entries[0].value, "http://upper:1");
  EXPECT_EQ(d.entries[1].key, "ALL_PROXY");
  EXPECT_EQ(d.entries[2].key, "HTTP_PROXY");
  EXPECT_EQ(d.proxy->url, "http://upper:1");
}

TEST(DetectSystemProxy, BlankUpperFallsToNoneNotToLower) {
  // An upper-case variable that is set but blank hides its twin; the pair is skipped.
  auto d = detect_system_proxy(sources({{"HTTPS_PROXY", "  "}, {"https_proxy", "http://l:1"}}));
  EXPECT_TRUE(d.entries.empty());
  EXPECT_FALSE(d.proxy);
}

TEST(DetectSystemProxy, UnparsableListedMaskedAndNextOneUsed) {
  auto d = detect_system_proxy(sources(
      {{"HTTPS_PROXY", "http://bob:s3cret@proxy:bad"}, {"HTTP_PROXY", "http://u:pw@good:8080"}}));
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[0],
            (ProxyDetectEntry{"HTTPS_PROXY", "http://***@proxy:bad", ProxySource::env, true}));
  EXPECT_EQ(d.entries[1],
            (ProxyDetectEntry{"HTTP_PROXY", "http://u:***@good:8080", ProxySource::env, false}));
  ASSERT_TRUE(d.proxy);
  EXPECT_EQ(d.proxy->password, "pw");
  EXPECT_EQ(d.source, ProxySource::env);
  auto bare = detect_system_proxy(sources({{"ALL_PROXY", "bob:pw@ftp://x"}}));
  EXPECT_EQ(bare.entries[0].value, "***@ftp://x");
}

TEST(DetectSystemProxy, NoProxyEntryEvenWhenItsListIsEmpty) {
  auto d = detect_system_proxy(sources({{"no_proxy", " <local>;*.corp "}}));
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0],
            (ProxyDetectEntry{"NO_PROXY", "<local>;*.corp", ProxySource::env, false}));
  EXPECT_EQ(d.no_proxy, (std::vector<std::string>{"corp"}));
  auto empty = detect_system_proxy(sources({{"NO_PROXY", "<local>"}}));
  ASSERT_EQ(empty.entries.size(), 1u);
  EXPECT_TRUE(empty.no_proxy.empty());
}

TEST(DetectSystemProxy, SystemSettingsThroughAFakeSource) {
  auto server = [](std::string v) {
    SystemProxyValues s;
    s.proxy_enable = 1;
    s.proxy_server = std::move(v);
    return s;
  };
  EXPECT_TRUE(
      detect_system_proxy(sources({}, {}, server("http=proxy:80;ftp=proxy:21"))).entries.empty());
  auto both = detect_system_proxy(sources({}, {}, server("http=proxy:80;https=secure:8443")));
  ASSERT_TRUE(both.proxy);
  EXPECT_EQ(both.proxy->url, "http://secure:8443");
  EXPECT_EQ(both.source, ProxySource::system);
  EXPECT_EQ(detect_system_proxy(sources({}, {}, server("proxy:80"))).proxy->url, "http://proxy:80");
  auto empty_https = detect_system_proxy(sources({}, {}, server("https=;http=proxy:80")));
  EXPECT_FALSE(empty_https.proxy);
  ASSERT_EQ(empty_https.entries.size(), 1u);
  EXPECT_EQ(empty_https.entries[0],
            (ProxyDetectEntry{"ProxyServer", "", ProxySource::system, true}));

  SystemProxyValues off;
  off.auto_config_url = "http://wpad/proxy.pac";
  off.proxy_enable = 0;
  off.proxy_server = "proxy:80";
  off.proxy_override = "intra";
  auto d = detect_system_proxy(sources({}, {}, off));
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].key, "AutoConfigURL");
  EXPECT_TRUE(d.entries[0].unsupported);
  EXPECT_TRUE(d.pac);
  EXPECT_FALSE(d.proxy);
  EXPECT_TRUE(d.no_proxy.empty());

  // The environment wins; the system proxy is still listed; ProxyOverride only without NO_PROXY.
  SystemProxyValues on = server("sys:1");
  on.proxy_override = "<local>;*.corp";
  auto mixed = detect_system_proxy(sources({{"HTTP_PROXY", "env:2"}}, {}, on));
  ASSERT_EQ(mixed.entries.size(), 3u);
  EXPECT_EQ(mixed.entries[1].key, "ProxyServer");
  EXPECT_EQ(mixed.entries[2].key, "ProxyOverride");
  EXPECT_EQ(mixed.proxy->url, "http://env:2");
  EXPECT_EQ(mixed.no_proxy, (std::vector<std::string>{"corp"}));
  auto env_bypass = detect_system_proxy(sources({{"NO_PROXY", "a"}}, {}, on));
  EXPECT_EQ(env_bypass.no_proxy, (std::vector<std::string>{"a"}));
  EXPECT_EQ(env_bypass.entries.back().key, "ProxyServer");
}

config::StoredProxySettings stored(std::optional<std::string> mode,
                                   std::optional<std::string> url = std::nullopt,
                                   std::optional<std::string> user = std::nullopt,
                                   std::optional<std::string> pass = std::nullopt) {
  return {std::move(mode), std::move(url), std::move(user), std::move(pass)};
}

TEST(ResolveProxySettings, ByMode) {
  const Vars env = {{"HTTPS_PROXY", "http://envproxy:8080"}, {"NO_PROXY", "intra,.corp"}};

  auto off = resolve_proxy_settings(sources(env, stored("off")));
  EXPECT_EQ(off, direct(ProxyMode::off));

  auto system = resolve_proxy_settings(sources(env, stored(std::nullopt)));
  EXPECT_EQ(system.mode, ProxyMode::system);
  EXPECT_EQ(system.proxy->url, "http://envproxy:8080");
  EXPECT_EQ(system.source, ProxySource::env);
  EXPECT_EQ(system.no_proxy, (std::vector<std::string>{"intra", "corp"}));
  EXPECT_EQ(resolve_proxy_settings(sources(env, stored("Off"))), system);

  auto nothing = resolve_proxy_settings(sources({}, stored("system")));
  EXPECT_EQ(nothing, direct(ProxyMode::system));

  auto custom = resolve_proxy_settings(
      sources(env, stored("custom", "http://u0:p0@custom:3128", "  bob  ", "pw")));
  EXPECT_EQ(custom.mode, ProxyMode::custom);
  EXPECT_EQ(custom.source, ProxySource::custom);
  EXPECT_EQ(custom.proxy, (ProxyEndpoint{"http://custom:3128", "bob", "pw"}));
  EXPECT_EQ(custom.no_proxy, (std::vector<std::string>{"intra", "corp"}));

  auto no_pass = resolve_proxy_settings(sources({}, stored("custom", "http://u0:p0@c:1", "bob")));
  EXPECT_EQ(no_pass.proxy, (ProxyEndpoint{"http://c:1", "bob", ""}));
  auto url_creds = resolve_proxy_settings(sources({}, stored("custom", "http://u0:p0@c:1")));
  EXPECT_EQ(url_creds.proxy, (ProxyEndpoint{"http://c:1", "u0", "p0"}));
  auto blank_user = resolve_proxy_settings(sources({}, stored("custom", "http://c:1", " ", "pw")));
  EXPECT_EQ(blank_user.proxy, (ProxyEndpoint{"http://c:1", std::nullopt, std::nullopt}));

  // A custom URL without a port, or none at all, means direct connections.
  auto no_port = resolve_proxy_settings(sources(env, stored("custom", "proxy.corp")));
  EXPECT_EQ(no_port.mode, ProxyMode::custom);
  EXPECT_FALSE(no_port.proxy);
  EXPECT_FALSE(no_port.source);
  EXPECT_FALSE(resolve_proxy_settings(sources(env, stored("custom"))).proxy);
}

TEST(ProxyDetect, JsonShapeAndEffectiveFollowsTheMode) {
  const Vars env = {{"HTTPS_PROXY", "http://u:pw@envproxy:8080"}};
  auto src = sources(env, stored("off"));
  Json off = proxy_detect_json(detect_system_proxy(src), resolve_proxy_settings(src));
  EXPECT_EQ(
      dump_json(off),
      R"({"entries":[{"key":"HTTPS_PROXY","value":"http://u:***@envproxy:8080","source":"env","unsupported":false}],"effective":null,"pac":false})");

  auto sys = sources(env, stored(std::nullopt));
  EXPECT_EQ(proxy_detect_json(detect_system_proxy(sys), resolve_proxy_settings(sys))["effective"],
            "http://u:***@envproxy:8080");
  auto custom = sources(env, stored("custom", "socks5://c:1080", "me", "secret"));
  Json j = proxy_detect_json(detect_system_proxy(custom), resolve_proxy_settings(custom));
  EXPECT_EQ(j["effective"], "socks5://me:***@c:1080");
  EXPECT_EQ(dump_json(j).find("secret"), std::string::npos);
  EXPECT_EQ(dump_json(j).find("pw"), std::string::npos);

  Network net(custom);
  auto cmd = proxy_detect(net);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, j);
}

}  // namespace
}  // namespace qb::net
