// The diagnostics against real peers on loopback: answers, silences, refusals, a proxy that
// wants credentials or fails the tunnel, and a server whose certificate nobody trusts.
// Proxied targets listen on 127.0.0.2: 127.0.0.1 is never sent through a proxy.
#include "net/diagnostics.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "common/timings.hpp"
#include "net/discovery.hpp"
#include "raw_server.hpp"

namespace qb::net {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;

RawServer::Handler answer(int status, std::chrono::milliseconds delay = 0ms) {
  return [status, delay](RawServer& srv, int fd, const std::string&) {
    if (delay.count() > 0) srv.hold_for(delay);
    RawServer::send_all(fd, "HTTP/1.1 " + std::to_string(status) +
                                " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
}

RawServer::Handler never_answer() {
  return [](RawServer& srv, int, const std::string&) { srv.hold(); };
}

// The first request is answered, then the listener goes away.
RawServer::Handler answer_once() {
  return [](RawServer& srv, int fd, const std::string&) {
    srv.stop_listening();
    RawServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
}

// A proxy that answers CONNECT, and absolute-form requests, with one status.
RawServer::Handler proxy_answering(int status, std::string challenge = "Proxy-Authenticate") {
  return [status, challenge](RawServer&, int fd, const std::string&) {
    std::string extra = status == 407 || status == 401 ? challenge + ": Basic realm=\"t\"\r\n" : "";
    RawServer::send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra +
                                "Content-Length: 0\r\nConnection: close\r\n\r\n");
  };
}

// A port nothing listens on.
int dead_port() {
  RawServer s("127.0.0.1", answer(200));
  return s.port();
}

// TLS with a certificate made here and trusted by no one.
class UntrustedTls {
 public:
  UntrustedTls() {
    key_ = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key_);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_sign(x, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    X509_free(x);
    server_ = std::make_unique<RawServer>(
        "127.0.0.1",
        [this](RawServer&, int fd, const std::string&) {
          SSL* s = SSL_new(ctx_);
          SSL_set_fd(s, fd);
          if (SSL_accept(s) == 1) SSL_shutdown(s);
          SSL_free(s);
          ERR_clear_error();
        },
        false);
  }
  ~UntrustedTls() {
    server_.reset();
    SSL_CTX_free(ctx_);
    EVP_PKEY_free(key_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()) + "/"; }

 private:
  EVP_PKEY* key_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<RawServer> server_;
};

class Diagnostics : public ::testing::Test {
 protected:
  void use_proxy(const std::string& url) {
    std::lock_guard lk(mu_);
    stored_ = {"custom", url, {}, {}};
  }
  ProxySettings settings() { return net_.proxy_settings(); }

  std::mutex mu_;
  config::StoredProxySettings stored_{"off", {}, {}, {}};
  Network net_{ProxySources{[this] {
                              std::lock_guard lk(mu_);
                              return stored_;
                            },
                            [](std::string_view) { return std::optional<std::string>(); },
                            [] { return std::optional<SystemProxyValues>(); }}};
  // Long enough for a TLS handshake on a loaded machine; silences are tried with a short one.
  ScopedTimings timings_{probe_timeout(5s)};

 public:
  static Timings probe_timeout(std::chrono::milliseconds d) {
    Timings t;
    t.probe_timeout = d;
    return t;
  }
};

TEST_F(Diagnostics, DirectOutcomes) {
  RawServer not_found("127.0.0.1", answer(404));
  RawServer unavailable("127.0.0.1", answer(503));
  RawServer silent("127.0.0.1", never_answer());
  UntrustedTls tls;
  struct Case {
    std::string url;
    bool ok;
    std::uint16_t status;
    std::string reason;
  };
  const Case cases[] = {
      {not_found.url("/x"), true, 404, "ok"},
      {unavailable.url(), false, 503, "http"},
      {"http://127.0.0.1:" + std::to_string(dead_port()) + "/", false, 0, "refused"},
      {tls.url(), false, 0, "cert"},
  };
  for (const auto& c : cases) {
    const auto r = probe_target("models", c.url, settings(), default_probe_hooks(net_));
    EXPECT_EQ(r.host, "127.0.0.1") << c.url;
    EXPECT_EQ(r.ok, c.ok) << c.url;
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.reason, c.reason) << c.url;
  }
  ScopedTimings short_wait(probe_timeout(400ms));
  const auto r = probe_target("models", silent.url(), settings(), default_probe_hooks(net_));
  EXPECT_EQ(r.reason, "timeout");
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.ms, 350u);  // about the request's time-out (the library rounds it)
}

TEST_F(Diagnostics, ThroughAProxy) {
  RawServer target("127.0.0.2", answer(200));
  RawServer wants_auth("127.0.0.1", proxy_answering(407));
  RawServer bad_gateway("127.0.0.1", proxy_answering(502));
  RawServer silent_proxy("127.0.0.1", never_answer());
  // Some proxies refuse credentials with 401: on CONNECT only a proxy can answer; on a plain
  // request its challenge tells it from the server's.
  RawServer refuses_401("127.0.0.1", proxy_answering(401));
  RawServer origin_401("127.0.0.1", proxy_answering(401, "WWW-Authenticate"));
  const std::string https_target = "https://127.0.0.2:" + std::to_string(target.port()) + "/";
  struct Case {
    const char* what;
    std::string proxy;
    std::string url;
    std::uint16_t status;
    std::string reason;
  };
  const Case cases[] = {
      {"CONNECT refused with 407", wants_auth.url(), https_target, 0, "proxyAuth"},
      {"plain request refused with 407", wants_auth.url(), target.url(), 407, "proxyAuth"},
      {"CONNECT refused with 401", refuses_401.url(), https_target, 0, "proxyAuth"},
      {"CONNECT answered 401 without a proxy challenge", origin_401.url(), https_target, 0,
       "proxyAuth"},
      {"plain request refused with 401 and a proxy challenge", refuses_401.url(), target.url(), 401,
       "proxyAuth"},
      {"CONNECT failed", bad_gateway.url(), https_target, 0, "proxy"},
      {"no proxy listening", "http://127.0.0.1:" + std::to_string(dead_port()), https_target, 0,
       "proxy"},
      // A tunnel that never opens is still the connecting phase: the proxy's failure.
      {"silent proxy, tunnel", silent_proxy.url(), https_target, 0, "proxy"},
      // A plain request the proxy took and never answered: the request's own time-out.
      {"silent proxy, plain request", silent_proxy.url(), target.url(), 0, "timeout"},
  };
  ScopedTimings short_wait(probe_timeout(400ms));
  for (const auto& c : cases) {
    use_proxy(c.proxy);
    const auto r = probe_target("engine", c.url, settings(), default_probe_hooks(net_));
    EXPECT_EQ(r.host, "127.0.0.2") << c.what;
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
  }
  EXPECT_EQ(target.requests(), 0);
  // A plain request's 401 that asks for the server's credentials is the server's answer.
  use_proxy(origin_401.url());
  const auto r = probe_target("engine", target.url(), settings(), default_probe_hooks(net_));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.reason, "ok");
}

TEST_F(Diagnostics, ProxyTestRowsThroughAProxyThatWantsCredentials) {
  RawServer wants_auth("127.0.0.1", proxy_answering(407));
  RawServer hub("127.0.0.1", answer(200));
  RawServer update("127.0.0.2", answer(404));
  use_proxy(wants_auth.url());
  const auto rows = proxy_test(net_, {"https://127.0.0.2:9/engine-linux_x86_64.json", hub.url(),
                                      update.url("/stable.json")});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, "engine");
  EXPECT_EQ(rows[0].reason, "proxyAuth");
  EXPECT_EQ(rows[1].kind, "models");  // loopback goes direct
  EXPECT_TRUE(rows[1].ok);
  EXPECT_EQ(rows[1].status, 200);
  EXPECT_EQ(rows[2].kind, "update");
  EXPECT_EQ(rows[2].reason, "proxyAuth");
  EXPECT_EQ(rows[2].status, 407);
  EXPECT_EQ(update.requests(), 0);
}

TEST_F(Diagnostics, ReachabilityLatencies) {
  RawServer steady("127.0.0.1", answer(404, 100ms));
  RawServer once("127.0.0.1", answer_once());
  const auto got =
      probe_reachability(
          net_, {steady.url(), "http://127.0.0.1:" + std::to_string(dead_port()) + "/", once.url()},
          3000)
          .value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GE(got[0], 100);
  EXPECT_LT(got[0], 1500);
  EXPECT_EQ(steady.requests(), 3);
  EXPECT_EQ(got[1], -1);
  EXPECT_EQ(got[2], -1);  // one answer in three attempts
  EXPECT_EQ(once.requests(), 1);
}

TEST_F(Diagnostics, AFullListIsAnsweredWithinTheBudget) {
  RawServer fast("127.0.0.1", answer(200)), slower("127.0.0.1", answer(404, 30ms));
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < kMaxProbeUrls; ++i) urls.push_back((i % 2 ? slower : fast).url());
  const auto t0 = std::chrono::steady_clock::now();
  const auto got = probe_reachability(net_, urls, 3000);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), urls.size());
  for (std::size_t i = 0; i < got->size(); ++i) EXPECT_GE((*got)[i], 0) << urls[i];
  // The budget and the time to start and join the threads, on a loaded machine.
  EXPECT_LT(took, 3000ms + 2000ms);

  const auto refused = probe_reachability(net_, std::vector<std::string>(6000, fast.url()), 3000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many URLs to probe at once: 6000 (at most 64)");
}

}  // namespace
}  // namespace qb::net
