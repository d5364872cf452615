/*
 * Runs the daemon from its command line to process exit and answers the health, shutdown,
 * accounting and bench endpoints. start() prepares the run folder, saved state, faults and route
 * tables, and only then listens. A request passes admit() first; handle() then journals it, may
 * play an injected fault and dispatches it to a route. Handlers and the detached supervisor
 * threads share receipts, the engine, the job and the quit flag under mu_, and cv_ announces
 * changes. POST /shutdown only raises the quit flag; the thread waiting in wait_for_quit() then
 * calls stop(), which ends the children before the server.
 */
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
#include "daemon_internal.hpp"
#include "util.hpp"

namespace qbsim {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

static std::string default_version() {
  return Knobs::global().get_or("QBSIM_VERSION", "0.2.0");
}

// Without a configured path the children run this same executable under another subcommand, such
// as `serve` for the engine.
Daemon::Daemon(DaemonConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.qb_path.empty()) cfg_.qb_path = self_exe();
}

// After an explicit stop() this call returns at once, because stopped_ is already set.
Daemon::~Daemon() {
  stop();
}

std::expected<void, std::string> Daemon::start() {
  // Checked before anything touches the disk, so a refused host leaves no folder behind.
  if (!is_loopback_host(cfg_.host) && !nonloopback_allowed())
    return std::unexpected("refusing to listen on non-loopback host " + cfg_.host +
                           " (set QBSIM_ALLOW_NONLOOPBACK=1)");
  // With a state dir, the run folder lies inside it and earlier receipts and the bench profile are
  // read back. Otherwise a private folder is made, which stop() removes again.
  if (!cfg_.state_dir.empty()) {
    if (!mkdirs(cfg_.state_dir))
      return std::unexpected("cannot create state dir " + cfg_.state_dir);
    run_dir_ = cfg_.state_dir + "/run";
    mkdirs(run_dir_);
    // Needs no lock: the server is not listening yet, so no handler can touch receipts_ or
    // bench_profile_.
    load_state();
  } else {
    // mkdtemp() writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/qbsim-daemon-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::unexpected("cannot create a run folder");
    run_dir_ = tmpl;
  }
  // Text that does not parse and entries the fault book rejects both make start() fail, so a
  // mistyped fault is not silently ignored.
  if (auto f = Knobs::global().get("QBSIM_FAULTS")) {
    try {
      if (auto r = faults_.add_from_json(json::parse(*f)); !r)
        return std::unexpected("QBSIM_FAULTS: " + r.error());
    } catch (const std::exception& e) {
      return std::unexpected(std::string("QBSIM_FAULTS is not JSON: ") + e.what());
    }
  }
  // Both tables must be filled before listen(), since handle() dispatches through them as soon as
  // requests arrive.
  api_ = api_routes();
  control_ = control_routes();
  ServerOptions opts;
  opts.gate = [this](const Request& r, Conn& c) { return admit(r, c); };
  opts.max_body = kMaxBody;
  auto s = HttpServer::listen(
      cfg_.host, cfg_.port, [this](Request& r, Conn& c) { handle(r, c); }, opts);
  if (!s) return std::unexpected(s.error());
  server_ = std::move(*s);
  // Logs port() and not cfg_.port, which is still 0 when the system picked the port.
  append_log("daemon", "INFO: qb daemon listening on " + cfg_.host + ":" + std::to_string(port()));
  return {};
}

uint16_t Daemon::port() const {
  return server_ ? server_->port() : 0;
}

// True when a quit was requested, false when `max` ran out. quit_ stays set, so a request made
// before the wait is not lost.
bool Daemon::wait_for_quit(std::chrono::milliseconds max) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, max, [&] { return quit_; });
}

// Called from the /shutdown handler, so it only sets the flag and leaves the teardown to the
// thread that wakes in wait_for_quit().
void Daemon::request_quit() {
  std::lock_guard lk(mu_);
  quit_ = true;
  cv_.notify_all();
}

// The order matters: the engine goes first so that its receipt is sealed and saved, then a running
// checkpoint job, the log streams and the server. The run folder goes last, since supervisors
// still use files in it.
void Daemon::stop() {
  {
    // Test and set under one lock, so of several callers just one does the teardown.
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  (void)stop_engine("shutdown", false);
  {
    std::unique_lock lk(mu_);
    // The pid check matters: kill() with pid 0 would signal the daemon's whole process group.
    if (job_ && job_->state == "running" && job_->pid > 0) {
      job_->cancel_requested = true;
      ::kill(job_->pid, SIGKILL);
    }
  }
  // Followers of /engine/logs hold long-lived responses, so their streams are closed before the
  // server is told to stop.
  log_.close_streams();
  if (server_) server_->stop();
  {
    // Supervisor threads are detached and use this object, so they cannot be joined; threads_
    // counts them instead. The wait is bounded to 10 s so that a stuck child cannot block the exit
    // for good.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return threads_ == 0; });
  }
  // The private run folder (engine state files) goes with the daemon unless it is the state dir's.
  if (cfg_.state_dir.empty() && !run_dir_.empty()) {
    // rmdir() needs an empty folder, so the entries are unlinked first.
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
  log_.append(kind, text);
}

void Daemon::append_raw_log(const std::string& raw) {
  log_.append_raw(raw);
}

void Daemon::reset_log_seq() {
  log_.reset_seq();
}

// ---- dispatch ----

std::expected<json, std::string> body_json(const Request& r) {
  // A blank body counts as {}, so calls whose fields are optional work without one. Other JSON
  // types pass as well, and callers that need an object must check for it.
  if (trim(r.body).empty()) return json::object();
  try {
    return json::parse(r.body);
  } catch (const std::exception&) {
    return std::unexpected("request body is not valid JSON");
  }
}

// Answers the request itself whenever it returns false. Control paths need --sim-control and a
// loopback peer but no token; other paths need the token if one is set, except /health, which can
// be probed without it.
bool Daemon::admit(const Request& r, Conn& c) {
  // A page in a browser can reach loopback: a foreign Host (DNS rebinding) and the "simple"
  // cross-site POSTs (text/plain, forms) are refused before anything else is read.
  if (!host_header_ok(r, cfg_.host, port())) {
    c.respond_json(
        403, {{"detail", "Host must be a loopback name with port " + std::to_string(port())}});
    return false;
  }
  if (starts_with(r.path, "/_sim/")) {
    // Gives the same 404 as an unknown path, so the control API does not show when it is off.
    if (!cfg_.sim_control) {
      c.respond_json(404, {{"detail", "not found"}});
      return false;
    }
    // Matters when QBSIM_ALLOW_NONLOOPBACK lets the daemon listen on an outside address.
    if (!r.peer_loopback) {
      c.respond_json(403, {{"detail", "control API is loopback-only"}});
      return false;
    }
  } else if (cfg_.token && r.path != "/health") {
    auto t = r.header("X-QB-Token");
    if (!t || *t != *cfg_.token) {
      c.respond_json(401, {{"detail", "invalid or missing token"}});
      return false;
    }
  }
  // Holds for a POST with an empty body too: /engine/stop without fields still needs the header.
  if (r.method == "POST" && media_type(r) != "application/json") {
    c.respond_json(415, {{"detail", "Content-Type must be application/json"}});
    return false;
  }
  return true;
}

// Control calls are journaled but skip the faults, so an injected fault cannot cut a test off from
// the API that clears it.
void Daemon::handle(Request& r, Conn& c) {
  journal_.record(r);
  if (starts_with(r.path, "/_sim/")) {
    if (!control_.dispatch(r, c)) c.respond_json(404, {{"detail", "unknown control endpoint"}});
    return;
  }
  // When apply_fault() returns false the request goes on to its normal handler, so a fault need
  // not replace the answer.
  if (auto f = faults_.take(r.method, r.path); f && apply_fault(*f, c)) return;
  if (!api_.dispatch(r, c)) c.respond_json(404, {{"detail", "not found"}});
}

Routes Daemon::api_routes() {
  Routes t(/*answer_405=*/true);
  t.add("GET", "/health", [this](Request&, Conn& c) { on_health(c); })
      .add("POST", "/engine/start", [this](Request& r, Conn& c) { on_engine_start(r, c); })
      .add("POST", "/engine/stop", [this](Request& r, Conn& c) { on_engine_stop(r, c); })
      .add("GET", "/engine/status", [this](Request&, Conn& c) { on_engine_status(c); })
      .add("GET", "/engine/metrics", [this](Request&, Conn& c) { on_engine_metrics(c); })
      .add("POST", "/shutdown", [this](Request&, Conn& c) { on_shutdown(c); })
      .add("GET", "/engine/logs",
           [this](Request& r, Conn& c) {
             // Tells the log stream that the server is gone or stopping, so that a follower can
             // end.
             log_.stream(r, c, [this] { return !server_ || server_->stopping(); });
           })
      .add("GET", "/accounting/pending", [this](Request&, Conn& c) { on_accounting_pending(c); })
      .add("POST", "/accounting/ack", [this](Request& r, Conn& c) { on_accounting_ack(r, c); })
      .add("POST", "/checkpoint/start", [this](Request& r, Conn& c) { on_checkpoint_start(r, c); })
      .add("GET", "/checkpoint/status", [this](Request&, Conn& c) { on_checkpoint_status(c); })
      .add("POST", "/checkpoint/cancel",
           [this](Request& r, Conn& c) { on_checkpoint_cancel(r, c); })
      .add("GET", "/bench/profile", [this](Request&, Conn& c) { on_bench_profile(c); })
      .add("POST", "/bench/run", [this](Request& r, Conn& c) { on_bench_run(r, c); });
  return t;
}

void Daemon::on_health(Conn& c) {
  if (Knobs::global().get_or("QBSIM_DAEMON_NEVER_HEALTHY", "") == "1") {
    c.respond_json(503, {{"detail", "daemon is not ready"}});
    return;
  }
  json j = {{"status", "ok"}};
  // "absent" leaves the version key out, "null" sends a JSON null, and other text is sent as the
  // version itself.
  std::string hv = Knobs::global().get_or("QBSIM_HEALTH_VERSION", default_version());
  if (hv == "absent") {
  } else if (hv == "null") {
    j["version"] = nullptr;
  } else {
    j["version"] = hv;
  }
  c.respond_json(200, j);
}

// QBSIM_SHUTDOWN picks the behaviour: "status:N" refuses and leaves the engine running, "drop"
// stops everything but closes the connection unanswered, "linger" stops the engine and answers 200
// while the daemon stays up.
void Daemon::on_shutdown(Conn& c) {
  std::string mode = Knobs::global().get_or("QBSIM_SHUTDOWN", "");
  if (starts_with(mode, "status:")) {
    // The prefix is 7 characters long, so "status:503" gives 503; a number that does not parse
    // gives 500.
    int st = static_cast<int>(parse_ll(mode.substr(7)).value_or(500));
    c.respond_json(st, {{"detail", "shutdown refused"}});
    return;
  }
  // Runs before the answer, so "stopped" can report the outcome: true only if an engine was
  // running and ended.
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
  // Comes after the answer, because the quit lets the main thread tear the server down.
  request_quit();
}

// ---- accounting ----

void Daemon::on_accounting_pending(Conn& c) {
  // Copied under the lock and sent after it, so a slow client does not hold mu_. The ordered type
  // keeps the key order of seal_receipt().
  ojson list = ojson::array();
  {
    std::lock_guard lk(mu_);
    for (auto& r : receipts_) list.push_back(r);
  }
  ojson out;
  out["receipts"] = list;
  c.respond_json_text(200, out.dump());
}

// A receipt stays pending until it is acknowledged here. An unknown id still gets 200, with
// "known": false, so a client may repeat an ack whose answer it lost.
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
      // Saved under the same lock as the erase, so the file follows the list in order.
      persist_receipts();
    }
  }
  json out = {{"ok", true}};
  if (!known) out["known"] = false;
  c.respond_json(200, out);
}

// ---- persistence (with --state-dir) ----

void Daemon::persist_receipts() {
  // Reads receipts_, so the caller must hold mu_. The whole list is rewritten on each change.
  if (cfg_.state_dir.empty()) return;
  ojson arr = ojson::array();
  for (auto& r : receipts_) arr.push_back(r);
  write_file_atomic(cfg_.state_dir + "/receipts.json", arr.dump(2));
}

// The caller must hold mu_, as for the receipts.
void Daemon::persist_bench() {
  if (cfg_.state_dir.empty()) return;
  write_file_atomic(cfg_.state_dir + "/bench-profile.json", bench_profile_.dump(2));
}

// A missing or corrupt file does not stop the daemon from starting. Entries without a receiptId
// are dropped, because the lookup in on_accounting_ack() relies on that key.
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
      // Assigned only once the parse succeeded, so a corrupt file leaves the profile null.
      bench_profile_ = json::parse(*t);
    } catch (const std::exception&) {
    }
  }
}

// ---- bench ----

void Daemon::on_bench_profile(Conn& c) {
  std::lock_guard lk(mu_);
  c.respond_json_text(200, bench_profile_.is_null() ? "null" : bench_profile_.dump());
}

// Streams scripted progress as server-sent events, then a result. QBSIM_BENCH selects a failure at
// a set point, and the profile is stored only when the handler reaches its end.
void Daemon::on_bench_run(Request& r, Conn& c) {
  std::vector<std::string> args;
  if (auto b = body_json(r); b && b->is_object() && b->contains("args") && (*b)["args"].is_array())
    for (auto& a : (*b)["args"])
      if (a.is_string()) args.push_back(a.get<std::string>());
  std::string mode = Knobs::global().get_or("QBSIM_BENCH", "ok");
  // Decided before start_stream(), since the status can no longer change once the stream has
  // begun.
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
    // Integer division spreads the total over the steps: 3000 ms over 7 steps would be 428 ms
    // each.
    sleep_scaled(total_ms / static_cast<long long>(steps.size()));
    json p = {{"done", i + 1}, {"total", steps.size()}, {"label", steps[i]}};
    // At i = 3, 7, 11 and so on the data is the array [done, total, label] and not an object, so
    // clients meet both shapes.
    std::string data = i % 4 == 3 ? json::array({i + 1, steps.size(), steps[i]}).dump() : p.dump();
    if (!c.write_raw("event: progress\ndata: " + data + "\n\n")) return;
    if (mode == "badjson" && i == 2) {
      c.write_raw("event: progress\ndata: {oops\n\n");
      return;
    }
    // Written as raw bytes because dump() throws on invalid UTF-8.
    if (mode == "badutf8" && i == 2) {
      c.write_raw("event: progress\ndata: {\"label\":\"\xff\xfe\"}\n\n");
      return;
    }
    // With 8 steps this would fire at i = 4, after the fifth progress event.
    if (mode == "error" && i == steps.size() / 2) {
      c.write_raw("event: error\ndata: {\"message\":\"bench failed: simulated GPU fault\"}\n\n");
      return;
    }
  }
  if (mode == "noresult") return;
  json profile = make_bench_profile(bench_gpu_from_args(args));
  if (mode == "two-results") {
    // The two results differ in threshold; the second is the one stored below.
    json first = profile;
    first["threshold"] = 1.5;
    c.write_raw("event: result\ndata: " + first.dump() + "\n\n");
  }
  c.write_raw("event: result\ndata: " + profile.dump() + "\n\n");
  // Returns before the store, so /bench/profile keeps the earlier profile.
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

// ---- command line ----

int run_daemon_command(const std::vector<std::string>& args) {
  if (auto code = Knobs::global().get("QBSIM_DAEMON_EXIT"))
    return static_cast<int>(parse_ll(*code).value_or(1));
  ::setsid();  // outlives the app that started it
  DaemonConfig cfg;
  bool have_port = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it. At the end of the list it returns false, so a
    // trailing "--port" falls through to the unknown-argument error.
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
      // Checked before the narrowing cast, which would turn 65536 into 0.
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
  // have_port tells a missing --port from an explicit 0, which asks for a free port.
  if (!have_port) cfg.port = 19000;
  if (!cfg.token) cfg.token = Knobs::global().get("QUILLBERG_DAEMON_TOKEN");
  if (Knobs::global().get_or("QBSIM_CONTROL", "") == "1") cfg.sim_control = true;
  // Sleeps before the socket exists, so clients cannot connect until the delay has passed.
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
  // Called explicitly because _exit() below runs no destructors. It also skips the stdio flush,
  // hence the two fflush() calls, and static destructors, which a supervisor thread still alive
  // could otherwise run into.
  d.stop();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace qbsim
