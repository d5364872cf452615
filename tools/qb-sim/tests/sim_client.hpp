// Test helpers: a raw HTTP/1.1 client (so tests see exactly what went over the wire), process
// helpers and a temporary folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace simtest {

struct Response {
  bool got_status = false;  // a status line arrived
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;
  long long elapsed_ms = 0;
  std::string error;  // why nothing (or not all) arrived: the failing call and its errno text
  // A parse failure names what came over the wire, so a rare failure says what happened.
  nlohmann::json json() const {
    try {
      return nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& e) {
      throw std::runtime_error(std::string(e.what()) + " (status " + std::to_string(status) + ", " +
                               std::to_string(raw.size()) + " bytes in " +
                               std::to_string(elapsed_ms) + " ms" +
                               (error.empty() ? "" : ", " + error) + ")");
    }
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

Response http(uint16_t port, const std::string& method, const std::string& target,
              const std::string& body = "", const HeaderList& headers = {}, int timeout_ms = 20000);
// Sends these exact bytes (a head that promises a body it never sends, say) and reads the answer.
Response send_raw(uint16_t port, const std::string& request, int timeout_ms = 20000);
inline Response get(uint16_t port, const std::string& target, const HeaderList& h = {}) {
  return http(port, "GET", target, "", h);
}
inline Response post(uint16_t port, const std::string& target, const nlohmann::json& body,
                     const HeaderList& h = {}) {
  return http(port, "POST", target, body.dump(), h);
}

// Reads a streamed answer until `done(text so far)` or the time limit; returns the raw text.
std::string read_stream(uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body,
                        const std::function<bool(const std::string&)>& done,
                        int timeout_ms = 10000);

// Polls until pred() or the time limit.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 10000, int step_ms = 20);

uint16_t free_port();
bool port_busy(uint16_t port);

struct Proc {
  pid_t pid = -1;
  int out_fd = -1;  // stdout and stderr merged
  std::string output;
  int wait_exit(int timeout_ms = 10000);  // exit code or -signal; -1000 on time-out
  void kill_now();
};
Proc spawn_qb(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              bool own_group = false);
// Runs qb to the end; returns exit code and output.
std::pair<int, std::string> run_qb(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {},
                                   int timeout_ms = 20000);

std::string make_temp_dir();
void remove_tree(const std::string& path);
std::string qb_path();

}  // namespace simtest
