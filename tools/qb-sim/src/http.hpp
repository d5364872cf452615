// A small HTTP/1.1 server with full control of the wire, so that faults such as a dropped
// connection or a truncated body can be produced exactly. One thread per connection; every
// answer closes the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qbsim {

struct Request {
  std::string method;
  std::string target;  // path with query
  std::string path;
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;
  bool peer_loopback = false;
  std::optional<std::string> header(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // False once the peer is gone.
  bool write_raw(std::string_view data);
  void respond(int status, std::string_view content_type, std::string_view body,
               const Headers& extra = {});
  void respond_json(int status, const nlohmann::json& body, const Headers& extra = {});
  void respond_json_text(int status, std::string_view body, const Headers& extra = {});
  // Status line and headers of a close-delimited stream; the body follows with write_raw.
  bool start_stream(int status, std::string_view content_type, const Headers& extra = {});
  void drop();  // close without (any more) bytes
  bool dropped() const { return dropped_; }
  bool answered() const { return answered_; }
  int status() const { return status_; }
  // Next respond() sends the headers and half of the body, then closes (drop_mid_body fault).
  bool truncate_next = false;
  // Filled by the fault layer for stream endpoints (log format, drop_after, ...).
  nlohmann::json stream_options = nlohmann::json::object();
  // Headers added to every answer (CORS).
  Headers always_headers;
  int fd() const { return fd_; }
  // Waits up to ms for the peer to close; true when it did.
  bool peer_closed(int wait_ms = 0);

 private:
  int fd_;
  bool dropped_ = false;
  bool answered_ = false;
  int status_ = 0;
};

const char* status_text(int status);

// One fault of the catalogue; queued per endpoint key ("METHOD /path" or "/path").
struct Fault {
  long long delay_ms = 0;
  std::optional<int> status;
  std::optional<std::string> body;
  std::string content_type = "application/json";
  bool drop = false;
  bool drop_mid_body = false;
  long long times = 1;    // uses before it is consumed
  bool sticky = false;    // never consumed
  long long for_ms = 0;   // consumed this long after its first use (instead of counting)
  nlohmann::json stream;  // stream endpoint options
  std::optional<std::chrono::steady_clock::time_point> first_used;
  static std::expected<Fault, std::string> from_json(const nlohmann::json& j);
  nlohmann::json to_json() const;
};

class FaultBook {
 public:
  void add(const std::string& key, Fault f);
  void clear(const std::string& key = "");
  // The fault that applies to this request now, consuming one use.
  std::optional<Fault> take(const std::string& method, const std::string& path);
  nlohmann::json describe() const;
  // {"/health":[{...}], "POST /engine/stop":[...]}
  std::expected<void, std::string> add_from_json(const nlohmann::json& j);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Fault>> queues_;
};

// Applies the generic part of a fault. True when the fault produced the whole answer.
bool apply_fault(Fault& f, Conn& c);

// Every request received, for the tests' assertions.
class Journal {
 public:
  void record(const Request& r);
  nlohmann::json dump(size_t since, const std::string& path_filter) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<nlohmann::json> entries_;
  size_t base_ = 0;  // index of entries_.front()
};

using Handler = std::function<void(Request&, Conn&)>;
// Sees a request once its head is read, before its body: false when it answered (refused) it,
// so that a refused request costs no body bytes.
using Gate = std::function<bool(const Request&, Conn&)>;

// One route table for an API: the handler of a method and path (with `answer_405`, a known path
// with another method gets 405), else the caller's own not-found answer.
class Routes {
 public:
  using Fn = std::function<void(Request&, Conn&)>;
  explicit Routes(bool answer_405 = false) : answer_405_(answer_405) {}
  Routes& add(std::string method, std::string path, Fn fn);
  // False when no route has this path (the caller answers its own 404).
  bool dispatch(Request& r, Conn& c) const;

 private:
  struct Route {
    std::string method, path;
    Fn fn;
  };
  std::vector<Route> routes_;
  bool answer_405_;
};

struct ServerOptions {
  Gate gate;                    // none: every request is read whole
  size_t max_body = 64u << 20;  // larger bodies get 413 before they are read
};

// Host header check against DNS rebinding: a loopback name (or `bound_host`) with this port.
bool host_header_ok(const Request& r, const std::string& bound_host, uint16_t port);
// The media type of a request without parameters, lower case ("" when absent).
std::string media_type(const Request& r);

class HttpServer {
 public:
  static std::expected<std::unique_ptr<HttpServer>, std::string> listen(const std::string& host,
                                                                        uint16_t port, Handler h,
                                                                        ServerOptions opts = {});
  ~HttpServer();
  uint16_t port() const { return port_; }
  int listen_fd() const { return listen_fd_; }
  // Stop accepting; shut active connections down and wait (bounded) for their threads.
  void stop();
  // Stop accepting but let running connections finish.
  void close_listener();
  bool stopping() const { return stopping_; }

 private:
  HttpServer() = default;
  void accept_loop();
  void serve_conn(int fd, std::string peer, bool loopback);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  Handler handler_;
  ServerOptions opts_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> active_;
};

}  // namespace qbsim
