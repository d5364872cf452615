/*
 * Runs the simulator binary as a separate daemon process and records the events the engine runtime
 * emits, so tests can drive one and check the other. SimDaemon spawns the process, waits for its
 * health check and kills its process tree on destruction. EventLog hands the runtime a sink that
 * appends under a mutex, and its readers return copies taken under that mutex. Tests poll these
 * with eventually, since events arrive from other threads.
 */
#pragma once
// A standalone engine simulator daemon for the engine runtime's tests and benchmark, and an
// event capture.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_paths.hpp"
#include "daemon/client.hpp"
#include "desktop/testing.hpp"
#include "engine/runtime.hpp"
#include "platform/env.hpp"
#include "platform/port_owner.hpp"
#include "platform/process.hpp"

namespace qb::testing {

inline std::string sim_bin() {
  if (auto v = platform::env_get("QB_SIM_BIN"); v && !v->empty()) return *v;
  return QB_SIM_BIN;
}

// Sleeps total at most tries * step, by default 800 * 25 ms = 20 s, plus the time spent in f,
// which must be safe to call repeatedly.
template <class F>
bool eventually(F f, int tries = 800,
                std::chrono::milliseconds step = std::chrono::milliseconds(25)) {
  for (int i = 0; i < tries; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

class SimDaemon {
 public:
  // Starts `qb daemon` on port with the control endpoints and the given knobs.
  explicit SimDaemon(std::uint16_t port, std::map<std::string, std::string> knobs = {})
      : port_(port) {
    // emplace keeps a scale the caller already set. At 0.05, a simulated 1200000 ms lasts 60 s.
    knobs.emplace("QBSIM_TIME_SCALE", "0.05");
    platform::SpawnOptions o;
    o.argv = {sim_bin(),      "daemon", "--host", "127.0.0.1", "--port", std::to_string(port),
              "--sim-control"};
    o.env = platform::env_block(knobs);
    auto c = platform::spawn_process(o);
    if (c) pid_ = c->pid;
    client_ = daemon::new_daemon_client(url(), std::nullopt);
    // Gives up after about 4 s of sleeping, leaving up() false; a failed spawn skips the wait.
    for (int i = 0; i < 400 && pid_ > 0; ++i) {
      if (daemon::daemon_health_ok(client_)) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SimDaemon() { kill(); }
  void kill() {
    if (pid_ > 0) platform::kill_process_tree(pid_);
    // Makes a second kill, such as the destructor's, a no-op instead of signalling a pid the
    // system may have reused.
    pid_ = -1;
  }
  bool up() const { return up_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const daemon::DaemonClient& client() const { return client_; }
  // POST to a control endpoint; the answer or null.
  Json control(const std::string& path, const Json& body) {
    auto r = daemon::post_daemon_json(client_, path, to_sorted(body));
    return r ? to_ordered(*r) : Json(nullptr);
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool up_ = false;
  daemon::DaemonClient client_;
};

struct EventLog {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> all;
  engine::EventSink sink() {
    // Captures this, so the log must outlive every copy of the sink.
    return [this](std::string_view n, const Json& p) {
      std::lock_guard lk(mu);
      all.emplace_back(std::string(n), p);
    };
  }
  std::vector<Json> of(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (const auto& [n, p] : all)
      if (n == name) out.push_back(p);
    return out;
  }
  std::vector<std::string> lines(const std::string& stream) {
    std::vector<std::string> out;
    // of() takes mu, which is not recursive: never call this while holding it.
    for (const auto& p : of("engine-log"))
      if (p["stream"] == stream) out.push_back(p["line"].get<std::string>());
    return out;
  }
  bool has_line(const std::string& stream, const std::string& line) {
    for (const auto& l : lines(stream))
      if (l == line) return true;
    return false;
  }
};

}  // namespace qb::testing
