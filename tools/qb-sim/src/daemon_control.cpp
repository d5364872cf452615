// The control API (`/_sim/...`, with --sim-control): state, journal, faults, knobs, log
// records and crashes for the tests.
#include <signal.h>
#include <unistd.h>

#include "daemon_internal.hpp"
#include "util.hpp"

namespace qbsim {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// status_json() locks mu_ itself and the mutex is not recursive, so it has to be called before the
// lock here. engine_ is kept after its process ends, so the ids and stop reason of the last run
// stay readable until another engine replaces it.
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
  // The key is missing until a checkpoint job exists, so readers must not expect it.
  if (job_) j["checkpoint"] = {{"id", job_->id}, {"state", job_->state}, {"pid", job_->pid}};
  { j["log"] = {{"nextSeq", log_.next_seq()}, {"held", log_.held()}}; }
  return j;
}

Routes Daemon::control_routes() {
  // Every control call takes an optional JSON body; one that is not JSON is refused alike.
  using BodyFn = std::function<void(Request&, Conn&, const json&)>;
  // Wraps a handler so that it receives the parsed body. A blank body arrives as {}, which is why
  // GET routes can use it too. fn is moved into the returned lambda because the route outlives
  // this call.
  auto with_body = [](BodyFn fn) {
    return [fn = std::move(fn)](Request& r, Conn& c) {
      auto b = body_json(r);
      if (!b) return c.respond_json(400, {{"detail", b.error()}});
      fn(r, c, *b);
    };
  };
  Routes t;
  t.add("GET", "/_sim/state",
        with_body([this](Request&, Conn& c, const json&) { c.respond_json(200, state_json()); }))
      .add("GET", "/_sim/journal",
           with_body([this](Request& r, Conn& c, const json&) { on_sim_journal(r, c); }))
      .add("POST", "/_sim/journal/clear", with_body([this](Request&, Conn& c, const json&) {
             journal_.clear();
             c.respond_json(200, {{"ok", true}});
           }))
      .add("GET", "/_sim/faults", with_body([this](Request&, Conn& c, const json&) {
             c.respond_json(200, faults_.describe());
           }))
      .add("POST", "/_sim/faults",
           with_body([this](Request&, Conn& c, const json& j) { on_sim_faults(c, j); }))
      .add("GET", "/_sim/knobs", with_body([](Request&, Conn& c, const json&) {
             c.respond_json(200, Knobs::global().overlay());
           }))
      .add("POST", "/_sim/knobs",
           with_body([](Request&, Conn& c, const json& j) { on_sim_knobs(c, j); }))
      .add("POST", "/_sim/log",
           with_body([this](Request&, Conn& c, const json& j) { on_sim_log(c, j); }))
      .add("POST", "/_sim/engine/crash",
           with_body([this](Request&, Conn& c, const json& j) { on_sim_engine_crash(c, j); }))
      .add("POST", "/_sim/crash", with_body([](Request&, Conn&, const json&) {
             // Dies without answering; the engine child follows through PR_SET_PDEATHSIG.
             ::kill(::getpid(), SIGKILL);
           }));
  return t;
}

void Daemon::on_sim_journal(Request& r, Conn& c) {
  // A missing or non-numeric "since" counts as 0.
  size_t since = 0;
  if (auto it = r.query.find("since"); it != r.query.end())
    since = parse_ll(it->second).value_or(0);
  std::string path = r.query.count("path") ? r.query["path"] : "";
  c.respond_json(200, journal_.dump(since, path));
}

// Clears before it adds, so one request can swap the whole set. If the new list is refused, the
// clearing has already happened.
void Daemon::on_sim_faults(Conn& c, const json& j) {
  if (j.contains("clear"))
    faults_.clear(j["clear"].is_string() ? j["clear"].get<std::string>() : "");
  if (j.contains("faults")) {
    if (auto res = faults_.add_from_json(j["faults"]); !res) {
      c.respond_json(400, {{"detail", res.error()}});
      return;
    }
  }
  c.respond_json(200, faults_.describe());
}

// Changes the process-wide knobs and answers with the resulting overlay. A null value hands set()
// an empty optional in place of a text.
void Daemon::on_sim_knobs(Conn& c, const json& j) {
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
}

// The reset comes first, so records in the same request are numbered from the restarted sequence.
// In a record "raw" wins over "raw_b64", which carries bytes that a JSON string cannot hold;
// otherwise kind and text make a normal entry.
void Daemon::on_sim_log(Conn& c, const json& j) {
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
  c.respond_json(200, {{"nextSeq", log_.next_seq()}});
}

// Leaves stop_reason unset, so if no stop was asked for, the receipt gives the reason "exit".
// Holding mu_ throughout keeps the supervisor from closing stdin_fd between the check and the
// write.
void Daemon::on_sim_engine_crash(Conn& c, const json& j) {
  std::lock_guard lk(mu_);
  if (!engine_ || engine_->ended) {
    c.respond_json(409, {{"detail", "no engine is running"}});
    return;
  }
  // Exit codes and the out-of-memory death go through the engine's stdin command channel.
  std::string cmd;
  // "oom" wins over "code", and a code of 3 is sent as "exit 3". With neither, or with stdin
  // closed, the engine gets the given signal, SIGKILL by default.
  if (j.value("oom", false))
    cmd = "oom\n";
  else if (j.contains("code"))
    cmd = "exit " + std::to_string(j["code"].get<int>()) + "\n";
  if (!cmd.empty() && engine_->stdin_fd >= 0) {
    (void)!::write(engine_->stdin_fd, cmd.data(), cmd.size());
  } else {
    ::kill(engine_->pid, j.value("signal", SIGKILL));
  }
  // Sent without waiting for the death, so a test has to poll the status to see the engine gone.
  c.respond_json(200, {{"ok", true}, {"pid", engine_->pid}});
}

}  // namespace qbsim
