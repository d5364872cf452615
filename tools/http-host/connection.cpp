#include "connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "options.hpp"

namespace qb::httphost {
namespace {

thread_local Connection* t_conn = nullptr;
// The acceptance order of the connection the calling server thread is about to serve.
thread_local std::uint64_t t_accepted = 0;

int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : -1;
  }
}

int remaining_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The library's stream, with a whole-head deadline in place of a per-read one: a socket that
// sends a byte every few seconds no longer holds a thread for ever. The library reads a head a
// byte at a time, so reads come from one receive of whatever has arrived; what follows the
// head stays here for the body and for a pipelined next request.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, int read_ms, int write_ms)
      : c_(c), read_ms_(read_ms), write_ms_(write_ms) {}
  bool buffered() const { return begin_ < end_; }
  bool is_readable() const override {
    return buffered() || wait_for(c_.fd, POLLIN, read_timeout()) > 0;
  }
  bool is_writable() const override {
    return !peer_gone(c_.fd) && wait_for(c_.fd, POLLOUT, write_ms_) > 0;
  }
  // A request's head starts: its bytes are counted from here.
  void new_head() { head_bytes_ = 0; }
  ssize_t read(char* ptr, size_t size) override {
    // The library bounds a line but not the number of lines: a head past the bound ends the
    // connection instead of growing in memory.
    if (c_.head_armed && head_bytes_ >= kMaxHead) return -1;
    if (buffered()) return take(ptr, size);
    int t = read_timeout();
    if (t == 0 || wait_for(c_.fd, POLLIN, t) <= 0) return -1;
    // A read as large as the buffer (a body's) goes straight to the caller.
    if (size >= buf_.size() && !c_.head_armed) return receive(ptr, size);
    const ssize_t n = receive(buf_.data(), buf_.size());
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return take(ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (wait_for(c_.fd, POLLOUT, write_ms_) <= 0) return -1;
    for (;;) {
      ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  int read_timeout() const {
    return c_.head_armed ? std::min(read_ms_, remaining_ms(c_.head_deadline)) : read_ms_;
  }
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) return;
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    ip = buf;
    port = ntohs(in->sin_port);
  }

  ssize_t receive(char* ptr, std::size_t size) const {
    for (;;) {
      ssize_t n = ::recv(c_.fd, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t take(char* ptr, std::size_t size) {
    std::size_t n = std::min(size, end_ - begin_);
    if (c_.head_armed) {
      n = std::min(n, kMaxHead - head_bytes_);
      head_bytes_ += n;
    }
    std::memcpy(ptr, buf_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  Connection& c_;
  int read_ms_;
  int write_ms_;
  static constexpr std::size_t kMaxHead = 64 * 1024;
  std::array<char, 4096> buf_{};
  std::size_t head_bytes_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One thread per connection, up to a cap; past it connections wait for a free thread. A
// fixed small pool was stopped by as many long-lived event streams or slow sockets.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(int cap) : s_(std::make_shared<State>()) { s_->cap = cap; }
  // Called by the listener in the order it accepts connections.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(s_->mu);
    fn = [seq = ++s_->accepted, fn = std::move(fn)] {
      t_accepted = seq;
      fn();
    };
    if (s_->running >= s_->cap) {
      s_->waiting.push_back(std::move(fn));
      return;
    }
    ++s_->running;
    // The thread shares the state, so it may still be unlocking when the queue is gone.
    std::thread([s = s_, fn = std::move(fn)]() mutable { work(*s, std::move(fn)); }).detach();
  }
  void shutdown() override {
    std::unique_lock lk(s_->mu);
    s_->idle.wait(lk, [&] { return s_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    std::deque<std::function<void()>> waiting;
    int running = 0;
    int cap = 1;
    std::uint64_t accepted = 0;
  };
  static void work(State& s, std::function<void()> fn) {
    for (;;) {
      fn();
      std::lock_guard lk(s.mu);
      if (s.waiting.empty()) {
        --s.running;
        s.idle.notify_all();
        return;
      }
      fn = std::move(s.waiting.front());
      s.waiting.pop_front();
    }
  }

  std::shared_ptr<State> s_;
};

// A refused request's body is left unread; closing on it would reset the connection and
// could drop the answer before the client reads it. So the answer is ended with a FIN and
// what still arrives is read away, briefly and up to a bound.
void linger(int sock) {
  ::shutdown(sock, SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  std::size_t left = 4u << 20;
  char buf[16384];
  while (left > 0 && wait_for(sock, POLLIN, remaining_ms(until)) > 0) {
    const ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    left -= std::min(left, static_cast<std::size_t>(n));
  }
}

}  // namespace

Connection* current_connection() {
  return t_conn;
}

bool peer_gone(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool takes_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

void set_plain_content(httplib::Response& res, std::string body, const std::string& mime) {
  set_plain_content(res, std::make_shared<const std::string>(std::move(body)), mime);
}

void set_plain_content(httplib::Response& res, std::shared_ptr<const std::string> kept,
                       const std::string& mime) {
  if (!kept || kept->empty()) {
    res.set_content("", mime.c_str());
    return;
  }
  // A body of known length through a provider is sent as it is, never compressed.
  res.set_content_provider(
      kept->size(), mime, [kept](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= kept->size()) return false;
        return sink.write(kept->data() + offset, std::min(length, kept->size() - offset));
      });
}

httplib::Server::HandlerResponse refuse(httplib::Response& res, int status,
                                        const std::string& why) {
  res.status = status;
  res.set_header("Connection", "close");
  set_plain_content(res, why, "text/plain");
  if (t_conn) t_conn->close_after = true;
  return httplib::Server::HandlerResponse::Handled;
}

void PendingConnections::enter(Connection& c) {
  std::lock_guard lk(mu_);
  auto at = list_.end();
  while (at != list_.begin() && (*std::prev(at))->accepted > c.accepted) --at;
  c.pending_at = list_.insert(at, &c);
  c.pending = true;
  while (list_.size() > cap_) {
    Connection* oldest = list_.front();
    list_.pop_front();
    oldest->pending = false;
    // Its own thread sees the socket end and closes it; it is still open here, since a
    // thread leaves the list before it closes its socket.
    ::shutdown(oldest->fd, SHUT_RDWR);
  }
}

void PendingConnections::leave(Connection& c) {
  std::lock_guard lk(mu_);
  if (!c.pending) return;
  list_.erase(c.pending_at);
  c.pending = false;
}

HostServer::HostServer(const Timings& t, const std::atomic<bool>& stopping, int max_unauthenticated,
                       std::size_t max_body)
    : head_(t.host_request_head),
      idle_(t.host_idle),
      stopping_(stopping),
      pending_(static_cast<std::size_t>(std::max(1, max_unauthenticated))) {
  new_task_queue = [] { return new ConnectionThreads(kMaxConnectionThreads); };
  set_tcp_nodelay(true);
  set_keep_alive_max_count(1000);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(t.host_idle).count());
  set_payload_max_length(max_body);
}

bool HostServer::widen_backlog() {
  return ::listen(svr_sock_, SOMAXCONN) == 0;
}

bool HostServer::process_and_close_socket(socket_t sock) {
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection conn;
  conn.fd = sock;
  conn.accepted = t_accepted;
  t_conn = &conn;
  pending_.enter(conn);
  ConnectionStream strm(conn, static_cast<int>(head_.count()),
                        static_cast<int>(write_timeout_sec_ * 1000));
  for (int left = 1000; left > 0; --left) {
    // Silent connections are closed after the idle time; a stop ends the wait.
    // A pipelined request already read is served at once.
    auto idle_until = Clock::now() + idle_;
    int ready = strm.buffered() && !stopping_ ? 1 : 0;
    while (ready == 0 && !stopping_ && svr_sock_ != INVALID_SOCKET) {
      int slice = std::min(100, remaining_ms(idle_until));
      if (slice == 0) break;
      ready = wait_for(sock, POLLIN, slice);
    }
    if (ready <= 0 || (!strm.buffered() && peer_gone(sock))) break;
    conn.head_armed = true;
    strm.new_head();
    conn.head_deadline = Clock::now() + head_;
    conn.close_after = false;
    conn.may_have_body = false;
    bool closed = false;
    bool ok = process_request(strm, left == 1, closed, [](httplib::Request&) {});
    // A head the library refused before our handlers saw it (too long, malformed): where the
    // next request would start is unknown, so the connection ends with the refusal.
    if (!ok || closed || conn.close_after || conn.head_armed) break;
  }
  t_conn = nullptr;
  pending_.leave(conn);
  if (conn.close_after && conn.may_have_body) linger(sock);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace qb::httphost
