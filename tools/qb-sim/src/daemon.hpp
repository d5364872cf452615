// The `qb daemon`: owns the engine child, its log, accounting receipts, checkpoint jobs and the
// bench, behind the daemon's HTTP API. Usable in-process by tests (start, port, stop).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http.hpp"
#include "log_ring.hpp"

namespace qbsim {

struct DaemonConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port (tests)
  std::optional<std::string> token;
  std::string state_dir;  // empty: nothing persists
  bool sim_control = false;
  std::string qb_path;  // the `qb` executable for the engine and converter children
};

class Daemon {
 public:
  // The largest request body the daemon reads (its bodies are small JSON documents).
  static constexpr size_t kMaxBody = 1u << 20;

  explicit Daemon(DaemonConfig cfg);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::expected<void, std::string> start();
  uint16_t port() const;
  // Blocks until /shutdown asked the daemon to quit (bounded by `max`).
  bool wait_for_quit(std::chrono::milliseconds max);
  // Stops a running engine (receipt reason "shutdown") and the HTTP server.
  void stop();

  FaultBook& faults() { return faults_; }
  Journal& journal() { return journal_; }
  void append_log(const std::string& kind, const std::string& text);
  void append_raw_log(const std::string& raw);
  void reset_log_seq();

 private:
  struct EngineRun;
  struct CheckpointJob;

  // Before the body is read: Host, token and media type; false when it refused the request.
  bool admit(const Request& r, Conn& c);
  void handle(Request& r, Conn& c);
  Routes api_routes();
  Routes control_routes();
  void on_health(Conn& c);
  void on_engine_start(Request& r, Conn& c);
  void on_engine_stop(Request& r, Conn& c);
  void on_engine_status(Conn& c);
  void on_engine_metrics(Conn& c);
  void on_shutdown(Conn& c);
  void on_accounting_pending(Conn& c);
  void on_accounting_ack(Request& r, Conn& c);
  void on_checkpoint_start(Request& r, Conn& c);
  void on_checkpoint_status(Conn& c);
  void on_checkpoint_cancel(Request& r, Conn& c);
  void on_bench_profile(Conn& c);
  void on_bench_run(Request& r, Conn& c);
  void on_sim_journal(Request& r, Conn& c);
  void on_sim_faults(Conn& c, const nlohmann::json& j);
  static void on_sim_knobs(Conn& c, const nlohmann::json& j);
  void on_sim_log(Conn& c, const nlohmann::json& j);
  void on_sim_engine_crash(Conn& c, const nlohmann::json& j);

  void supervise_engine(std::shared_ptr<EngineRun> run, std::vector<std::string> argv);
  void supervise_checkpoint(std::shared_ptr<CheckpointJob> job, std::vector<std::string> argv);
  // Stops the engine when one runs; returns its receipt, or nullopt when none ran.
  std::expected<std::optional<nlohmann::ordered_json>, std::string> stop_engine(
      const std::string& reason, bool force);
  nlohmann::ordered_json seal_receipt(EngineRun& run);
  nlohmann::json status_json();
  nlohmann::json state_json();
  void persist_receipts();
  void persist_bench();
  void load_state();
  void request_quit();

  DaemonConfig cfg_;
  std::unique_ptr<HttpServer> server_;
  FaultBook faults_;
  Journal journal_;
  std::string run_dir_;
  Routes api_;
  Routes control_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<EngineRun> engine_;
  bool starting_ = false;
  std::optional<int> last_exit_;
  std::vector<nlohmann::ordered_json> receipts_;
  std::shared_ptr<CheckpointJob> job_;
  nlohmann::json bench_profile_;  // null when none
  int threads_ = 0;               // live supervisor threads
  bool quit_ = false;
  bool stopped_ = false;

  LogRing log_;
};

// `qb daemon ...` command line.
int run_daemon_command(const std::vector<std::string>& args);

}  // namespace qbsim
