/*
 * Runs an HTTP server on its own thread and answers GET requests from canned routes or from bodies
 * a test registers. Construction returns only once the server is accepting, so a test calls
 * serve(), hands url() to the client, then reads back what arrived through requests(). Handler
 * threads and the test thread share the maps and the log under one mutex.
 */
#pragma once
// A loopback manifest and package server: routes the test fills, plus a chunked body without
// a length, an empty body, a redirect and a failing manifest.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace qb::updater::testing {

class LoopbackServer {
 public:
  LoopbackServer() {
    srv_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      // Held until the handler returns, not while a content provider streams, so a stalled
      // response does not block other requests or serve().
      std::lock_guard lk(mu_);
      requests_.push_back(req.path + " accept=" + req.get_header_value("Accept"));
      if (req.path == "/empty") {
        res.set_content("", "application/octet-stream");
        return;
      }
      if (req.path == "/stall") {
        // The headers, then silence until the test ends.
        res.set_chunked_content_provider(
            "application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
              // At most 250 waits of 20 ms, about 5 seconds; the destructor's flag ends it sooner.
              for (int i = 0; i < 250 && !stopping_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
              sink.done();
              return true;
            });
        return;
      }
      if (req.path == "/redirect") {
        // The client lands on /pkg, which answers 404 unless the test has served it.
        res.set_redirect("/pkg");
        return;
      }
      if (req.path == "/update/broken.json" || req.path == "/fail") {
        res.status = 500;
        return;
      }
      auto it = bodies_.find(req.path);
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      if (chunked_.count(req.path)) {
        // Copied because the provider runs after the lock is released, when serve() may replace
        // the map entry.
        auto body = it->second;
        res.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t off, httplib::DataSink& sink) {
              // A 2500-byte body goes out as 1000, 1000 and 500 bytes; the next call finds off at
              // 2500 and ends the stream.
              if (off < body.size()) {
                sink.write(body.data() + off, std::min<std::size_t>(1000, body.size() - off));
              } else {
                sink.done();
              }
              return true;
            });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    srv_.set_keep_alive_max_count(1);
    // Binding before the thread starts makes the port known to url() as soon as the constructor
    // returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    // Set before stop() so that a provider still in its stall loop returns and join() need not
    // wait out the full stall.
    stopping_ = true;
    srv_.stop();
    thread_.join();
  }
  void serve(const std::string& path, std::string body, bool chunked = false) {
    std::lock_guard lk(mu_);
    bodies_[path] = std::move(body);
    if (chunked) chunked_[path] = true;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, bool> chunked_;
  std::vector<std::string> requests_;
};

}  // namespace qb::updater::testing
