#include "daemon.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench.hpp"
#include "util.hpp"

namespace qbsim {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Daemon::EngineRun {
  pid_t pid = -1;
  std::string model, model_id, instance_id, state_file;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int stdin_fd = -1;
  bool ended = false;
  int exit_code = 0;
  std::string stop_reason;  // "stop", "force-stop", "shutdown"; empty: it ended by itself
  bool force = false;
  bool term_sent = false;
  std::optional<ojson> receipt;
  std::string spawn_error;
};

struct Daemon::CheckpointJob {
  std::string id;
  std::string state = "running";
  std::optional<int> exit_code;
  pid_t pid = -1;
  bool cancel_requested = false;
  std::optional<json> result;  // the converter's own final state line
};

static std::string default_version() {
  return Knobs::global().get_or("QBSIM_VERSION", "0.2.0");
}

Daemon::Daemon(DaemonConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.qb_path.empty()) cfg_.qb_path = self_exe();
}

Daemon::~Daemon() {
  stop();
}

std::expected<void, std::string> Daemon::start() {
  if (!is_loopback_host(cfg_.host) && !nonloopback_allowed())
    return std::unexpected("refusing to listen on non-loopback host " + cfg_.host +
                           " (set QBSIM_ALLOW_NONLOOPBACK=1)");
  if (!cfg_.state_dir.empty()) {
    if (!mkdirs(cfg_.state_dir))
      return std::unexpected("cannot create state dir " + cfg_.state_dir);
    run_dir_ = cfg_.state_dir + "/run";
    mkdirs(run_dir_);
    load_state();
  } else {
    char tmpl[] = "/tmp/qbsim-daemon-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::unexpected("cannot create a run folder");
    run_dir_ = tmpl;
  }
  if (auto f = Knobs::global().get("QBSIM_FAULTS")) {
    try {
      if (auto r = faults_.add_from_json(json::parse(*f)); !r)
        return std::unexpected("QBSIM_FAULTS: " + r.error());
    } catch (const std::exception& e) {
      return std::unexpected(std::string("QBSIM_FAULTS is not JSON: ") + e.what());
    }
  }
  auto s = HttpServer::listen(cfg_.host, cfg_.port, [this](Request& r, Conn& c) { handle(r, c); });
  if (!s) return std::unexpected(s.error());
  server_ = std::move(*s);
  append_log("daemon", "INFO: qb daemon listening on " + cfg_.host + ":" + std::to_string(port()));
  return {};
}

uint16_t Daemon::port() const {
  return server_ ? server_->port() : 0;
}

bool Daemon::wait_for_quit(std::chrono::milliseconds max) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, max, [&] { return quit_; });
}

void Daemon::request_quit() {
  std::lock_guard lk(mu_);
  quit_ = true;
  cv_.notify_all();
}

void Daemon::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  (void)stop_engine("shutdown", false);
  {
    std::unique_lock lk(mu_);
    if (job_ && job_->state == "running" && job_->pid > 0) {
      job_->cancel_requested = true;
      ::kill(job_->pid, SIGKILL);
    }
  }
  {
    std::lock_guard lk(log_mu_);
    ++log_epoch_;
    log_cv_.notify_all();
  }
  if (server_) server_->stop();
  {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return threads_ == 0; });
  }
  // The private run folder (engine state files) goes with the daemon unless it is the state dir's.
  if (cfg_.state_dir.empty() && !run_dir_.empty()) {
    if (DIR* d = ::opendir(run_dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") ::unlink((run_dir_ + "/" + n).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(run_dir_.c_str());
  }
}

// ---- log ----

void Daemon::append_log(const std::string& kind, const std::string& text) {
  std::lock_guard lk(log_mu_);
  log_.push_back({next_seq_++, kind, sanitize_utf8(text), std::nullopt});
  while (log_.size() > 5000) log_.pop_front();
  log_cv_.notify_all();
}

void Daemon::append_raw_log(const std::string& raw) {
  std::lock_guard lk(log_mu_);
  log_.push_back({next_seq_++, "raw", "", raw});
  while (log_.size() > 5000) log_.pop_front();
  log_cv_.notify_all();
}

void Daemon::reset_log_seq() {
  // Like a daemon restart: the log starts again at 0 and open streams end.
  std::lock_guard lk(log_mu_);
  log_.clear();
  next_seq_ = 0;
  ++log_epoch_;
  log_cv_.notify_all();
}

static std::string record_line(const LogRecord& r, const std::string& format) {
  if (r.raw) return *r.raw + "\n\n";
  ojson j;
  j["seq"] = r.seq;
  j["kind"] = r.kind;
  j["text"] = r.text;
  std::string data = j.dump();
  if (format == "nospace") return "data:" + data + "\n\n";
  if (format == "extras")
    return "event: log\nid: " + std::to_string(r.seq) + "\n: comment\ndata: " + data + "\n\n";
  return "data: " + data + "\n\n";
}

void Daemon::on_logs(Request& r, Conn& c) {
  uint64_t since = 0;
  if (auto it = r.query.find("since"); it != r.query.end()) {
    auto n = parse_ll(it->second);
    if (!n || *n < 0) {
      c.respond_json(400, {{"detail", "since must be an unsigned integer"}});
      return;
    }
    since = static_cast<uint64_t>(*n);
  }
  std::string format = c.stream_options.value("format", "");
  long long drop_after = c.stream_options.value("drop_after", -1LL);
  long long keepalive = Knobs::global().get_int("QBSIM_KEEPALIVE_MS", 5000);
  if (!c.start_stream(200, "text/event-stream")) return;
  uint64_t cursor;
  uint64_t epoch;
  {
    std::lock_guard lk(log_mu_);
    epoch = log_epoch_;
    // A cursor beyond the next seq belongs to an earlier daemon run: start from the oldest.
    cursor = since <= next_seq_ ? since : (log_.empty() ? next_seq_ : log_.front().seq);
  }
  long long sent = 0;
  while (server_ && !server_->stopping()) {
    std::vector<LogRecord> batch;
    {
      std::unique_lock lk(log_mu_);
      auto ready = [&] {
        return log_epoch_ != epoch || (!log_.empty() && log_.back().seq >= cursor);
      };
      if (!log_cv_.wait_for(lk, scaled(keepalive), ready)) {
        lk.unlock();
        if (!c.write_raw(": keepalive\n\n") || c.peer_closed()) return;
        continue;
      }
      if (log_epoch_ != epoch) break;
      for (auto& rec : log_)
        if (rec.seq >= cursor) batch.push_back(rec);
      if (!batch.empty()) cursor = batch.back().seq + 1;
    }
    for (auto& rec : batch) {
      if (drop_after >= 0 && sent >= drop_after) {
        c.drop();
        return;
      }
      if (!c.write_raw(record_line(rec, format))) return;
      ++sent;
    }
  }
  c.drop();
}

// ---- dispatch ----

static std::expected<json, std::string> body_json(const Request& r) {
  if (trim(r.body).empty()) return json::object();
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    return std::unexpected("request body is not valid JSON");
  }
}

void Daemon::handle(Request& r, Conn& c) {
  journal_.record(r);
  if (starts_with(r.path, "/_sim/")) {
    if (!cfg_.sim_control) {
      c.respond_json(404, {{"detail", "not found"}});
    } else if (!r.peer_loopback) {
      c.respond_json(403, {{"detail", "control API is loopback-only"}});
    } else {
      handle_control(r, c);
    }
    return;
  }
  bool health = r.path == "/health";
  if (cfg_.token && !health) {
    auto t = r.header("X-QB-Token");
    if (!t || *t != *cfg_.token) {
      c.respond_json(401, {{"detail", "invalid or missing token"}});
      return;
    }
  }
  if (auto f = faults_.take(r.method, r.path); f && apply_fault(*f, c)) return;

  struct Route {
    const char* method;
    const char* path;
    std::function<void()> fn;
  };
  const Route routes[] = {
      {"GET", "/health", [&] { on_health(c); }},
      {"POST", "/engine/start", [&] { on_engine_start(r, c); }},
      {"POST", "/engine/stop", [&] { on_engine_stop(r, c); }},
      {"GET", "/engine/status", [&] { on_engine_status(c); }},
      {"GET", "/engine/metrics", [&] { on_engine_metrics(c); }},
      {"POST", "/shutdown", [&] { on_shutdown(c); }},
      {"GET", "/engine/logs", [&] { on_logs(r, c); }},
      {"GET", "/accounting/pending", [&] { on_accounting_pending(c); }},
      {"POST", "/accounting/ack", [&] { on_accounting_ack(r, c); }},
      {"POST", "/checkpoint/start", [&] { on_checkpoint_start(r, c); }},
      {"GET", "/checkpoint/status", [&] { on_checkpoint_status(c); }},
      {"POST", "/checkpoint/cancel", [&] { on_checkpoint_cancel(r, c); }},
      {"GET", "/bench/profile", [&] { on_bench_profile(c); }},
      {"POST", "/bench/run", [&] { on_bench_run(r, c); }},
  };
  bool known_path = false;
  for (auto& rt : routes) {
    if (r.path != rt.path) continue;
    known_path = true;
    if (r.method == rt.method) {
      rt.fn();
      return;
    }
  }
  if (known_path)
    c.respond_json(405, {{"detail", "method not allowed"}});
  else
    c.respond_json(404, {{"detail", "not found"}});
}

void Daemon::on_health(Conn& c) {
  if (Knobs::global().get_or("QBSIM_DAEMON_NEVER_HEALTHY", "") == "1") {
    c.respond_json(503, {{"detail", "daemon is not ready"}});
    return;
  }
  json j = {{"status", "ok"}};
  std::string hv = Knobs::global().get_or("QBSIM_HEALTH_VERSION", default_version());
  if (hv == "absent") {
  } else if (hv == "null") {
    j["version"] = nullptr;
  } else {
    j["version"] = hv;
  }
  c.respond_json(200, j);
}

// ---- engine ----

static std::string model_id_of(const std::string& model) {
  return path_basename(model);
}

void Daemon::on_engine_start(Request& r, Conn& c) {
  auto b = body_json(r);
  if (!b || !b->is_object()) {
    c.respond_json(400, {{"detail", b ? "request body must be a JSON object" : b.error()}});
    return;
  }
  const json& j = *b;
  if (!j.contains("model") || !j["model"].is_string()) {
    c.respond_json(400, {{"detail", "model must be a string"}});
    return;
  }
  if (!j.contains("port") || !j["port"].is_number_integer() || j["port"].get<long long>() < 0 ||
      j["port"].get<long long>() > 65535) {
    c.respond_json(400, {{"detail", "port must be an integer from 0 to 65535"}});
    return;
  }
  std::vector<std::string> args;
  if (j.contains("args")) {
    if (!j["args"].is_array()) {
      c.respond_json(400, {{"detail", "args must be an array of strings"}});
      return;
    }
    for (auto& a : j["args"]) {
      if (!a.is_string()) {
        c.respond_json(400, {{"detail", "args must be an array of strings"}});
        return;
      }
      args.push_back(a.get<std::string>());
    }
  }
  auto run = std::make_shared<EngineRun>();
  run->model = j["model"].get<std::string>();
  run->model_id = model_id_of(run->model);
  run->instance_id = "inst-" + random_hex(8);
  run->state_file = run_dir_ + "/engine-" + run->instance_id + ".json";
  std::vector<std::string> argv = {cfg_.qb_path, "serve",
                                   "--model",    run->model,
                                   "--port",     std::to_string(j["port"].get<long long>())};
  argv.insert(argv.end(), args.begin(), args.end());
  {
    std::lock_guard lk(mu_);
    if (starting_ || (engine_ && !engine_->ended)) {
      c.respond_json(409, {{"detail", "an engine is already running"}});
      return;
    }
    starting_ = true;
    ++threads_;
  }
  std::string cmdline;
  for (auto& a : argv) cmdline += (cmdline.empty() ? "" : " ") + a;
  append_log("daemon", "INFO: starting engine: " + cmdline);
  // The supervisor forks the engine and lives until it exits (PR_SET_PDEATHSIG follows the thread).
  std::thread([this, run, argv] { supervise_engine(run, argv); }).detach();
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, 15s, [&] { return run->pid > 0 || run->ended; });
  if (run->pid > 0) {
    c.respond_json(200, {{"pid", run->pid}});
  } else {
    std::string err = run->spawn_error.empty() ? "engine did not start in time" : run->spawn_error;
    c.respond_json(500, {{"detail", err}});
  }
}

static void read_lines(int fd, std::string& buf,
                       const std::function<void(const std::string&)>& emit) {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      emit(line);
      buf.erase(0, pos + 1);
    }
    if (buf.size() > 65536) {
      emit(buf);
      buf.clear();
    }
    if (static_cast<size_t>(n) < sizeof chunk) return;
  }
}

void Daemon::supervise_engine(std::shared_ptr<EngineRun> run, std::vector<std::string> argv) {
  if (long long d = Knobs::global().get_int("QBSIM_SPAWN_DELAY_MS", 0); d > 0) sleep_scaled(d);
  SpawnOptions o;
  o.argv = argv;
  std::vector<std::string> extra = {"QBSIM_INSTANCE_ID=" + run->instance_id,
                                    "QBSIM_ENGINE_STATE_FILE=" + run->state_file};
  if (cfg_.sim_control) extra.push_back("QBSIM_CONTROL=1");
  o.env = child_environment(extra);
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
  o.kill_with_parent = true;
  auto sp = spawn_process(o);
  if (!sp) {
    append_log("daemon", "ERROR: cannot start engine: " + sp.error());
    std::lock_guard lk(mu_);
    run->spawn_error = "cannot start engine: " + sp.error();
    run->ended = true;
    starting_ = false;
    --threads_;
    cv_.notify_all();
    return;
  }
  {
    std::lock_guard lk(mu_);
    run->pid = sp->pid;
    run->stdin_fd = sp->in_fd;
    run->started = std::chrono::steady_clock::now();
    engine_ = run;
    starting_ = false;
    cv_.notify_all();
  }
  append_log("daemon", "INFO: engine started with pid " + std::to_string(sp->pid));
  fcntl(sp->out_fd, F_SETFL, O_NONBLOCK);
  fcntl(sp->err_fd, F_SETFL, O_NONBLOCK);
  std::string out_buf, err_buf;
  auto emit_out = [&](const std::string& l) { append_log("stdout", l); };
  auto emit_err = [&](const std::string& l) { append_log("stderr", l); };
  int status = 0;
  for (;;) {
    pollfd p[2] = {{sp->out_fd, POLLIN, 0}, {sp->err_fd, POLLIN, 0}};
    ::poll(p, 2, 50);
    if (p[0].revents & POLLIN) read_lines(sp->out_fd, out_buf, emit_out);
    if (p[1].revents & POLLIN) read_lines(sp->err_fd, err_buf, emit_err);
    pid_t w = ::waitpid(sp->pid, &status, WNOHANG);
    if (w == sp->pid) break;
    if (w < 0 && errno != EINTR) break;
  }
  // Children of the engine may keep the pipes open (lingering): take what is there, no more.
  read_lines(sp->out_fd, out_buf, emit_out);
  read_lines(sp->err_fd, err_buf, emit_err);
  if (!out_buf.empty()) emit_out(out_buf);
  if (!err_buf.empty()) emit_err(err_buf);
  ::close(sp->out_fd);
  ::close(sp->err_fd);
  int code = decode_wait_status(status);
  append_log("daemon", "INFO: engine exited with code " + std::to_string(code));
  {
    std::lock_guard lk(mu_);
    if (run->stdin_fd >= 0) ::close(run->stdin_fd);
    run->stdin_fd = -1;
    run->exit_code = code;
    run->receipt = seal_receipt(*run);
    receipts_.push_back(*run->receipt);
    run->ended = true;
    last_exit_ = code;
    persist_receipts();
    --threads_;
    cv_.notify_all();
  }
  ::unlink(run->state_file.c_str());
}

// Caller holds mu_.
ojson Daemon::seal_receipt(EngineRun& run) {
  std::optional<uint64_t> prompt, completion;
  if (auto text = read_file(run.state_file)) {
    try {
      auto j = json::parse(*text);
      prompt = j.at("prompt_tokens_total").get<uint64_t>();
      completion = j.at("completion_tokens_total").get<uint64_t>();
    } catch (const std::exception&) {
    }
  } else {
    prompt = completion = 0;  // the engine never served a request
  }
  bool degraded =
      !prompt || !completion || Knobs::global().get_or("QBSIM_RECEIPT", "") == "degraded";
  std::string reason = run.stop_reason.empty() ? "exit" : run.stop_reason;
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                             run.started);
  ojson r;
  r["receiptId"] = new_uuid();
  r["createdAt"] = unix_ms();
  r["instanceId"] = run.instance_id;
  r["modelId"] = run.model_id;
  r["promptTokensTotal"] = degraded ? ojson(nullptr) : ojson(*prompt);
  r["completionTokensTotal"] = degraded ? ojson(nullptr) : ojson(*completion);
  r["uptimeS"] = static_cast<uint64_t>(up.count());
  r["drainComplete"] = run.term_sent && !run.force && run.exit_code == 0;
  r["degraded"] = degraded;
  r["bestEffort"] = run.force || reason == "exit";
  r["reason"] = reason;
  return r;
}

std::expected<std::optional<ojson>, std::string> Daemon::stop_engine(const std::string& reason,
                                                                     bool force) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, 15s, [&] { return !starting_; });
  if (!engine_ || engine_->ended) return std::optional<ojson>{};
  auto run = engine_;
  if (run->stop_reason.empty()) run->stop_reason = reason;
  run->force = run->force || force;
  run->term_sent = run->term_sent || !force;
  ::kill(run->pid, force ? SIGKILL : SIGTERM);
  auto grace = scaled(Knobs::global().get_int("QBSIM_STOP_GRACE_MS", 10000));
  if (!cv_.wait_for(lk, grace, [&] { return run->ended; })) {
    append_log("daemon", "WARNING: engine did not drain in time; killing it");
    ::kill(run->pid, SIGKILL);
    if (!cv_.wait_for(lk, 10s, [&] { return run->ended; }))
      return std::unexpected("engine did not exit");
  }
  return run->receipt;
}

void Daemon::on_engine_stop(Request& r, Conn& c) {
  auto b = body_json(r);
  if (!b || !b->is_object()) {
    c.respond_json(400, {{"detail", b ? "request body must be a JSON object" : b.error()}});
    return;
  }
  bool force = false;
  if (b->contains("force")) {
    if (!(*b)["force"].is_boolean() && !(*b)["force"].is_null()) {
      c.respond_json(400, {{"detail", "force must be a boolean"}});
      return;
    }
    force = (*b)["force"].is_boolean() && (*b)["force"].get<bool>();
  }
  auto res = stop_engine(force ? "force-stop" : "stop", force);
  if (!res) {
    c.respond_json(500, {{"detail", res.error()}});
    return;
  }
  ojson out;
  if (!*res) {
    out["stopped"] = false;
    out["already"] = true;
    out["accounting"] = nullptr;
  } else {
    out["stopped"] = true;
    out["already"] = false;
    out["accounting"] = **res;
  }
  c.respond_json_text(200, out.dump());
}

json Daemon::status_json() {
  std::lock_guard lk(mu_);
  bool running = engine_ && !engine_->ended && engine_->pid > 0;
  json j = {{"running", running}, {"starting", starting_}};
  if (running) {
    j["pid"] = engine_->pid;
    j["model"] = engine_->model;
    j["uptimeS"] = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - engine_->started)
                       .count();
  } else {
    j["pid"] = nullptr;
    j["model"] = nullptr;
    j["uptimeS"] = 0;
  }
  j["lastExitCode"] = last_exit_ ? json(*last_exit_) : json(nullptr);
  return j;
}

void Daemon::on_engine_status(Conn& c) {
  c.respond_json(200, status_json());
}

void Daemon::on_engine_metrics(Conn& c) {
  pid_t pid = -1;
  {
    std::lock_guard lk(mu_);
    if (engine_ && !engine_->ended) pid = engine_->pid;
  }
  json pids = json::array();
  uint64_t ram = 0, vram = 0;
  if (pid > 0) {
    for (pid_t p : process_tree(pid)) {
      if (!process_alive(p)) continue;
      pids.push_back(p);
      ram += process_rss_bytes(p);
    }
    vram = static_cast<uint64_t>(Knobs::global().get_int("QBSIM_VRAM_BYTES", 6442450944LL));
  }
  c.respond_json(200, {{"ramBytes", ram}, {"vramBytes", vram}, {"pids", pids}});
}

void Daemon::on_shutdown(Conn& c) {
  std::string mode = Knobs::global().get_or("QBSIM_SHUTDOWN", "");
  if (starts_with(mode, "status:")) {
    int st = static_cast<int>(parse_ll(mode.substr(7)).value_or(500));
    c.respond_json(st, {{"detail", "shutdown refused"}});
    return;
  }
  auto res = stop_engine("shutdown", false);
  if (mode == "drop")
    c.drop();
  else
    c.respond_json(200, {{"ok", true}, {"stopped", res && res->has_value()}});
  if (mode == "linger") {
    append_log("daemon",
               "WARNING: shutdown requested but the daemon lingers (QBSIM_SHUTDOWN=linger)");
    return;
  }
  append_log("daemon", "INFO: daemon shutting down");
  request_quit();
}

// ---- accounting ----

void Daemon::on_accounting_pending(Conn& c) {
  ojson list = ojson::array();
  {
    std::lock_guard lk(mu_);
    for (auto& r : receipts_) list.push_back(r);
  }
  ojson out;
  out["receipts"] = list;
  c.respond_json_text(200, out.dump());
}

void Daemon::on_accounting_ack(Request& r, Conn& c) {
  auto b = body_json(r);
  if (!b || !b->is_object() || !b->contains("receiptId") || !(*b)["receiptId"].is_string()) {
    c.respond_json(400, {{"detail", "receiptId must be a string"}});
    return;
  }
  std::string id = (*b)["receiptId"].get<std::string>();
  bool known = false;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(receipts_.begin(), receipts_.end(),
                           [&](const ojson& x) { return x["receiptId"] == id; });
    if (it != receipts_.end()) {
      receipts_.erase(it);
      known = true;
      persist_receipts();
    }
  }
  json out = {{"ok", true}};
  if (!known) out["known"] = false;
  c.respond_json(200, out);
}

// ---- persistence (with --state-dir) ----

void Daemon::persist_receipts() {
  if (cfg_.state_dir.empty()) return;
  ojson arr = ojson::array();
  for (auto& r : receipts_) arr.push_back(r);
  write_file_atomic(cfg_.state_dir + "/receipts.json", arr.dump(2));
}

void Daemon::persist_bench() {
  if (cfg_.state_dir.empty()) return;
  write_file_atomic(cfg_.state_dir + "/bench-profile.json", bench_profile_.dump(2));
}

void Daemon::load_state() {
  if (auto t = read_file(cfg_.state_dir + "/receipts.json")) {
    try {
      auto arr = ojson::parse(*t);
      for (auto& r : arr)
        if (r.is_object() && r.contains("receiptId")) receipts_.push_back(r);
    } catch (const std::exception&) {
    }
  }
  if (auto t = read_file(cfg_.state_dir + "/bench-profile.json")) {
    try {
      bench_profile_ = json::parse(*t);
    } catch (const std::exception&) {
    }
  }
}

// ---- checkpoint jobs ----

static std::optional<std::string> check_checkpoint_args(const std::vector<std::string>& a,
                                                        const std::string& id) {
  if (a.size() != 10) return "expected exactly ten arguments";
  const char* fixed[][2] = {
      {"--moe-backend", "offload"}, {"--dtype", "bfloat16"}, {"--shard-gib", "8"}};
  if (a[0] != "--model" || a[2] != "--out")
    return "arguments must start with --model <src> --out <staging>";
  for (int i = 0; i < 3; ++i)
    if (a[4 + 2 * i] != fixed[i][0] || a[5 + 2 * i] != fixed[i][1])
      return std::string("expected ") + fixed[i][0] + " " + fixed[i][1];
  const std::string& src = a[1];
  const std::string& out = a[3];
  if (id.empty() || src.size() <= id.size() ||
      src.compare(src.size() - id.size(), id.size(), id) != 0 ||
      src[src.size() - id.size() - 1] != '/')
    return "the source path must end with the model id";
  std::string staging = src.substr(0, src.size() - id.size()) + ".convert-" + id;
  if (out != staging) return "the staging path must be " + staging;
  return std::nullopt;
}

void Daemon::on_checkpoint_start(Request& r, Conn& c) {
  auto b = body_json(r);
  if (!b || !b->is_object() || !b->contains("id") || !(*b)["id"].is_string() ||
      !b->contains("args") || !(*b)["args"].is_array()) {
    c.respond_json(400, {{"detail", "body must hold args (array of strings) and id (string)"}});
    return;
  }
  std::vector<std::string> args;
  for (auto& a : (*b)["args"]) {
    if (!a.is_string()) {
      c.respond_json(400, {{"detail", "args must be strings"}});
      return;
    }
    args.push_back(a.get<std::string>());
  }
  std::string id = (*b)["id"].get<std::string>();
  if (auto bad = check_checkpoint_args(args, id)) {
    c.respond_json(400, {{"detail", "bad checkpoint arguments: " + *bad}});
    return;
  }
  auto job = std::make_shared<CheckpointJob>();
  job->id = id;
  {
    std::lock_guard lk(mu_);
    if (job_ && job_->state == "running") {
      c.respond_json(409, {{"detail", "a checkpoint job is already running"}});
      return;
    }
    job_ = job;
    ++threads_;
  }
  if (!mkdirs(args[3])) {
    std::lock_guard lk(mu_);
    job->state = "failed";
    job->exit_code = 2;
    --threads_;
    c.respond_json(500, {{"detail", "cannot create " + args[3]}});
    return;
  }
  std::vector<std::string> argv = {cfg_.qb_path, "checkpoint"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::thread([this, job, argv] { supervise_checkpoint(job, argv); }).detach();
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, 10s, [&] { return job->pid > 0 || job->state != "running"; });
  c.respond_json(200, {{"pid", job->pid > 0 ? json(job->pid) : json(nullptr)}});
}

void Daemon::supervise_checkpoint(std::shared_ptr<CheckpointJob> job,
                                  std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = argv;
  o.env = child_environment();
  o.pipe_stdout = true;
  o.merge_stderr = true;
  o.kill_with_parent = true;
  auto sp = spawn_process(o);
  if (!sp) {
    append_log("daemon", "ERROR: cannot start the converter: " + sp.error());
    std::lock_guard lk(mu_);
    job->state = "failed";
    job->exit_code = 127;
    --threads_;
    cv_.notify_all();
    return;
  }
  {
    std::lock_guard lk(mu_);
    job->pid = sp->pid;
    cv_.notify_all();
  }
  append_log("daemon",
             "INFO: checkpoint job " + job->id + " started with pid " + std::to_string(sp->pid));
  std::string buf;
  auto emit = [&](const std::string& line) {
    if (starts_with(line, "QBSIM_RESULT ")) {
      try {
        auto j = json::parse(line.substr(13));
        std::lock_guard lk(mu_);
        job->result = j;
      } catch (const std::exception&) {
      }
      return;
    }
    append_log("convert", line);
  };
  {
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(sp->out_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        emit(buf.substr(0, pos));
        buf.erase(0, pos + 1);
      }
    }
    if (!buf.empty()) emit(buf);
  }
  ::close(sp->out_fd);
  int status = 0;
  while (::waitpid(sp->pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = decode_wait_status(status);
  std::lock_guard lk(mu_);
  if (job->cancel_requested) {
    job->state = "cancelled";
  } else if (job->result && job->result->contains("state")) {
    job->state = (*job->result)["state"].get<std::string>();
    if (job->result->contains("exitCode") && (*job->result)["exitCode"].is_number_integer())
      job->exit_code = (*job->result)["exitCode"].get<int>();
  } else if (code == 0) {
    job->state = "done";
  } else {
    job->state = "failed";
    job->exit_code = code;
  }
  append_log("daemon", "INFO: checkpoint job " + job->id + " ended: " + job->state);
  --threads_;
  cv_.notify_all();
}

void Daemon::on_checkpoint_status(Conn& c) {
  std::lock_guard lk(mu_);
  if (!job_) {
    c.respond_json(200, {{"job", nullptr}});
    return;
  }
  ojson job;
  job["id"] = job_->id;
  job["state"] = job_->state;
  job["exitCode"] = job_->exit_code ? ojson(*job_->exit_code) : ojson(nullptr);
  ojson out;
  out["job"] = job;
  c.respond_json_text(200, out.dump());
}

void Daemon::on_checkpoint_cancel(Request& r, Conn& c) {
  auto b = body_json(r);
  std::string id;
  if (b && b->is_object() && b->contains("id") && (*b)["id"].is_string())
    id = (*b)["id"].get<std::string>();
  std::unique_lock lk(mu_);
  auto job = job_;
  if (job && job->state == "running" && (id.empty() || id == job->id)) {
    job->cancel_requested = true;
    if (job->pid > 0) ::kill(job->pid, SIGTERM);
    if (!cv_.wait_for(lk, 2s, [&] { return job->state != "running"; }) && job->pid > 0) {
      ::kill(job->pid, SIGKILL);
      cv_.wait_for(lk, 2s, [&] { return job->state != "running"; });
    }
  }
  lk.unlock();
  c.respond_json(200, {{"ok", true}});
}

// ---- bench ----

void Daemon::on_bench_profile(Conn& c) {
  std::lock_guard lk(mu_);
  c.respond_json_text(200, bench_profile_.is_null() ? "null" : bench_profile_.dump());
}

void Daemon::on_bench_run(Request& r, Conn& c) {
  std::vector<std::string> args;
  if (auto b = body_json(r); b && b->is_object() && b->contains("args") && (*b)["args"].is_array())
    for (auto& a : (*b)["args"])
      if (a.is_string()) args.push_back(a.get<std::string>());
  std::string mode = Knobs::global().get_or("QBSIM_BENCH", "ok");
  if (starts_with(mode, "status:")) {
    int st = static_cast<int>(parse_ll(mode.substr(7)).value_or(500));
    c.respond_json(st, {{"detail", "bench unavailable"}});
    return;
  }
  if (!c.start_stream(200, "text/event-stream")) return;
  auto& steps = bench_steps();
  long long total_ms = Knobs::global().get_int("QBSIM_BENCH_MS", 3000);
  append_log("daemon", "INFO: bench started");
  for (size_t i = 0; i < steps.size(); ++i) {
    sleep_scaled(total_ms / static_cast<long long>(steps.size()));
    json p = {{"done", i + 1}, {"total", steps.size()}, {"label", steps[i]}};
    std::string data = i % 4 == 3 ? json::array({i + 1, steps.size(), steps[i]}).dump() : p.dump();
    if (!c.write_raw("event: progress\ndata: " + data + "\n\n")) return;
    if (mode == "badjson" && i == 2) {
      c.write_raw("event: progress\ndata: {oops\n\n");
      return;
    }
    if (mode == "badutf8" && i == 2) {
      c.write_raw("event: progress\ndata: {\"label\":\"\xff\xfe\"}\n\n");
      return;
    }
    if (mode == "error" && i == steps.size() / 2) {
      c.write_raw("event: error\ndata: {\"message\":\"bench failed: simulated GPU fault\"}\n\n");
      return;
    }
  }
  if (mode == "noresult") return;
  json profile = make_bench_profile(bench_gpu_from_args(args));
  if (mode == "two-results") {
    json first = profile;
    first["threshold"] = 1.5;
    c.write_raw("event: result\ndata: " + first.dump() + "\n\n");
  }
  c.write_raw("event: result\ndata: " + profile.dump() + "\n\n");
  if (mode == "result-then-error") {
    c.write_raw("event: error\ndata: {\"message\":\"bench failed after its result\"}\n\n");
    return;
  }
  {
    std::lock_guard lk(mu_);
    bench_profile_ = profile;
    persist_bench();
  }
  append_log("daemon", "INFO: bench finished");
}

// ---- control API ----

json Daemon::state_json() {
  json st = status_json();
  std::lock_guard lk(mu_);
  if (engine_) {
    st["instanceId"] = engine_->instance_id;
    st["modelId"] = engine_->model_id;
    st["stopReason"] = engine_->stop_reason;
  }
  json j = {{"engine", st},
            {"pendingReceipts", receipts_.size()},
            {"port", port()},
            {"tokenRequired", cfg_.token.has_value()},
            {"stateDir", cfg_.state_dir},
            {"runDir", run_dir_},
            {"knobs", Knobs::global().overlay()},
            {"faults", faults_.describe()}};
  if (job_) j["checkpoint"] = {{"id", job_->id}, {"state", job_->state}, {"pid", job_->pid}};
  {
    std::lock_guard lk2(log_mu_);
    j["log"] = {{"nextSeq", next_seq_}, {"held", log_.size()}};
  }
  return j;
}

void Daemon::handle_control(Request& r, Conn& c) {
  auto b = body_json(r);
  if (!b) {
    c.respond_json(400, {{"detail", b.error()}});
    return;
  }
  const json& j = *b;
  if (r.path == "/_sim/state" && r.method == "GET") {
    c.respond_json(200, state_json());
  } else if (r.path == "/_sim/journal" && r.method == "GET") {
    size_t since = 0;
    if (auto it = r.query.find("since"); it != r.query.end())
      since = parse_ll(it->second).value_or(0);
    std::string path = r.query.count("path") ? r.query["path"] : "";
    c.respond_json(200, journal_.dump(since, path));
  } else if (r.path == "/_sim/journal/clear" && r.method == "POST") {
    journal_.clear();
    c.respond_json(200, {{"ok", true}});
  } else if (r.path == "/_sim/faults" && r.method == "GET") {
    c.respond_json(200, faults_.describe());
  } else if (r.path == "/_sim/faults" && r.method == "POST") {
    if (j.contains("clear"))
      faults_.clear(j["clear"].is_string() ? j["clear"].get<std::string>() : "");
    if (j.contains("faults")) {
      if (auto res = faults_.add_from_json(j["faults"]); !res) {
        c.respond_json(400, {{"detail", res.error()}});
        return;
      }
    }
    c.respond_json(200, faults_.describe());
  } else if (r.path == "/_sim/knobs" && r.method == "GET") {
    c.respond_json(200, Knobs::global().overlay());
  } else if (r.path == "/_sim/knobs" && r.method == "POST") {
    if (!j.is_object()) {
      c.respond_json(400, {{"detail", "knobs must be an object"}});
      return;
    }
    for (auto& [k, v] : j.items()) {
      if (v.is_null())
        Knobs::global().set(k, std::nullopt);
      else
        Knobs::global().set(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
    c.respond_json(200, Knobs::global().overlay());
  } else if (r.path == "/_sim/log" && r.method == "POST") {
    if (j.value("reset_seq", false)) reset_log_seq();
    if (j.contains("records") && j["records"].is_array()) {
      for (auto& rec : j["records"]) {
        if (rec.contains("raw"))
          append_raw_log(rec["raw"].get<std::string>());
        else if (rec.contains("raw_b64"))
          append_raw_log(base64_decode(rec["raw_b64"].get<std::string>()));
        else
          append_log(rec.value("kind", "stdout"), rec.value("text", ""));
      }
    }
    std::lock_guard lk(log_mu_);
    c.respond_json(200, {{"nextSeq", next_seq_}});
  } else if (r.path == "/_sim/engine/crash" && r.method == "POST") {
    std::lock_guard lk(mu_);
    if (!engine_ || engine_->ended) {
      c.respond_json(409, {{"detail", "no engine is running"}});
      return;
    }
    // Exit codes and the out-of-memory death go through the engine's stdin command channel.
    std::string cmd;
    if (j.value("oom", false))
      cmd = "oom\n";
    else if (j.contains("code"))
      cmd = "exit " + std::to_string(j["code"].get<int>()) + "\n";
    if (!cmd.empty() && engine_->stdin_fd >= 0) {
      (void)!::write(engine_->stdin_fd, cmd.data(), cmd.size());
    } else {
      ::kill(engine_->pid, j.value("signal", SIGKILL));
    }
    c.respond_json(200, {{"ok", true}, {"pid", engine_->pid}});
  } else if (r.path == "/_sim/crash" && r.method == "POST") {
    // Dies without answering; the engine child follows through PR_SET_PDEATHSIG.
    ::kill(::getpid(), SIGKILL);
  } else {
    c.respond_json(404, {{"detail", "unknown control endpoint"}});
  }
}

// ---- command line ----

int run_daemon_command(const std::vector<std::string>& args) {
  if (auto code = Knobs::global().get("QBSIM_DAEMON_EXIT"))
    return static_cast<int>(parse_ll(*code).value_or(1));
  ::setsid();  // outlives the app that started it
  DaemonConfig cfg;
  bool have_port = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--host" && value(v)) {
      cfg.host = v;
    } else if (a == "--port" && value(v)) {
      auto n = parse_ll(v);
      if (!n || *n < 0 || *n > 65535) {
        std::fprintf(stderr, "qb daemon: bad port %s\n", v.c_str());
        return 2;
      }
      cfg.port = static_cast<uint16_t>(*n);
      have_port = true;
    } else if (a == "--token" && value(v)) {
      cfg.token = v;
    } else if (a == "--state-dir" && value(v)) {
      cfg.state_dir = v;
    } else if (a == "--sim-control") {
      cfg.sim_control = true;
    } else {
      std::fprintf(stderr, "qb daemon: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!have_port) cfg.port = 19000;
  if (!cfg.token) cfg.token = Knobs::global().get("QUILLBERG_DAEMON_TOKEN");
  if (Knobs::global().get_or("QBSIM_CONTROL", "") == "1") cfg.sim_control = true;
  if (long long d = Knobs::global().get_int("QBSIM_DAEMON_HEALTH_AFTER_MS", 0); d > 0)
    sleep_scaled(d);
  Daemon d(cfg);
  if (auto r = d.start(); !r) {
    std::fprintf(stderr, "qb daemon: %s\n", r.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "qb daemon: listening on %s:%u\n", cfg.host.c_str(), d.port());
  // Bounded wait: a daemon left alone ends after QBSIM_DAEMON_MAX_S (default one week).
  auto max = std::chrono::seconds(Knobs::global().get_int("QBSIM_DAEMON_MAX_S", 7 * 24 * 3600));
  d.wait_for_quit(std::chrono::duration_cast<std::chrono::milliseconds>(max));
  d.stop();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace qbsim
