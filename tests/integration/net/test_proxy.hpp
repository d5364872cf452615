/*
 * Each connection runs serve on a thread of its server_: it reads the head, records the request,
 * checks the credentials, then connects to the origin named in the request line and copies its
 * answer back until the origin closes. Recording comes before the credential check, so requests()
 * also lists those answered with 407 or 502. The list is shared between the connection threads and
 * the test, and mu_ guards it. serve owns the client's descriptor and closes it on each way out.
 */
#pragma once
// A forwarding HTTP proxy on loopback for tests: absolute-form requests are passed to the
// origin (one request per connection) and recorded; it can demand Basic credentials.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"

namespace qb::testing {

struct ProxiedRequest {
  std::string request_line;                        // "GET http://host:port/path HTTP/1.1"
  // Empty optional when the header is absent, which differs from a header with an empty value.
  std::optional<std::string> proxy_authorization;  // the header's value
  std::string user_agent;
};

class TestProxy {
 public:
  // With required set, a request without exactly that Proxy-Authorization value gets 407.
  explicit TestProxy(std::optional<std::string> required = std::nullopt)
      : required_(std::move(required)) {}
  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Returns a copy made under the lock, so a test can look through it while connections still
  // append.
  std::vector<ProxiedRequest> requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Pass name in lower case: only the header's own name is lowered before the comparison. The
  // search starts after the first line break, so the request line is never taken for a header, and
  // the first match wins.
  static std::optional<std::string> header(const std::string& head, const std::string& name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      std::size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end - pos);
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon);
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k != name) continue;
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    return std::nullopt;
  }

  void serve(int c) {
    std::string head;
    char buf[4096];
    if (read_head(c, head) == std::string::npos) {
      ::close(c);
      return;
    }
    // Reading the head may also have taken in body bytes. They are set aside before the resize
    // drops them; the resize keeps one line break, so each header line still ends in one.
    const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.find("\r\n\r\n") + 2);
    ProxiedRequest rec;
    rec.request_line = head.substr(0, head.find("\r\n"));
    rec.proxy_authorization = header(head, "proxy-authorization");
    rec.user_agent = header(head, "user-agent").value_or("");
    {
      std::lock_guard lk(mu_);
      seen_.push_back(rec);
    }
    // A missing header is an empty optional and so differs from a set required_: it gets 407 just
    // like a wrong value.
    if (required_ && rec.proxy_authorization != required_) {
      send_all(c,
               "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
               "realm=\"t\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(c);
      return;
    }
    // "METHOD http://host:port/path HTTP/1.1" -> connect to host:port, send "METHOD /path".
    auto sp1 = rec.request_line.find(' ');
    auto sp2 = rec.request_line.rfind(' ');
    std::string method = rec.request_line.substr(0, sp1);
    std::string target = rec.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string hostport = target.substr(7, target.find('/', 7) - 7);
    std::string path = target.substr(7 + hostport.size());
    // The target needs a numeric IPv4 host and an explicit port, as no name is looked up and no
    // default port is filled in.
    std::string host = hostport.substr(0, hostport.find(':'));
    int port = std::stoi(hostport.substr(hostport.find(':') + 1));
    int o = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(o, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      send_all(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(o);
      ::close(c);
      return;
    }
    std::string out = method + " " + path + " HTTP/1.1\r\n";
    std::size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      std::string lower = line;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Proxy headers end here and are not shown to the origin; the client's Connection header
      // gives way to the one added below.
      if (lower.starts_with("proxy-") || lower.starts_with("connection:")) continue;
      out += line + "\r\n";
    }
    // Asking the origin to close is what ends the copy loop below, which does not look at lengths.
    out += "Connection: close\r\n\r\n" + rest;
    send_all(o, out);
    while (true) {
      ssize_t n = ::recv(o, buf, sizeof buf, 0);
      if (n <= 0) break;
      send_all(c, std::string(buf, static_cast<std::size_t>(n)));
    }
    ::close(o);
    ::close(c);
  }

  // Not changed after construction, so serve reads it without the lock.
  std::optional<std::string> required_;
  mutable std::mutex mu_;
  std::vector<ProxiedRequest> seen_;
  ThreadedServer server_{[this](int c) { serve(c); }};  // last: stopped first
};

}  // namespace qb::testing
