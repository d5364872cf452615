#include "net/proxy_env.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "../config/temp_home.hpp"
#include "config/documents.hpp"
#include "net/network.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/secrets.hpp"

namespace qb::net {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

ProxySources sources(Vars env, config::StoredProxySettings stored = {}) {
  ProxySources s;
  s.stored = [stored] { return stored; };
  s.startup_env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.system = [] { return std::optional<SystemProxyValues>(); };
  return s;
}

// name -> value, "<unset>" for a removal.
std::map<std::string, std::string> as_map(const std::vector<EnvAssignment>& list) {
  std::map<std::string, std::string> m;
  for (const auto& a : list) m[a.name] = a.value.value_or("<unset>");
  return m;
}

const char* const kSix[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                            "https_proxy", "ALL_PROXY",  "all_proxy"};

TEST(ProxyEnvVars, OrderAndEachCase) {
  const Vars startup = {{"https_proxy", "http://start:1"}, {"no_proxy", "Intra"}};
  auto names = [](const std::vector<EnvAssignment>& l) {
    std::vector<std::string> n;
    for (const auto& a : l) n.push_back(a.name);
    return n;
  };

  // Off: the six removed, NO_PROXY "*".
  auto src = sources(startup, {"off", {}, {}, {}});
  auto off = proxy_env_vars(resolve_proxy_settings(src), src);
  EXPECT_EQ(names(off), (std::vector<std::string>{"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                                  "https_proxy", "ALL_PROXY", "all_proxy",
                                                  "NO_PROXY", "no_proxy", "UV_NATIVE_TLS"}));
  auto m = as_map(off);
  for (auto n : kSix) EXPECT_EQ(m[n], "<unset>") << n;
  EXPECT_EQ(m["NO_PROXY"], "*");
  EXPECT_EQ(m["no_proxy"], "*");
  EXPECT_EQ(m["UV_NATIVE_TLS"], "1");

  // Custom with a user and no password.
  src = sources(startup, {"custom", "socks5://h:1080", "a", {}});
  m = as_map(proxy_env_vars(resolve_proxy_settings(src), src));
  for (auto n : kSix) EXPECT_EQ(m[n], "socks5h://a:@h:1080") << n;
  EXPECT_EQ(m["NO_PROXY"], "localhost,127.0.0.1,::1,[::1],intra");
  EXPECT_EQ(m["no_proxy"], m["NO_PROXY"]);

  // Custom without a usable URL is treated like off.
  src = sources(startup, {"custom", "proxy.corp", {}, {}});
  m = as_map(proxy_env_vars(resolve_proxy_settings(src), src));
  EXPECT_EQ(m["HTTPS_PROXY"], "<unset>");
  EXPECT_EQ(m["NO_PROXY"], "*");

  // From the environment: the start-up values back, the extended bypass string.
  src = sources(startup);
  m = as_map(proxy_env_vars(resolve_proxy_settings(src), src));
  EXPECT_EQ(m["https_proxy"], "http://start:1");
  EXPECT_EQ(m["HTTPS_PROXY"], "<unset>");
  EXPECT_EQ(m["HTTP_PROXY"], "<unset>");
  EXPECT_EQ(m["NO_PROXY"], "localhost,127.0.0.1,::1,[::1],intra");

  // System mode with nothing usable: all eight as at start-up.
  src = sources({{"HTTPS_PROXY", "ftp://x:1"}, {"NO_PROXY", "Keep.Case"}});
  m = as_map(proxy_env_vars(resolve_proxy_settings(src), src));
  EXPECT_EQ(m["HTTPS_PROXY"], "ftp://x:1");
  EXPECT_EQ(m["NO_PROXY"], "Keep.Case");
  EXPECT_EQ(m["no_proxy"], "<unset>");
  EXPECT_EQ(m["UV_NATIVE_TLS"], "1");
}

TEST(ApplyProxyEnv, WritesTheOverlayAndSkipsAnUnchangedList) {
  platform::ScopedEnv a("HTTPS_PROXY", "http://stale:1"), b("NO_PROXY", std::nullopt),
      c("UV_NATIVE_TLS", std::nullopt), d("http_proxy", std::nullopt);
  {
    Network net(sources({}, {"custom", "http://c:3128", "u", "p w"}));
    net.apply_env();
    EXPECT_EQ(platform::env_get("HTTPS_PROXY"), "http://u:p%20w@c:3128");
    EXPECT_EQ(platform::env_get("http_proxy"), "http://u:p%20w@c:3128");
    EXPECT_EQ(platform::env_get("no_proxy"), "localhost,127.0.0.1,::1,[::1]");
    EXPECT_EQ(platform::env_get("UV_NATIVE_TLS"), "1");

    // Same list: nothing is touched, even though the overlay changed meanwhile.
    platform::env_set("HTTPS_PROXY", "http://someone-else:1");
    net.apply_env();
    EXPECT_EQ(platform::env_get("HTTPS_PROXY"), "http://someone-else:1");
  }
  Network net(sources({}, {"off", {}, {}, {}}));
  net.apply_env();
  EXPECT_FALSE(platform::env_get("HTTPS_PROXY"));
  EXPECT_FALSE(platform::env_get("http_proxy"));
  EXPECT_EQ(platform::env_get("NO_PROXY"), "*");
}

TEST(ApplyProxyEnv, AValueWithANulLeavesItsVariable) {
  std::vector<std::string> env = {"HTTPS_PROXY=old", "PATH=/bin"};
  apply_env_assignments({{"HTTPS_PROXY", std::string("a\0b", 3)}, {"NO_PROXY", "*"}}, env);
  EXPECT_EQ(env, (std::vector<std::string>{"HTTPS_PROXY=old", "PATH=/bin", "NO_PROXY=*"}));
}

// The child's whole environment as it printed it.
std::map<std::string, std::string> child_env(platform::SpawnOptions opts) {
  opts.argv = {"/usr/bin/env"};
  opts.out = platform::Stdio::Pipe;
  auto child = platform::spawn_process(opts);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  std::map<std::string, std::string> out;
  if (!child) return out;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child->out_fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(child->out_fd);
  EXPECT_TRUE(platform::wait_process(child->pid));
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (auto eq = line.find('='); eq != std::string::npos)
      out[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

TEST(ChildEnvironment, ThroughOneCommand) {
  platform::ScopedEnv p("HTTP_PROXY", "http://inherited:1"), q("QB_KEEP_ME", "yes");
  auto src = sources({}, {"off", {}, {}, {}});
  platform::SpawnOptions opts;
  opts.env = platform::env_block();
  apply_proxy_env_to_command(resolve_proxy_settings(src), opts);
  auto env = child_env(opts);
  for (auto n : kSix) EXPECT_FALSE(env.count(n)) << n;
  EXPECT_EQ(env["NO_PROXY"], "*");
  EXPECT_EQ(env["no_proxy"], "*");
  EXPECT_EQ(env["UV_NATIVE_TLS"], "1");
  EXPECT_EQ(env["QB_KEEP_ME"], "yes");
}

TEST(ChildEnvironment, InheritedFromTheOverlayAfterApply) {
  platform::ScopedEnv p("HTTPS_PROXY", std::nullopt), q("https_proxy", std::nullopt);
  Network net(sources({{"https_proxy", "http://start:8080"}, {"no_proxy", "corp"}}));
  net.apply_env();
  platform::SpawnOptions opts;
  opts.env = platform::env_block();
  auto env = child_env(opts);
  EXPECT_EQ(env["https_proxy"], "http://start:8080");
  EXPECT_FALSE(env.count("HTTPS_PROXY"));
  EXPECT_FALSE(env.count("HTTP_PROXY"));
  EXPECT_EQ(env["NO_PROXY"], "localhost,127.0.0.1,::1,[::1],corp");
}

TEST(StartupSnapshot, LaterChangesAreNeverTakenForTheUsersOwn) {
  platform::ScopedEnv a("HTTPS_PROXY", "http://users-own:3128"), b("https_proxy", std::nullopt),
      c("NO_PROXY", "intra"), d("ALL_PROXY", std::nullopt), e("all_proxy", std::nullopt),
      f("HTTP_PROXY", std::nullopt), g("http_proxy", "\xff\xfe");
  // Before the snapshot, the live value.
  EXPECT_EQ(startup_env_var("HTTPS_PROXY"), "http://users-own:3128");
  snapshot_startup_proxy_env();
  platform::env_set("HTTPS_PROXY", "http://ours:1");
  platform::env_set("ALL_PROXY", "http://ours:2");
  snapshot_startup_proxy_env();  // a second snapshot keeps the first
  EXPECT_EQ(startup_env_var("HTTPS_PROXY"), "http://users-own:3128");
  EXPECT_FALSE(startup_env_var("ALL_PROXY"));
  EXPECT_FALSE(startup_env_var("http_proxy"));  // not valid UTF-8: not recorded

  // The default sources read the snapshot: discovery is unchanged by our own writes.
  Network net([] {
    ProxySources s = proxy_sources();
    s.stored = [] { return config::StoredProxySettings{}; };
    return s;
  }());
  auto d1 = detect_system_proxy(net.sources());
  ASSERT_TRUE(d1.proxy);
  EXPECT_EQ(d1.proxy->url, "http://users-own:3128");
  EXPECT_EQ(d1.entries.size(), 2u);

  // System mode restores the user's own values, even ones we changed while running.
  net.apply_env();
  EXPECT_EQ(platform::env_get("HTTPS_PROXY"), "http://users-own:3128");
  EXPECT_FALSE(platform::env_get("ALL_PROXY"));
}

// The application runs the answered hook after every successful settings save.
TEST(InstallProxyEnvironment, AppliesAtStartAndAgainFromItsSaveHook) {
  testing::TempHome home;
  platform::ScopedEnv a("HTTPS_PROXY", std::nullopt);
  auto stored = std::make_shared<config::StoredProxySettings>();
  ProxySources src = sources({});
  src.stored = [stored] { return *stored; };
  Network net(src);
  std::vector<ProxySettings> seen;
  auto after_save =
      install_proxy_environment(net, [&](const ProxySettings& s) { seen.push_back(s); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].proxy);

  *stored = {"custom", "http://c:1", {}, {}};
  ASSERT_TRUE(after_save);
  after_save();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[1].proxy);
  EXPECT_EQ(platform::env_get("HTTPS_PROXY"), "http://c:1");
}

TEST(WebViewProxy, FollowsTheBackEnd) {
  ProxySettings s;
  EXPECT_FALSE(web_view_proxy(s).use_proxy);
  s.mode = ProxyMode::custom;
  s.proxy = ProxyEndpoint{"socks5://h:1080", "u", "p"};
  s.source = ProxySource::custom;
  s.no_proxy = {"corp", "localhost"};
  auto w = web_view_proxy(s);
  EXPECT_TRUE(w.use_proxy);
  EXPECT_EQ(w.url, "socks5://u:p@h:1080");
  EXPECT_EQ(w.ignore_hosts, (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "corp"}));
  s.no_proxy.push_back("*");
  EXPECT_FALSE(web_view_proxy(s).use_proxy);
}

// The web view hands its bypass list to GLib's proxy resolver: every entry is one it takes
// (no warning at start), loopback in every spelling goes direct, and so do the user's bypass
// entries, an IPv6 one included; the program's own requests keep libcurl's list.
TEST(WebViewProxy, TheBypassListIsOneGLibTakes) {
  ProxySettings s;
  s.mode = ProxyMode::custom;
  s.proxy = ProxyEndpoint{"http://proxy.corp:3128", std::nullopt, std::nullopt};
  s.source = ProxySource::custom;
  s.no_proxy = {"corp", "[fd00::7]", "[fd00::8]:8080", "10.0.0.0/8", "::1"};
  auto w = web_view_proxy(s);
  ASSERT_TRUE(w.use_proxy);
  EXPECT_EQ(w.ignore_hosts, (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "corp",
                                                      "fd00::7", "[fd00::8]:8080", "10.0.0.0/8"}));
  EXPECT_EQ(join_no_proxy(s),
            "localhost,127.0.0.1,::1,[::1],corp,[fd00::7],[fd00::8]:8080,10.0.0.0/8");

  std::vector<std::string> warnings;
  const guint handler = g_log_set_handler(
      "GLib-GIO", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer seen) {
        static_cast<std::vector<std::string>*>(seen)->push_back(message);
      },
      &warnings);
  std::vector<const char*> ignore;
  for (const auto& h : w.ignore_hosts) ignore.push_back(h.c_str());
  ignore.push_back(nullptr);
  GProxyResolver* r =
      g_simple_proxy_resolver_new(w.url.c_str(), const_cast<gchar**>(ignore.data()));
  g_log_remove_handler("GLib-GIO", handler);
  EXPECT_EQ(warnings, std::vector<std::string>{});

  auto via = [&](const char* uri) {
    GError* err = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(r, uri, nullptr, &err);
    std::string first = proxies && proxies[0] ? proxies[0] : (err ? err->message : "");
    g_strfreev(proxies);
    if (err) g_error_free(err);
    return first;
  };
  for (const char* direct :
       {"http://localhost:1919/", "http://127.0.0.1:1919/", "http://[::1]:1919/", "http://[::1]/",
        "https://hub.corp/", "http://[fd00::7]:80/", "http://[fd00::8]:8080/",
        "http://10.1.2.3/"}) {
    EXPECT_EQ(via(direct), "direct://") << direct;
  }
  for (const char* proxied :
       {"https://example.com/", "http://[fd00::8]:9090/", "http://[fd00::9]/"})
    EXPECT_EQ(via(proxied), "http://proxy.corp:3128") << proxied;
  g_object_unref(r);
}

}  // namespace
}  // namespace qb::net
