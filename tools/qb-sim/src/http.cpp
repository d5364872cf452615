/*
 * Serves HTTP/1.1 over plain sockets with one request per connection and keeps the fault and
 * journal stores that handlers can use. accept_loop starts a detached thread per connection, and
 * serve_conn there reads the head, lets an optional gate refuse the request, reads the body, runs
 * the handler and closes. Answers go through Conn, which lets one answer through and turns later
 * ones into no-ops. The server's set of open descriptors, the fault queues and the journal are
 * shared between threads, each behind a mutex. Shutdown ends accepting first and then waits for
 * the connection threads.
 */
#include "http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "util.hpp"

namespace qbsim {

using json = nlohmann::json;

// Names compare without regard to case, and when a header is repeated the first one received wins.
std::optional<std::string> Request::header(std::string_view name) const {
  std::string n = ascii_lower(name);
  for (auto& [k, v] : headers)
    if (ascii_lower(k) == n) return v;
  return std::nullopt;
}

const char* status_text(int s) {
  switch (s) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // A code not listed still gets a phrase, so the status line keeps its three parts.
    default:
      return "Status";
  }
}

// send may take just part of the data, so the loop goes on from off until all of it is handed
// over. A failure marks the connection dropped, after which later writes return false at once.
bool Conn::write_raw(std::string_view data) {
  if (dropped_) return false;
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      dropped_ = true;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Builds the status line and headers. Without a length no Content-Length is sent, and the client
// learns where the body ends from the connection closing, which the Connection header announces.
static std::string head(int status, std::string_view ctype, std::optional<size_t> length,
                        const Headers& extra, const Headers& always) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  if (!ctype.empty()) h += "Content-Type: " + std::string(ctype) + "\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  for (auto& [k, v] : always) h += k + ": " + v + "\r\n";
  for (auto& [k, v] : extra) h += k + ": " + v + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

// The first answer wins: answered_ is set before anything is written, so a second call does
// nothing, even if the first write failed. serve_conn relies on this when it sends fallback
// errors.
void Conn::respond(int status, std::string_view ctype, std::string_view body,
                   const Headers& extra) {
  if (answered_ || dropped_) return;
  answered_ = true;
  status_ = status;
  // The head announces the full size but half the body follows: for 101 bytes, Content-Length says
  // 101 and 50 are sent before the drop. The client therefore sees a body that breaks off.
  if (truncate_next) {
    write_raw(head(status, ctype, body.size(), extra, always_headers));
    write_raw(body.substr(0, body.size() / 2));
    drop();
    return;
  }
  write_raw(head(status, ctype, body.size(), extra, always_headers) + std::string(body));
}

void Conn::respond_json(int status, const json& body, const Headers& extra) {
  respond(status, "application/json", body.dump(), extra);
}

void Conn::respond_json_text(int status, std::string_view body, const Headers& extra) {
  respond(status, "application/json", body, extra);
}

// Sends just the head; the caller then writes the body piece by piece. It counts as the answer, so
// a later respond is ignored.
bool Conn::start_stream(int status, std::string_view ctype, const Headers& extra) {
  if (answered_ || dropped_) return false;
  answered_ = true;
  status_ = status;
  Headers h = extra;
  h.emplace_back("Cache-Control", "no-cache");
  return write_raw(head(status, ctype, std::nullopt, h, always_headers));
}

void Conn::drop() {
  if (!dropped_) {
    dropped_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
}

// Waits up to wait_ms for a sign that the client has gone. A timeout or a failed poll counts as
// still connected, and a client that has closed just its sending side counts as gone.
bool Conn::peer_closed(int wait_ms) {
  if (dropped_) return true;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int r = ::poll(&p, 1, wait_ms);
  if (r <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char b;
  // Readable can mean data or end of stream. Peeking tells them apart without consuming a byte: 0
  // means the end, while 1 or an error means not closed.
  ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

// ---- routes ----

Routes& Routes::add(std::string method, std::string path, Fn fn) {
  routes_.push_back({std::move(method), std::move(path), std::move(fn)});
  return *this;
}

// Runs the first route whose path and method both match exactly. A false return means nothing was
// answered, so the caller still has to deal with the request.
bool Routes::dispatch(Request& r, Conn& c) const {
  bool known_path = false;
  for (auto& rt : routes_) {
    if (r.path != rt.path) continue;
    known_path = true;
    if (r.method == rt.method) {
      rt.fn(r, c);
      return true;
    }
  }
  // A path that exists under another method gets 405 if answer_405_ is set; otherwise it is
  // reported like an unknown path.
  if (!known_path || !answer_405_) return false;
  c.respond_json(405, {{"detail", "method not allowed"}});
  return true;
}

// ---- request guards ----

bool host_header_ok(const Request& r, const std::string& bound_host, uint16_t port) {
  auto h = r.header("Host");
  if (!h) return false;
  std::string host = ascii_lower(trim(*h));
  std::string name, port_text;
  // An IPv6 literal contains colons itself, so its port is looked for after the bracket:
  // "[::1]:8080" gives the name "[::1]" and the port "8080".
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(0, close + 1);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port_text = host.substr(close + 2);
    }
  } else {
    auto colon = host.rfind(':');
    name = host.substr(0, colon);
    if (colon != std::string::npos) port_text = host.substr(colon + 1);
  }
  // The port is required, so a bare "localhost" is refused even on port 80. The digit and length
  // tests must come before stoul, which would throw on text without digits or on a number too
  // large.
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos ||
      port_text.size() > 5 || std::stoul(port_text) != port)
    return false;
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]" ||
         name == ascii_lower(bound_host);
}

// Drops parameters and case, so "Application/JSON; charset=utf-8" gives "application/json". A
// missing header gives an empty string.
std::string media_type(const Request& r) {
  auto ct = r.header("Content-Type");
  if (!ct) return "";
  return ascii_lower(trim(ct->substr(0, ct->find(';'))));
}

// ---- faults ----

std::expected<Fault, std::string> Fault::from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("a fault must be an object");
  Fault f;
  try {
    if (j.contains("delay_ms")) f.delay_ms = j["delay_ms"].get<long long>();
    if (j.contains("status")) f.status = j["status"].get<int>();
    if (j.contains("body"))
      f.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
    // Read after "body", so when both are given this one wins.
    if (j.contains("body_b64")) f.body = base64_decode(j["body_b64"].get<std::string>());
    if (j.contains("content_type")) f.content_type = j["content_type"].get<std::string>();
    if (j.contains("drop")) f.drop = j["drop"].get<bool>();
    if (j.contains("drop_mid_body")) f.drop_mid_body = j["drop_mid_body"].get<bool>();
    // A count below 1 is raised to 1, so a queued fault applies at least once.
    if (j.contains("times")) f.times = std::max(1LL, j["times"].get<long long>());
    if (j.contains("sticky")) f.sticky = j["sticky"].get<bool>();
    if (j.contains("for_ms")) f.for_ms = j["for_ms"].get<long long>();
    if (j.contains("stream")) f.stream = j["stream"];
  } catch (const std::exception& e) {
    return std::unexpected(std::string("bad fault: ") + e.what());
  }
  return f;
}

json Fault::to_json() const {
  json j = json::object();
  if (delay_ms) j["delay_ms"] = delay_ms;
  if (status) j["status"] = *status;
  if (body) j["body"] = valid_utf8(*body) ? json(*body) : json(base64_encode(*body));
  if (drop) j["drop"] = true;
  if (drop_mid_body) j["drop_mid_body"] = true;
  j["times"] = times;
  if (sticky) j["sticky"] = true;
  if (for_ms) j["for_ms"] = for_ms;
  if (!stream.is_null()) j["stream"] = stream;
  return j;
}

void FaultBook::add(const std::string& key, Fault f) {
  std::lock_guard lk(mu_);
  queues_[key].push_back(std::move(f));
}

void FaultBook::clear(const std::string& key) {
  std::lock_guard lk(mu_);
  if (key.empty())
    queues_.clear();
  else
    queues_.erase(key);
}

// Picks the fault for one request and uses up one of its turns. Both happen under the same lock,
// so two requests at once cannot spend the same turn.
std::optional<Fault> FaultBook::take(const std::string& method, const std::string& path) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  // Faults queued for "GET /x" come before those for "/x" alone, which are looked at when the
  // first queue is missing or has run out.
  for (const std::string& key : {method + " " + path, path}) {
    auto it = queues_.find(key);
    if (it == queues_.end()) continue;
    auto& q = it->second;
    while (!q.empty()) {
      Fault& f = q.front();
      // The for_ms window starts at the first use, not when the fault was added. Once it has
      // passed, the fault is removed and the next in the queue gets its chance.
      if (f.for_ms > 0 && f.first_used &&
          now - *f.first_used >= std::chrono::milliseconds(f.for_ms)) {
        q.pop_front();
        continue;
      }
      if (!f.first_used) f.first_used = now;
      // Copied before the pop below, which would destroy the object f refers to.
      Fault out = f;
      // With times at 2, the first take leaves 1 and the second reaches 0 and removes the fault.
      // Sticky and timed faults skip the countdown, so they hold back those queued behind them
      // until cleared or expired.
      if (!f.sticky && f.for_ms <= 0 && --f.times <= 0) q.pop_front();
      return out;
    }
  }
  return std::nullopt;
}

json FaultBook::describe() const {
  std::lock_guard lk(mu_);
  json j = json::object();
  for (auto& [k, q] : queues_) {
    json arr = json::array();
    for (auto& f : q) arr.push_back(f.to_json());
    // take can leave an empty queue under its key, so such keys are left out here.
    if (!arr.empty()) j[k] = arr;
  }
  return j;
}

// Each key maps to one fault or a list of them. Everything is parsed before anything is added, so
// one bad entry leaves the book unchanged.
std::expected<void, std::string> FaultBook::add_from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("faults must be an object of endpoint keys");
  std::vector<std::pair<std::string, Fault>> parsed;
  for (auto& [key, v] : j.items()) {
    json list = v.is_array() ? v : json::array({v});
    for (auto& item : list) {
      auto f = Fault::from_json(item);
      if (!f) return std::unexpected(key + ": " + f.error());
      parsed.emplace_back(key, *f);
    }
  }
  for (auto& [k, f] : parsed) add(k, f);
  return {};
}

// Returns true when the fault has settled the request and the normal handler must not run. On
// false the handler goes on, possibly with a delay behind it or with settings left on the
// connection.
bool apply_fault(Fault& f, Conn& c) {
  // The wait is capped at 600000 ms, which is ten minutes.
  if (f.delay_ms > 0) sleep_ms(std::min(f.delay_ms, 600000LL));
  if (f.drop) {
    c.drop();
    return true;
  }
  // Set before the answer below so that it cuts that one too. With no status or body in the fault,
  // it cuts the handler's own answer instead.
  if (f.drop_mid_body) c.truncate_next = true;
  if (f.status || f.body) {
    // A fault with a body but no status answers 200; one with a status but no body sends an empty
    // body.
    c.respond(f.status.value_or(200), f.content_type, f.body.value_or(""));
    return true;
  }
  if (f.stream.is_object()) c.stream_options = f.stream;
  return false;
}

// ---- journal ----

void Journal::record(const Request& r) {
  json hs = json::array();
  for (auto& [k, v] : r.headers) hs.push_back(json::array({sanitize_utf8(k), sanitize_utf8(v)}));
  std::lock_guard lk(mu_);
  json e = {{"index", base_ + entries_.size()},
            {"time_ms", unix_ms()},
            {"method", r.method},
            {"target", sanitize_utf8(r.target)},
            {"path", sanitize_utf8(r.path)},
            {"headers", hs},
            {"peer", r.peer}};
  if (valid_utf8(r.body))
    e["body"] = r.body;
  else
    e["body_b64"] = base64_encode(r.body);
  entries_.push_back(std::move(e));
  // Removing the oldest entry raises base_ by one, so indexes stay fixed. Starting from 0, the
  // 20001st entry has index 20000; afterwards base_ is 1 and the next index is 1 + 20000 = 20001.
  while (entries_.size() > 20000) {
    entries_.pop_front();
    ++base_;
  }
}

// Returns entries from index since on, optionally for one path. Passing the returned "next" as
// since in a later call yields just what was recorded in between.
json Journal::dump(size_t since, const std::string& path_filter) const {
  std::lock_guard lk(mu_);
  json arr = json::array();
  for (auto& e : entries_) {
    if (e["index"].get<size_t>() < since) continue;
    if (!path_filter.empty() && e["path"].get<std::string>() != path_filter) continue;
    arr.push_back(e);
  }
  return {{"entries", arr}, {"next", base_ + entries_.size()}};
}

void Journal::clear() {
  std::lock_guard lk(mu_);
  // Indexes continue after a clear instead of restarting, so a "next" value that a reader already
  // holds stays valid.
  base_ += entries_.size();
  entries_.clear();
}

// ---- server ----

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::listen(const std::string& host,
                                                                           uint16_t port, Handler h,
                                                                           ServerOptions opts) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string bind_host = bind_host_for(host);
  int rc = ::getaddrinfo(bind_host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0)
    return std::unexpected(std::string("cannot resolve ") + host + ": " + gai_strerror(rc));
  std::string err = "no address";
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    // Read before close, which may change errno.
    err = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0)
    return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " + err);
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->listen_fd_ = fd;
  s->port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  s->handler_ = std::move(h);
  s->opts_ = std::move(opts);
  // Started last, because accept_loop reads the fields set above. It holds a plain pointer, which
  // stays valid since the destructor joins this thread.
  s->accept_thread_ = std::thread([p = s.get()] { p->accept_loop(); });
  return s;
}

HttpServer::~HttpServer() {
  stop();
}

// The thread is joined before the descriptor is closed, so accept_loop never polls a closed or
// reused number. A second call finds nothing left to do.
void HttpServer::close_listener() {
  stopping_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void HttpServer::stop() {
  close_listener();
  std::unique_lock lk(mu_);
  // Shutdown wakes threads blocked in recv or send. The descriptors are not closed here, as each
  // connection thread closes its own.
  for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  // Connection threads are detached; wait (bounded) until each has left this object.
  cv_.wait_for(lk, std::chrono::seconds(10), [&] { return active_.empty(); });
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stopping_ even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char buf[INET6_ADDRSTRLEN] = "";
    bool loop = false;
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      loop = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      // A dual-stack socket reports IPv4 clients as ::ffff:a.b.c.d, where byte 12 holds the first
      // IPv4 number.
      loop = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) ||
             (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that sends nothing for 30 seconds makes recv fail, which ends the reading of head
    // or body instead of holding the thread.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    {
      // Registered before the thread starts; otherwise stop could find the set empty while a
      // connection is about to run.
      std::lock_guard lk(mu_);
      active_.insert(fd);
    }
    // Detached on purpose: streams live as long as their client; stop() waits for them.
    std::thread([this, fd, peer = std::string(buf), loop] { serve_conn(fd, peer, loop); }).detach();
  }
}

// Turns "a%20b+c" into "a b c". A percent sign without two hex digits after it is kept as it
// stands.
static std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Reads the request head (and any bytes after it into `rest`). False on a broken request.
static bool read_head(int fd, Request& r, std::string& rest) {
  std::string buf;
  char chunk[8192];
  size_t head_end = std::string::npos;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read of up to 8192 bytes, so the buffer can reach 65536 + 8192 bytes
    // before an unfinished head is refused.
    if (buf.size() > 65536) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string headtext = buf.substr(0, head_end);
  // One recv may return the start of the body along with the head; read_body continues from these
  // bytes.
  rest = buf.substr(head_end + 4);
  auto lines = split(headtext, '\n');
  if (lines.empty()) return false;
  auto reqline = split(trim(lines[0]), ' ');
  if (reqline.size() < 3) return false;
  r.method = reqline[0];
  r.target = reqline[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string l = lines[i];
    if (!l.empty() && l.back() == '\r') l.pop_back();
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(l.substr(0, colon), trim(l.substr(colon + 1)));
  }
  auto q = r.target.find('?');
  r.path = url_decode(r.target.substr(0, q));
  if (q != std::string::npos) {
    // Split before decoding, so an encoded "&" or "=" stays part of its value. For "/a?x=1&y" the
    // path is "/a", x is "1" and y is empty; a repeated key keeps its last value.
    for (auto& kv : split(r.target.substr(q + 1), '&')) {
      if (kv.empty()) continue;
      auto eq = kv.find('=');
      r.query[url_decode(kv.substr(0, eq))] =
          eq == std::string::npos ? "" : url_decode(kv.substr(eq + 1));
    }
  }
  return true;
}

// serve_conn closes without an answer on broken and answers 413 on too_large.
enum class BodyRead { ok, broken, too_large };

// Reads the body after the head, never more than `max_body` bytes of it.
static BodyRead read_body(int fd, Request& r, Conn& c, std::string& rest, size_t max_body) {
  char chunk[8192];
  // Grows rest to at least want bytes, possibly more. False means the client closed, timed out or
  // failed first.
  auto read_more = [&](size_t want) {
    while (rest.size() < want) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      rest.append(chunk, static_cast<size_t>(n));
    }
    return true;
  };
  auto te = r.header("Transfer-Encoding");
  bool chunked = te && ascii_lower(*te).find("chunked") != std::string::npos;
  std::optional<long long> length;
  if (!chunked) {
    if (auto cl = r.header("Content-Length")) {
      length = parse_ll(trim(*cl));
      if (!length || *length < 0) return BodyRead::broken;
      // Judged before the 100 Continue below, so a client that waits for it is refused without
      // being told to send the body.
      if (static_cast<size_t>(*length) > max_body) return BodyRead::too_large;
    }
  }
  auto expect = r.header("Expect");
  if (expect && ascii_lower(*expect) == "100-continue")
    c.write_raw("HTTP/1.1 100 Continue\r\n\r\n");
  if (chunked) {
    std::string body;
    // pos marks where the next chunk size line starts. Nothing is removed from rest, so offsets
    // stay valid as it grows.
    size_t pos = 0;
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n", pos)) == std::string::npos) {
        if (rest.size() - pos > 64) return BodyRead::broken;  // a chunk size line is short
        if (!read_more(rest.size() + 1)) return BodyRead::broken;
      }
      size_t n = std::strtoul(rest.substr(pos, eol - pos).c_str(), nullptr, 16);
      // Testing n alone first keeps the sum from overflowing on a huge chunk size.
      if (n > max_body || body.size() + n > max_body) return BodyRead::too_large;
      if (!read_more(eol + 2 + n + 2)) return BodyRead::broken;
      if (n == 0) break;
      body.append(rest, eol + 2, n);
      // For "5\r\nhello\r\n" the line end is at 1, the data starts at 3, and the next chunk starts
      // at 1 + 2 + 5 + 2 = 10.
      pos = eol + 2 + n + 2;
    }
    r.body = body;
  } else if (length) {
    if (!read_more(static_cast<size_t>(*length))) return BodyRead::broken;
    r.body = rest.substr(0, static_cast<size_t>(*length));
  }
  return BodyRead::ok;
}

// After an answer given before the body was read: reads and drops what the client still sends
// for a short while, so that closing does not reset the connection before the client has read
// the answer.
static void discard_input(int fd) {
  // One deadline covers the whole loop, so a client that keeps sending cannot extend it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char chunk[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// Runs on the connection's own thread and owns fd until the close at the end. Conn lives in the
// inner block, so it is gone before the descriptor is closed.
void HttpServer::serve_conn(int fd, std::string peer, bool loopback) {
  {
    Conn c(fd);
    Request r;
    r.peer = peer;
    r.peer_loopback = loopback;
    std::string rest;
    bool unread_body = false;
    if (!read_head(fd, r, rest)) {
    } else if (opts_.gate && !opts_.gate(r, c)) {
      unread_body = true;
    } else {
      switch (read_body(fd, r, c, rest, opts_.max_body)) {
        case BodyRead::broken:
          break;
        case BodyRead::too_large:
          c.respond_json(413, {{"detail", "request body is larger than " +
                                              std::to_string(opts_.max_body) + " bytes"}});
          unread_body = true;
          break;
        case BodyRead::ok:
          try {
            handler_(r, c);
          } catch (const std::exception& e) {
            // If the handler had already answered before it threw, this call does nothing.
            c.respond_json(500, {{"detail", std::string("internal error: ") + e.what()}});
          }
          if (!c.answered() && !c.dropped()) c.respond_json(500, {{"detail", "no answer"}});
          break;
      }
    }
    // Ends the sending side first, so the client sees the end of the answer while its remaining
    // input is still being read.
    if (!c.dropped()) ::shutdown(fd, SHUT_WR);
    if (unread_body && !c.dropped()) discard_input(fd);
  }
  // The entry is erased before the close and under the lock, since the system may give the same
  // number to a new connection at once. Notifying under the lock also keeps stop from returning,
  // and the object from being destroyed, before the notify is done.
  std::lock_guard lk(mu_);
  active_.erase(fd);
  ::close(fd);
  cv_.notify_all();
}

}  // namespace qbsim
