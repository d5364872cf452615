#pragma once
// A loopback HTTP proxy that answers every request itself with one JSON body and records the
// request lines: shows which requests went through a client's proxy, and to where.
#include <mutex>
#include <string>
#include <vector>

#include "config/settings_keys.hpp"
#include "loopback_server.hpp"
#include "net/network.hpp"

namespace qb::testing {

class AnsweringProxy {
 public:
  explicit AnsweringProxy(std::string body) : body_(std::move(body)) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> request_lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void serve(int fd) {
    std::string head;
    if (read_head(fd, head) != std::string::npos) {
      {
        std::lock_guard lk(mu_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
    }
    ::close(fd);
  }

  std::string body_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  ThreadedServer server_{[this](int fd) { serve(fd); }};  // last: stopped first
};

// Proxy sources over stored settings the test changes; no start-up variables, no system
// proxy.
struct StoredProxy {
  std::mutex mu;
  config::StoredProxySettings stored{"off", {}, {}, {}};
  void set(config::StoredProxySettings s) {
    std::lock_guard lk(mu);
    stored = std::move(s);
  }
  net::ProxySources sources() {
    return net::ProxySources{[this] {
                               std::lock_guard lk(mu);
                               return stored;
                             },
                             [](std::string_view) { return std::optional<std::string>(); },
                             [] { return std::optional<net::SystemProxyValues>(); }};
  }
};

}  // namespace qb::testing
