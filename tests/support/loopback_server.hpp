#pragma once
// What every loopback test server shares: the listening socket on a port the system picks,
// the request head read off a connection, whole sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qb::testing {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

// Listens on host (an IPv4 address) at a free port; SO_REUSEADDR, close-on-exec.
inline LoopbackListener listen_loopback(const std::string& host = "127.0.0.1") {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l.fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

// A port nothing listens on (bound, then released).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends all of s, or stops at the first failure (the peer went away).
inline void send_all(int fd, std::string_view s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads into buf until it holds the blank line that ends a request head; where that line
// starts, or npos when the peer closed (or the read failed) first.
inline std::size_t read_head(int fd, std::string& buf) {
  char tmp[4096];
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return std::string::npos;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return end;
}

// Listens on loopback and serves each connection on a thread of its own; serve owns the
// connection's descriptor. Destroying it stops the listener and joins every thread, so a
// server that holds one as its last member never serves into a half-destroyed object.
class ThreadedServer {
 public:
  using Serve = std::function<void(int fd)>;

  explicit ThreadedServer(Serve serve, const std::string& host = "127.0.0.1")
      : serve_(std::move(serve)) {
    auto l = listen_loopback(host);
    fd_ = l.fd;
    port_ = l.port;
    accept_ = std::jthread([this] { accept_loop(); });
  }
  ~ThreadedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_ = {};
    std::vector<std::jthread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    conns.clear();  // joins
  }
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { serve_(c); });
    }
  }

  Serve serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

}  // namespace qb::testing
