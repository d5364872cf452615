#include "http_face.hpp"

#include <arpa/inet.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "common/timings.hpp"
#include "desktop/assets.hpp"
#include "desktop/bridge.hpp"

namespace qb::httphost {
namespace {

using desktop::AppHandle;
using desktop::Status;

constexpr const char* kServeScript = "/__qb_serve.js";
// The page names its call here so that the call's channel messages, which travel on the
// event stream as "qb-channel" events, can be told apart.
constexpr const char* kCallHeader = "X-Quillberg-Call";
constexpr std::string_view kChannelEvent = "qb-channel";

// A rejected call's status: the caller's fault, a refusal and a missing thing each have their
// own, so a client (or a probe) can tell them from a fault of ours.
int status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::InvalidArgs:
      return 400;
    case ErrorKind::Forbidden:
      return 403;
    default:
      return 500;
  }
}

// A tray without a display: it keeps the menu so set_tray_labels works the same.
class HeadlessTray : public desktop::TrayPort {
 public:
  explicit HeadlessTray(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  Status set_menu(const std::vector<desktop::MenuItem>& items) override {
    items_ = items;
    return {};
  }

 private:
  std::string id_;
  std::vector<desktop::MenuItem> items_;
};

// A window without a display: the window operations answer as on the desktop.
class HeadlessWindow : public desktop::WindowPort {
 public:
  std::string label() const override { return "main"; }
  Status show() override { return {}; }
  Status hide() override { return {}; }
  Status unminimize() override { return {}; }
  Status set_focus() override { return {}; }
  Status minimize() override { return {}; }
  Status toggle_maximize() override {
    maximized_ = !maximized_;
    return {};
  }
  bool is_maximized() const override { return maximized_; }
  Status start_dragging() override { return {}; }
  Status request_close() override { return {}; }
  Status set_zoom(double factor) override {
    if (!(factor > 0)) return std::unexpected("invalid zoom factor");
    return {};
  }

 private:
  std::atomic<bool> maximized_{false};
};

class NamedPlugin : public desktop::Plugin {
 public:
  explicit NamedPlugin(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }

 private:
  std::string n_;
};

struct EventStream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
};

using Clock = std::chrono::steady_clock;

// The connection a server thread is serving: the request handlers run on that thread, so
// they reach it without the library's help.
struct Connection {
  int fd = -1;
  bool head_armed = true;  // the request's head is still arriving
  Clock::time_point head_deadline;
  bool close_after = false;    // a refused request: its body is never read, so no keep-alive
  bool may_have_body = false;  // the refused request announced or may carry a body
  bool pending = false;        // in the list of connections that have not shown the token
  std::list<Connection*>::iterator pending_at;
};
thread_local Connection* t_conn = nullptr;

// Connections that have not yet sent a request with the token, oldest first. Past the cap the
// oldest is shut down, so sockets that never get to the token cannot take all the threads.
class PendingConnections {
 public:
  explicit PendingConnections(std::size_t cap) : cap_(cap) {}
  void enter(Connection& c) {
    std::lock_guard lk(mu_);
    c.pending_at = list_.insert(list_.end(), &c);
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
  void leave(Connection& c) {
    std::lock_guard lk(mu_);
    if (!c.pending) return;
    list_.erase(c.pending_at);
    c.pending = false;
  }

 private:
  std::mutex mu_;
  std::list<Connection*> list_;
  std::size_t cap_;
};

int wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0 ? 1 : -1;
  }
}

// True once the peer has closed or reset its end.
bool peer_gone(int fd) {
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

int remaining_ms(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The library's stream, with a whole-head deadline in place of a per-read one: a socket that
// sends a byte every few seconds no longer holds a thread for ever.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& c, int read_ms, int write_ms)
      : c_(c), read_ms_(read_ms), write_ms_(write_ms) {}
  bool is_readable() const override { return wait_for(c_.fd, POLLIN, read_timeout()) > 0; }
  bool is_writable() const override {
    return !peer_gone(c_.fd) && wait_for(c_.fd, POLLOUT, write_ms_) > 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    int t = read_timeout();
    if (t == 0 || wait_for(c_.fd, POLLIN, t) <= 0) return -1;
    for (;;) {
      ssize_t n = ::recv(c_.fd, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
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

  Connection& c_;
  int read_ms_;
  int write_ms_;
};

// One thread per connection, up to a cap; past it connections wait for a free thread. A
// fixed small pool was stopped by as many long-lived event streams or slow sockets.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(int cap) : s_(std::make_shared<State>()) { s_->cap = cap; }
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(s_->mu);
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

// The library's server with this host's connection handling: no Nagle delay, a real listen
// backlog, the head deadline above, and a stop that reaches idle keep-alive connections.
class HostServer : public httplib::Server {
 public:
  HostServer(const Timings& t, const std::atomic<bool>& stopping, int max_unauthenticated)
      : head_(t.host_request_head),
        idle_(t.host_idle),
        stopping_(stopping),
        pending_(static_cast<std::size_t>(std::max(1, max_unauthenticated))) {}
  bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
  // The connection's request carried the token.
  void authenticated(Connection& c) { pending_.leave(c); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Connection conn;
    conn.fd = sock;
    t_conn = &conn;
    pending_.enter(conn);
    ConnectionStream strm(conn, static_cast<int>(head_.count()),
                          static_cast<int>(write_timeout_sec_ * 1000));
    for (int left = 1000; left > 0; --left) {
      // Silent connections are closed after the idle time; a stop ends the wait.
      auto idle_until = Clock::now() + idle_;
      int ready = 0;
      while (ready == 0 && !stopping_ && svr_sock_ != INVALID_SOCKET) {
        int slice = std::min(100, remaining_ms(idle_until));
        if (slice == 0) break;
        ready = wait_for(sock, POLLIN, slice);
      }
      if (ready <= 0 || peer_gone(sock)) break;
      conn.head_armed = true;
      conn.head_deadline = Clock::now() + head_;
      conn.close_after = false;
      conn.may_have_body = false;
      bool closed = false;
      bool ok = process_request(strm, left == 1, closed, [](httplib::Request&) {});
      if (!ok || closed || conn.close_after) break;
    }
    t_conn = nullptr;
    pending_.leave(conn);
    if (conn.close_after && conn.may_have_body) linger(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  // A refused request's body is left unread; closing on it would reset the connection and
  // could drop the answer before the client reads it. So the answer is ended with a FIN and
  // what still arrives is read away, briefly and up to a bound.
  static void linger(int sock) {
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

  const Millis head_;
  const Millis idle_;
  const std::atomic<bool>& stopping_;
  PendingConnections pending_;
};

// A refused request: said plainly, and the connection closed after it.
httplib::Server::HandlerResponse refuse(httplib::Response& res, int status,
                                        const std::string& why) {
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(why, "text/plain");
  if (t_conn) t_conn->close_after = true;
  return httplib::Server::HandlerResponse::Handled;
}

constexpr const char* kCommandPattern = R"(/api/cmd/([A-Za-z0-9_:|\-]+))";
const std::regex kCommandPath(kCommandPattern);

// The methods the library reads a body for.
bool takes_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

// The types the library would compress.
bool compressible(std::string_view mime) {
  return (mime.starts_with("text/") && !mime.starts_with("text/event-stream")) ||
         mime.find("javascript") != std::string_view::npos ||
         mime.find("json") != std::string_view::npos || mime.find("xml") != std::string_view::npos;
}

bool valid_token(std::string_view t) {
  if (t.empty() || t.size() > 512) return false;
  for (char c : t) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

class HttpFace : public HttpFaceHandle, public desktop::Host {
 public:
  explicit HttpFace(Options o) : opts_(std::move(o)) {}

  std::unique_ptr<desktop::Plugin> single_instance_plugin(
      std::function<void(const AppHandle&, const desktop::Forwarded&)>) override {
    // Any number of hosts may run beside the desktop program.
    return std::make_unique<NamedPlugin>("single-instance");
  }
  std::unique_ptr<desktop::Plugin> dialog_plugin() override {
    return std::make_unique<NamedPlugin>("dialog");
  }
  // An entry would start this host bare, without its port and token, under the desktop
  // program's name.
  bool launches_at_login() const override { return false; }

  int run(desktop::AppSpec spec) override;
  void stop() override {
    stopping_ = true;
    close_streams();
    if (server_) server_->stop();
  }
  // Wakes every event stream so the server's threads can end.
  void close_streams() {
    std::lock_guard lk(streams_mu_);
    for (auto& s : streams_) {
      std::lock_guard sl(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }

  void post_main(std::function<void()> fn) override {
    {
      std::lock_guard lk(main_mu_);
      main_q_.push_back(std::move(fn));
    }
    main_cv_.notify_one();
  }
  void deliver_event(std::string_view name, const Json& payload) override {
    std::string frame = "event: " + std::string(name) + "\ndata: " + dump_json(payload) + "\n\n";
    std::lock_guard lk(streams_mu_);
    for (auto& s : streams_) {
      std::lock_guard sl(s->mu);
      s->frames.push_back(frame);
      s->cv.notify_one();
    }
  }
  desktop::WindowPort* window(std::string_view label) override {
    return label == "main" ? &window_ : nullptr;
  }
  desktop::TrayPort* tray(std::string_view id) override {
    std::lock_guard lk(tray_mu_);
    auto it = trays_.find(std::string(id));
    return it == trays_.end() ? nullptr : it->second.get();
  }
  std::expected<desktop::TrayPort*, std::string> create_tray(desktop::TrayDef def) override {
    auto t = std::make_unique<HeadlessTray>(def.id);
    (void)t->set_menu(def.menu);
    std::lock_guard lk(tray_mu_);
    auto* out = t.get();
    trays_[def.id] = std::move(t);
    return out;
  }
  void exit(int code) override {
    desktop::cleanup_plugins(spec_);
    std::fflush(nullptr);
    ::_exit(code);
  }
  // No restart without a window: the host just ends.
  [[noreturn]] void restart() override {
    exit(0);
    ::_exit(0);
  }

 private:
  bool authorised(const httplib::Request& req) const;
  bool same_origin(const httplib::Request& req) const;
  void serve_page(const httplib::Request& req, httplib::Response& res);
  void load_dist();
  std::shared_ptr<const std::string> dist_file(const std::string& path);
  std::shared_ptr<const std::string> packed(const std::string& path, const std::string& body);

  Options opts_;
  desktop::AppSpec spec_;
  std::atomic<bool> stopping_{false};
  HostServer* server_ = nullptr;
  int bound_port_ = 0;
  // The page's files, listed at start; each is read on its first request and kept.
  std::map<std::string, std::filesystem::path> dist_files_;
  std::mutex dist_mu_;
  std::map<std::string, std::shared_ptr<const std::string>> dist_bodies_;
  std::mutex packed_mu_;
  std::map<std::string, std::shared_ptr<const std::string>> packed_;

  std::mutex main_mu_;
  std::condition_variable_any main_cv_;
  std::deque<std::function<void()>> main_q_;

  std::mutex streams_mu_;
  std::list<std::shared_ptr<EventStream>> streams_;

  std::mutex tray_mu_;
  std::map<std::string, std::unique_ptr<HeadlessTray>> trays_;
  HeadlessWindow window_;
  std::atomic<std::uint64_t> next_call_{1};
};

// The header alone: a cookie would reach every other server on the loopback address, and a
// token in the address would stay in the history.
bool HttpFace::authorised(const httplib::Request& req) const {
  return !opts_.token.empty() &&
         desktop::same_secret(req.get_header_value(std::string(desktop::kTokenHeader)),
                              opts_.token);
}

// Refuses requests a foreign web page could make the browser send (DNS rebinding, CSRF).
bool HttpFace::same_origin(const httplib::Request& req) const {
  const std::string port = std::to_string(bound_port_);
  const std::string host = req.get_header_value("Host");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return false;
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) return false;
  }
  return true;
}

void HttpFace::load_dist() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(*opts_.dist, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Lexically: fs::relative resolves every component of every path through the file system.
    dist_files_["/" + it->path().lexically_relative(*opts_.dist).generic_string()] = it->path();
  }
}

std::shared_ptr<const std::string> HttpFace::dist_file(const std::string& path) {
  auto listed = dist_files_.find(path);
  if (listed == dist_files_.end()) return nullptr;
  std::lock_guard lk(dist_mu_);
  if (auto it = dist_bodies_.find(path); it != dist_bodies_.end()) return it->second;
  std::ifstream in(listed->second, std::ios::binary);
  std::string body;
  if (in) {
    in.seekg(0, std::ios::end);
    body.resize(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())));
    in.seekg(0);
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
  }
  if (!in) return nullptr;
  return dist_bodies_[path] = std::make_shared<const std::string>(std::move(body));
}

void HttpFace::serve_page(const httplib::Request& req, httplib::Response& res) {
  std::string path = req.path == "/" ? "/index.html" : req.path;
  if (path == kServeScript) {
    res.set_content("window.__QB_SERVE__ = true;\n", "text/javascript; charset=utf-8");
    return;
  }
  std::shared_ptr<const std::string> body;
  std::string mime = desktop::mime_for_path(path);
  if (opts_.dist) {
    body = dist_file(path);
  } else if (auto a = desktop::serve_asset(spec_.core->context, path); a.status == 200) {
    body = a.body;
    mime = a.mime;
  }
  if (!body) {
    res.status = 404;
    return;
  }
  if (path == "/index.html") {
    // The page learns it runs against this host before any of its own scripts.
    std::string page = *body;
    auto at = page.find("<script");
    std::string tag = std::string("<script src=\"") + kServeScript + "\"></script>";
    if (at == std::string::npos)
      page += tag;
    else
      page.insert(at, tag);
    body = std::make_shared<const std::string>(std::move(page));
  }
  res.set_header("Cache-Control", "no-cache");
  // Left to the library, a compressible body is compressed again for every request, at the
  // highest quality: seconds of CPU for the main script on a busy machine, on every page load.
  // A file's compressed copy is made once and kept (a page's files never change while it runs).
  if (compressible(mime) && body->size() >= 1024 &&
      req.get_header_value("Accept-Encoding").find("br") != std::string::npos) {
    if (auto copy = packed(path, *body)) {
      res.set_header("Content-Encoding", "br");
      res.set_header("Vary", "Accept-Encoding");
      // A body of known length through a provider is sent as it is, never compressed again.
      res.set_content_provider(
          copy->size(), mime,
          [copy](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= copy->size()) return false;
            return sink.write(copy->data() + offset, std::min(length, copy->size() - offset));
          });
      return;
    }
  }
  res.set_content(*body, mime.c_str());
}

std::shared_ptr<const std::string> HttpFace::packed(const std::string& path,
                                                    const std::string& body) {
  std::lock_guard lk(packed_mu_);
  if (auto it = packed_.find(path); it != packed_.end()) return it->second;
  std::string out(BrotliEncoderMaxCompressedSize(body.size()), '\0');
  std::size_t size = out.size();
  // A middling quality: the copy is made while a page waits, and it only crosses loopback.
  if (out.empty() ||
      !BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                             reinterpret_cast<const std::uint8_t*>(body.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return nullptr;
  }
  out.resize(size);
  return packed_[path] = std::make_shared<const std::string>(std::move(out));
}

int HttpFace::run(desktop::AppSpec spec) {
  spec_ = std::move(spec);
  // Resources (engine/install.sh) sit beside the program, as for the desktop binary, unless
  // the caller named a folder (the option, or the assembled spec as tests do).
  std::filesystem::path resources = spec_.core->resource_dir;
  if (opts_.resources) resources = *opts_.resources;
  if (char buf[PATH_MAX]; resources.empty() && ::realpath("/proc/self/exe", buf))
    resources = std::filesystem::path(buf).parent_path();
  if (opts_.dist) load_dist();

  if (!valid_token(opts_.token)) {
    std::fprintf(stderr, "quillberg-http-host needs a token of printable characters\n");
    return 1;
  }
  const Timings waits = timings();
  HostServer server(waits, stopping_, opts_.max_unauthenticated);
  server_ = &server;
  server.new_task_queue = [] { return new ConnectionThreads(kMaxConnectionThreads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(waits.host_idle).count());
  server.set_payload_max_length(opts_.max_body);
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The address may still carry ?token=: never pass it on to another site.
    res.set_header("Referrer-Policy", "no-referrer");
    if (t_conn) {
      t_conn->may_have_body = takes_body(req.method) || req.has_header("Content-Length") ||
                              req.has_header("Transfer-Encoding");
    }
    if (!same_origin(req)) return refuse(res, 403, "forbidden");
    // The page's files are no secret; everything under /api/ needs the token.
    if (req.path.rfind("/api/", 0) == 0) {
      if (!authorised(req)) return refuse(res, 401, "a token is required");
      if (t_conn) server_->authenticated(*t_conn);
    }
    if (req.has_header("Content-Length") &&
        std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) >
            opts_.max_body) {
      return refuse(res, 413, fmt::format("request body larger than {} bytes", opts_.max_body));
    }
    // Only commands take a body, and only they count it against the limit as it arrives
    // (chunked, or up to the end of the connection); elsewhere the library would read any
    // length into memory.
    if (takes_body(req.method) && !std::regex_match(req.path, kCommandPath)) {
      return refuse(res, 404, "not found");
    }
    if (t_conn) t_conn->head_armed = false;
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post(kCommandPattern, [this](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& read) {
    // Counted as it arrives, whatever the framing: past the limit the rest is never read.
    std::string body;
    bool too_large = false;
    const bool whole = read([&](const char* data, std::size_t n) {
      if (n > opts_.max_body - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_large) {
      refuse(res, 413, fmt::format("request body larger than {} bytes", opts_.max_body));
      return;
    }
    if (!whole) {
      refuse(res, 400, "the request body did not arrive whole");
      return;
    }
    desktop::CommandMessage msg;
    msg.name = req.matches[1];
    msg.window = "main";
    Json args = Json::object();
    if (!body.empty()) {
      // The same decoding as the desktop bridge, so a repeated key is answered the same.
      auto decoded = desktop::decode_call_json(body);
      if (!decoded) {
        res.status = 400;
        res.set_content(dump_json(Json{{"error", "invalid JSON body: " + decoded.error()}}),
                        "application/json");
        return;
      }
      args = std::move(decoded->value);
      msg.duplicate_key = std::move(decoded->duplicate_key);
    }
    msg.payload = std::move(args);
    auto done = std::make_shared<std::promise<std::tuple<bool, Json, ErrorKind>>>();
    auto fut = done->get_future();
    msg.responder =
        desktop::Responder(desktop::Responder::KindSink([done](bool ok, Json v, ErrorKind kind) {
          done->set_value({ok, std::move(v), kind});
        }));
    std::string call = req.get_header_value(kCallHeader);
    if (call.empty()) call = "host-" + std::to_string(next_call_++);
    msg.channels = [this, call](std::uint64_t id) {
      return desktop::Channel(id, [this, call](std::uint64_t ch, std::uint64_t seq, Json v) {
        Json m = Json::object();
        m["call"] = call;
        m["ch"] = ch;
        m["seq"] = seq;
        m["v"] = std::move(v);
        deliver_event(kChannelEvent, m);
      });
    };
    desktop::route_call(spec_, msg);
    auto [ok, value, kind] = fut.get();
    if (ok) {
      res.set_content(dump_json(value), "application/json");
    } else {
      res.status = status_for(kind);
      res.set_content(dump_json(Json{{"error", value}}), "application/json");
    }
  });

  server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = std::make_shared<EventStream>();
    {
      // Streams hold a thread each: past the cap they are refused, not queued.
      std::lock_guard lk(streams_mu_);
      if (static_cast<int>(streams_.size()) >= opts_.max_event_streams) {
        refuse(
            res, 429,
            fmt::format("too many event streams: at most {} per token", opts_.max_event_streams));
        return;
      }
      streams_.push_back(stream);
    }
    res.set_header("Cache-Control", "no-cache");
    const int fd = t_conn ? t_conn->fd : -1;
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, fd](size_t, httplib::DataSink& sink) {
          std::unique_lock lk(stream->mu);
          if (stream->closed) return false;
          // Short waits, so a client that has gone is noticed within a second.
          auto ping_at = Clock::now() + std::chrono::seconds(15);
          while (stream->frames.empty() && !stream->closed && Clock::now() < ping_at) {
            stream->cv.wait_for(lk, std::chrono::milliseconds(500));
            if (fd >= 0 && peer_gone(fd)) return false;
          }
          if (stream->closed) return false;
          if (stream->frames.empty()) {
            lk.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
          std::string out;
          while (!stream->frames.empty()) {
            out += stream->frames.front();
            stream->frames.pop_front();
          }
          lk.unlock();
          return sink.write(out.data(), out.size());
        },
        [this, stream](bool) {
          std::lock_guard lk(streams_mu_);
          streams_.remove(stream);
        });
  });

  server.Get(R"(/.*)",
             [this](const httplib::Request& req, httplib::Response& res) { serve_page(req, res); });

  std::jthread main_thread;
  desktop::StartHooks hooks;
  hooks.open = [&]() -> Status {
    bound_port_ = opts_.port == 0 ? server.bind_to_any_port(opts_.host) : opts_.port;
    if (opts_.port != 0 && !server.bind_to_port(opts_.host, opts_.port)) bound_port_ = -1;
    if (bound_port_ <= 0)
      return std::unexpected(fmt::format("failed to listen on {}:{}", opts_.host, opts_.port));
    // The library listens with a backlog of 5: bursts of clients were refused or retried.
    (void)server.widen_backlog();
    // The face's main thread: run_on_main work, in order.
    main_thread = std::jthread([this](std::stop_token st) {
      for (;;) {
        std::function<void()> fn;
        {
          std::unique_lock lk(main_mu_);
          if (!main_cv_.wait(lk, st, [&] { return !main_q_.empty(); })) return;
          fn = std::move(main_q_.front());
          main_q_.pop_front();
        }
        fn();
      }
    });
    return {};
  };
  hooks.on_main = [this](const std::function<Status()>& fn) {
    std::promise<Status> ready;
    post_main([&] { ready.set_value(fn()); });
    return ready.get_future().get();
  };
  if (auto s = desktop::start_app(spec_, *this, std::move(resources), hooks); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  if (opts_.on_listening) {
    opts_.on_listening(bound_port_);
  } else {
    // A generated token is told once, in the page's address; a given one is never printed.
    std::printf("listening on http://%s:%d/%s\n", opts_.host.c_str(), bound_port_,
                opts_.print_token ? ("?token=" + opts_.token).c_str() : "");
    std::fflush(stdout);
  }
  if (!stopping_) server.listen_after_bind();
  close_streams();
  main_thread.request_stop();
  server_ = nullptr;
  return 0;
}

}  // namespace

std::unique_ptr<HttpFaceHandle> make_http_face(Options opts) {
  return std::make_unique<HttpFace>(std::move(opts));
}

std::expected<std::pair<std::string, int>, std::string> parse_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("--listen wants HOST:PORT");
  std::string_view port = text.substr(colon + 1);
  int value = 0;
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') digits = false;
    if (digits) value = value * 10 + (c - '0');
  }
  if (!digits || value > 65535) {
    return std::unexpected(
        fmt::format("--listen: the port must be a number from 0 to 65535, not "
                    "\"{}\"",
                    port));
  }
  return std::pair{std::string(text.substr(0, colon)), value};
}

std::expected<TokenChoice, std::string> choose_token(
    const std::optional<std::string>& flag, const std::optional<std::filesystem::path>& file,
    const std::optional<std::string>& env) {
  auto checked = [](std::string t, const char* from) -> std::expected<TokenChoice, std::string> {
    if (!valid_token(t)) {
      return std::unexpected(
          fmt::format("{}: a token is 1 to 512 printable characters, without spaces", from));
    }
    return TokenChoice{std::move(t), false};
  };
  if (flag) return checked(*flag, "--token");
  if (file) {
    const std::string shown = file->string();
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      return std::unexpected(fmt::format("--token-file {}: {}", shown, std::strerror(errno)));
    }
    struct stat st {};
    std::string text;
    std::string problem;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      problem = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      problem = "not owned by this user";
    } else if ((st.st_mode & 077) != 0) {
      problem = fmt::format("readable by others (mode {:04o}; make it 0600)", st.st_mode & 07777);
    } else {
      char buf[1024];
      ssize_t n = 0;
      while (text.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      }
      if (n < 0) problem = std::strerror(errno);
    }
    ::close(fd);
    if (!problem.empty())
      return std::unexpected(fmt::format("--token-file {}: {}", shown, problem));
    auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    return checked(std::move(text), "--token-file");
  }
  if (env) return checked(*env, "QUILLBERG_HOST_TOKEN");
  auto generated = desktop::random_hex(32);
  if (!generated) return std::unexpected(fmt::format("cannot make a token: {}", generated.error()));
  return TokenChoice{std::move(*generated), true};
}

}  // namespace qb::httphost
