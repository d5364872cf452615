/*
 * Handles one request per connection: serve reads the head, parses it, collects the body, stores
 * the request, then asks the script for a Reply and sends it before closing the socket. The
 * request is stored before the script runs, so a client that has its answer will find its request
 * in requests(). The mutex guards the stored list alone.
 */
#pragma once
// A loopback HTTP/1.1 server for tests that answers from a script and records every
// request byte for byte. Raw answers allow exact wire faults (close before the status line,
// close mid-body, delays).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"

namespace qb::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                          // path plus query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& h) const { return headers.count(h) != 0; }
};

struct Reply {
  std::string raw;          // bytes to send
  bool close_only = false;  // close without sending anything
  std::chrono::milliseconds delay{0};
};

inline Reply http_reply(int status, const std::string& body,
                        const std::string& content_type = "application/json") {
  Reply r;
  // The length is counted in bytes from the body, so "{}" gives 2. Connection: close tells the
  // client what serve does anyway, which is to end the connection after one answer.
  r.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
          body;
  return r;
}

class ScriptedServer {
 public:
  using Script = std::function<Reply(const RecordedRequest&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {}

  std::uint16_t port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Returns a copy made under the lock, so a test can walk it while more requests arrive.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve(int c) {
    std::string buf;
    char tmp[4096];
    // head_end is the offset of the blank line after the headers; buf may already hold the first
    // part of the body behind it.
    const std::size_t head_end = read_head(c, buf);
    if (head_end == std::string::npos) {
      ::close(c);
      return;
    }
    RecordedRequest req;
    std::string head = buf.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // offset 4.
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // With no header lines line_end is npos, and adding 2 would wrap round to 1; starting at the
    // end skips the loop instead.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      // The head was cut before its final line break, so the last header runs to the end of the
      // string.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // The inner cast is needed because tolower is undefined for negative char values.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      pos = e + 2;
    }
    std::size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end())
      want = std::stoul(it->second);
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < want) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      // A peer that closes early or a failed read ends the wait, and the short body is recorded as
      // it came.
      if (n <= 0) break;
      req.body.append(tmp, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    // Called without the lock, so a script may itself call requests() and will see the current
    // request in it.
    Reply r = script_(req);
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    if (!r.close_only) send_all(c, r.raw);
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Script script_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  // It is also built last: its callback uses the script, the mutex and the list, which must exist
  // before a first connection can come in.
  ThreadedServer server_{[this](int c) { serve(c); }};  // last: stopped first
};

}  // namespace qb::testing
