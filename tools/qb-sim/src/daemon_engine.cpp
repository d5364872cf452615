// Engine supervision: starting the `qb serve` child, following its output into the log,
// stopping it and sealing its accounting receipt.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "daemon_internal.hpp"
#include "util.hpp"

namespace qbsim {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

static std::string model_id_of(const std::string& model) {
  return path_basename(model);
}

// Validates the body, claims the single engine slot, hands the run to a supervisor thread and
// waits for a pid. A 200 means that the process was spawned, not that it is ready to serve.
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
  // The integer test comes before get(), so 8080.5 is refused and not cut to 8080.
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
  // Shared with the supervisor thread, which may go on using it after this handler has timed out
  // and returned.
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
    // Check and claim share one lock, so two simultaneous starts cannot both pass. starting_
    // covers the time until the supervisor publishes engine_; an ended engine does not block a new
    // one.
    if (starting_ || (engine_ && !engine_->ended)) {
      c.respond_json(409, {{"detail", "an engine is already running"}});
      return;
    }
    starting_ = true;
    // Counted here and not inside the thread, so stop() cannot see zero while the thread is still
    // about to run.
    ++threads_;
  }
  std::string cmdline;
  for (auto& a : argv) cmdline += (cmdline.empty() ? "" : " ") + a;
  append_log("daemon", "INFO: starting engine: " + cmdline);
  // The supervisor forks the engine and lives until it exits (PR_SET_PDEATHSIG follows the thread).
  std::thread([this, run, argv] { supervise_engine(run, argv); }).detach();
  std::unique_lock lk(mu_);
  // Wakes on a pid or on a spawn failure. After 15 s the client gets a 500, but the supervisor
  // carries on and the engine may still come up.
  cv_.wait_for(lk, 15s, [&] { return run->pid > 0 || run->ended; });
  if (run->pid > 0) {
    c.respond_json(200, {{"pid", run->pid}});
  } else {
    std::string err = run->spawn_error.empty() ? "engine did not start in time" : run->spawn_error;
    c.respond_json(500, {{"detail", err}});
  }
}

// Reads what the non-blocking pipe holds and emits the complete lines without their line ending.
// The rest waits in buf: "ab\ncd" emits "ab" and keeps "cd" for the next call.
static void read_lines(int fd, std::string& buf,
                       const std::function<void(const std::string&)>& emit) {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // Covers end of file as well as an empty pipe, where read() returns -1.
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      emit(line);
      buf.erase(0, pos + 1);
    }
    // At this point buf holds no newline. Emitting it past 64 KiB keeps output without line breaks
    // from growing the buffer without limit.
    if (buf.size() > 65536) {
      emit(buf);
      buf.clear();
    }
    // A short read means the pipe is drained for now.
    if (static_cast<size_t>(n) < sizeof chunk) return;
  }
}

// Runs on its own thread for the engine's whole life: spawns it, publishes it, copies its output
// to the log, reaps it and seals its receipt. Each way out must set ended, lower threads_ and
// notify, or the waiters run into their timeouts.
void Daemon::supervise_engine(std::shared_ptr<EngineRun> run, std::vector<std::string> argv) {
  if (long long d = Knobs::global().get_int("QBSIM_SPAWN_DELAY_MS", 0); d > 0) sleep_scaled(d);
  SpawnOptions o;
  o.argv = argv;
  // Tells the child where to keep its token counters; seal_receipt() reads that file after the
  // exit.
  std::vector<std::string> extra = {"QBSIM_INSTANCE_ID=" + run->instance_id,
                                    "QBSIM_ENGINE_STATE_FILE=" + run->state_file};
  if (cfg_.sim_control) extra.push_back("QBSIM_CONTROL=1");
  o.env = child_environment(extra);
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
  o.kill_with_parent = true;
  auto sp = spawn_process(o);
  if (!sp) {
    append_log("daemon", "ERROR: cannot start engine: " + sp.error());
    // engine_ is not touched here, so a failed start leaves the previous run in the status, and no
    // receipt is made.
    std::lock_guard lk(mu_);
    run->spawn_error = "cannot start engine: " + sp.error();
    run->ended = true;
    starting_ = false;
    --threads_;
    cv_.notify_all();
    return;
  }
  {
    // The pid, the stdin pipe and engine_ appear under the same lock that clears starting_,
    // leaving no gap in which a second start could pass.
    std::lock_guard lk(mu_);
    run->pid = sp->pid;
    run->stdin_fd = sp->in_fd;
    run->started = std::chrono::steady_clock::now();
    engine_ = run;
    starting_ = false;
    cv_.notify_all();
  }
  append_log("daemon", "INFO: engine started with pid " + std::to_string(sp->pid));
  // read_lines() reads again after a full chunk; on a blocking pipe that read could hang this
  // loop.
  fcntl(sp->out_fd, F_SETFL, O_NONBLOCK);
  fcntl(sp->err_fd, F_SETFL, O_NONBLOCK);
  std::string out_buf, err_buf;
  auto emit_out = [&](const std::string& l) { append_log("stdout", l); };
  auto emit_err = [&](const std::string& l) { append_log("stderr", l); };
  int status = 0;
  for (;;) {
    // The 50 ms timeout bounds how late an exit is noticed, since poll() does not report the death
    // of a child.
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
  // A last line without a newline would otherwise be lost.
  if (!out_buf.empty()) emit_out(out_buf);
  if (!err_buf.empty()) emit_err(err_buf);
  ::close(sp->out_fd);
  ::close(sp->err_fd);
  int code = decode_wait_status(status);
  append_log("daemon", "INFO: engine exited with code " + std::to_string(code));
  {
    // One critical section, so whoever wakes on ended also finds the receipt. exit_code has to be
    // set before seal_receipt(), which derives drainComplete from it.
    std::lock_guard lk(mu_);
    if (run->stdin_fd >= 0) ::close(run->stdin_fd);
    // Marks the command channel as closed; the descriptor number may soon belong to another file.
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
  // Stays empty when the file exists but does not parse or lacks a counter. That makes the receipt
  // degraded, unlike a missing file, which counts as zero tokens.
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
  // No recorded reason means that nobody asked for the stop: the engine ended by itself.
  std::string reason = run.stop_reason.empty() ? "exit" : run.stop_reason;
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                             run.started);
  ojson r;
  r["receiptId"] = new_uuid();
  r["createdAt"] = unix_ms();
  r["instanceId"] = run.instance_id;
  r["modelId"] = run.model_id;
  // A degraded receipt carries null for both counts, so an unknown amount cannot be taken for
  // zero.
  r["promptTokensTotal"] = degraded ? ojson(nullptr) : ojson(*prompt);
  r["completionTokensTotal"] = degraded ? ojson(nullptr) : ojson(*completion);
  r["uptimeS"] = static_cast<uint64_t>(up.count());
  // True only when SIGTERM was sent, no force was used and the engine exited with 0. An engine
  // killed after its grace period therefore does not count as drained.
  r["drainComplete"] = run.term_sent && !run.force && run.exit_code == 0;
  r["degraded"] = degraded;
  r["bestEffort"] = run.force || reason == "exit";
  r["reason"] = reason;
  return r;
}

// Sends SIGTERM, or SIGKILL when forced, and waits for the supervisor to finish the run. The waits
// release mu_, which the supervisor needs to set ended.
std::expected<std::optional<ojson>, std::string> Daemon::stop_engine(const std::string& reason,
                                                                     bool force) {
  std::unique_lock lk(mu_);
  // An engine still being spawned has no pid to signal, so a start in progress is allowed to
  // settle first.
  cv_.wait_for(lk, 15s, [&] { return !starting_; });
  if (!engine_ || engine_->ended) return std::optional<ojson>{};
  // A copy is needed: while a wait has mu_ released, a new start may replace engine_ once this run
  // has ended.
  auto run = engine_;
  // The first reason stays: a shutdown that arrives during a "stop" still gives a receipt with
  // "stop". force and term_sent likewise stay set once true.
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
  // Filled in before ended was set, so it holds a value here.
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
    // null is accepted and means the same as false.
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
  // Stopping when nothing runs is not an error: the client gets 200 with "already": true, so it
  // can repeat the call.
  if (!*res) {
    out["stopped"] = false;
    out["already"] = true;
    out["accounting"] = nullptr;
  } else {
    out["stopped"] = true;
    out["already"] = false;
    // The first * unwraps the expected, the second the optional receipt.
    out["accounting"] = **res;
  }
  c.respond_json_text(200, out.dump());
}

// Takes mu_ itself, so it must not be called with the lock held. The keys are the same whether or
// not an engine runs; pid and model are null without one.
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
  // Null until a first engine has exited; a later start does not reset it.
  j["lastExitCode"] = last_exit_ ? json(*last_exit_) : json(nullptr);
  return j;
}

void Daemon::on_engine_status(Conn& c) {
  c.respond_json(200, status_json());
}

void Daemon::on_engine_metrics(Conn& c) {
  // Only the pid is copied under the lock, so the process walk does not hold up other handlers.
  pid_t pid = -1;
  {
    std::lock_guard lk(mu_);
    if (engine_ && !engine_->ended) pid = engine_->pid;
  }
  json pids = json::array();
  uint64_t ram = 0, vram = 0;
  if (pid > 0) {
    for (pid_t p : process_tree(pid)) {
      // A process can exit between the listing and this look at it.
      if (!process_alive(p)) continue;
      pids.push_back(p);
      ram += process_rss_bytes(p);
    }
    // A knob and not a measurement; the default is 6 * 1024^3 bytes. Without an engine it is
    // reported as 0.
    vram = static_cast<uint64_t>(Knobs::global().get_int("QBSIM_VRAM_BYTES", 6442450944LL));
  }
  c.respond_json(200, {{"ramBytes", ram}, {"vramBytes", vram}, {"pids", pids}});
}

}  // namespace qbsim
