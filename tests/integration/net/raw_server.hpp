#pragma once
// A scripted TCP server on loopback for tests that need control over the socket: answers
// that never come, streams that stall, a listener that goes away, a proxy's CONNECT answer.
// Each connection runs the handler on its own thread with the request head read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"

namespace qb::testing {

class RawServer {
 public:
  // fd: the connection (closed after the handler); head: up to and including the blank line.
  using Handler = std::function<void(RawServer&, int fd, const std::string& head)>;

  // With read_head false the handler gets the connection before any byte (TLS).
  RawServer(const std::string& host, Handler h, bool read_head = true)
      : host_(host), handler_(std::move(h)), read_head_(read_head) {
    auto l = listen_loopback(host);
    fd_ = l.fd;
    port_ = l.port;
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    cv_.notify_all();
    stop_listening();
    accept_thread_.join();
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }

  // Later connections are refused.
  void stop_listening() {
    std::lock_guard lk(listen_mu_);
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
  }
  // Blocks a handler until the server goes away (a peer that never answers).
  void hold() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return stop_; });
  }
  // Blocks until the server goes away or d passed.
  void hold_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [this] { return stop_; });
  }
  static void send_all(int fd, const std::string& s) { testing::send_all(fd, s); }

 private:
  void accept_loop() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;  // shut down
      }
      std::lock_guard lk(mu_);
      if (stop_) {
        ::close(c);
        break;
      }
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
    std::lock_guard lk(listen_mu_);
    ::close(fd_);
    fd_ = -1;
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (read_head_ && head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (!read_head_ || head.find("\r\n\r\n") != std::string::npos) {
      ++requests_;
      handler_(*this, c, head);
    }
    std::lock_guard lk(mu_);
    std::erase(open_, c);
    ::close(c);
  }

  std::string host_;
  Handler handler_;
  bool read_head_ = true;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex listen_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread accept_thread_;
};

}  // namespace qb::testing
