#pragma once
// A loopback release server: the engine manifest and the release listing, each a status and
// a body the test sets, with the Accept header of every request kept.
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"

namespace qb::testing {

class FakeRelease {
 public:
  struct Answer {
    int status = 404;
    std::string body;
  };
  FakeRelease() {
    auto serve = [this](const char* which, Answer* a) {
      return [this, which, a](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu_);
        requests_.push_back(std::string(which) + " " + req.get_header_value("Accept"));
        res.status = a->status;
        res.set_content(a->body, "application/json");
      };
    };
    srv_.Get("/releases/download/beta/engine-linux_x86_64.json", serve("manifest", &manifest));
    srv_.Get("/repos/o/r/releases/tags/beta", serve("listing", &listing));
    srv_.Get(R"(/wheels/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    srv_.set_keep_alive_max_count(1);  // no idle connection delays stop()
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeRelease() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string manifest_url() const {
    return base() + "/releases/download/beta/engine-linux_x86_64.json";
  }
  std::string listing_url() const { return base() + "/repos/o/r/releases/tags/beta"; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  Answer manifest;
  Answer listing;
  std::map<std::string, std::string> files;  // served under /wheels/<name>

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// No proxy from the environment reaches the loopback requests.
struct NoProxyEnv {
  platform::ScopedEnv vars[6] = {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                                 {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                                 {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}};
};

}  // namespace qb::testing
