#include "engine/warmup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "config/atomic_write.hpp"
#include "config/settings_keys.hpp"
#include "daemon/control.hpp"
#include "engine/probe.hpp"
#include "engine/record_file.hpp"
#include "platform/env.hpp"

namespace qb::engine {

// One warm-up. pid 0: requested, not started. Killing happens under mu and only while
// the child is not reaped, so a reused pid is never signalled.
struct WarmupProc {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = 0;
  bool reaped = false;
};

namespace {

using ProcPtr = std::shared_ptr<WarmupProc>;

// Removes the entry only when it is still this warm-up's (a later warm-up of the same
// model may have taken the slot after a cancel). True when it was there.
bool remove_own(Warmups& table, const std::string& id, const ProcPtr& me) {
  std::lock_guard lk(table.mu);
  auto it = table.entries.find(id);
  if (it == table.entries.end() || it->second != me) return false;
  table.entries.erase(it);
  return true;
}

void kill_warmup(const ProcPtr& p) {
  std::unique_lock lk(p->mu);
  if (p->pid <= 0 || p->reaped) return;
  auto tree = platform::signal_process_tree(p->pid);
  // The warm-up's own thread reaps it; wait for that, bounded so a stuck reader cannot
  // hold the canceller for ever.
  p->cv.wait_for(lk, std::chrono::seconds(5), [&] { return p->reaped; });
  lk.unlock();
  platform::wait_processes_gone(tree, std::chrono::seconds(2));
}

bool has_config_json(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat((dir / "config.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads stderr line by line: "warmup:" lines are relayed, the last other non-blank line
// is kept as the diagnostic. Stops at the end, a read error or a line that is not UTF-8.
std::string pump_stderr(int fd, const EventSink& sink) {
  std::string last, pending;
  char buf[8192];
  auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::is_valid_utf8(line)) return false;
    if (line.starts_with("warmup:"))
      emit_warmup_log(sink, line);
    else if (!text::is_blank(line))
      last = std::move(line);
    return true;
  };
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!pending.empty()) take(std::move(pending));
      return last;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      if (!take(pending.substr(start, nl - start))) return last;
      start = nl + 1;
    }
    pending.erase(0, start);
  }
}

}  // namespace

std::string warmup_exit_text(const platform::ExitStatus& st) {
  if (st.signal != 0) return platform::exit_text(st);
  auto code = static_cast<std::int32_t>(st.code);
  if (code < 0) return fmt::format("exit code: 0x{:x}", static_cast<std::uint32_t>(code));
  return fmt::format("exit code: {}", code);
}

daemon::DaemonClient daemon_client_from_settings(platform::SecretStore& secrets,
                                                 const daemon::DaemonPortChoice& choice,
                                                 const platform::ListenerTables& tables) {
  auto url = config::settings_daemon_url();
  std::uint16_t port = url ? 0 : choice.get(tables);
  std::string base = url ? *url : fmt::format("http://127.0.0.1:{}", port);
  auto c = daemon::new_daemon_client(std::move(base), config::settings_daemon_token(secrets));
  // Another user's daemon on the built-in address is not asked, as for the start-up client.
  if (!url)
    daemon::refuse_foreign_listener(
        c, port, [tables](std::uint16_t p) { return daemon::foreign_listener(p, tables); });
  return c;
}

void emit_warmup_log(const EventSink& sink, std::string_view text) {
  emit_engine_log(sink, "stderr", text, "line");
}

void start_kernel_warmup(const EngineRuntime& rt, const std::string& model_id,
                         std::filesystem::path model_dir) {
  if (platform::env_get("QUILLBERG_NO_KERNEL_WARMUP") == "1") return;
  auto& table = rt.state->warmups;
  auto me = std::make_shared<WarmupProc>();
  {
    std::lock_guard lk(table.mu);
    if (!table.entries.emplace(model_id, me).second) return;
  }
  try {
    // Detached on purpose: nothing waits for a warm-up; a cancel ends it by its entry.
    std::thread(run_kernel_warmup, rt, model_id, std::move(model_dir)).detach();
  } catch (const std::system_error& e) {
    // Without its thread the entry would block every later warm-up of the model.
    remove_own(table, model_id, me);
    std::fprintf(stderr, "kernel warmup thread could not start: %s\n", e.what());
  }
}

void run_kernel_warmup(EngineRuntime rt, std::string id, std::filesystem::path dir) {
  auto& table = rt.state->warmups;
  ProcPtr me;
  {
    std::lock_guard lk(table.mu);
    auto it = table.entries.find(id);
    if (it != table.entries.end()) me = it->second;
  }
  if (!me) return;  // cancelled before the thread ran
  auto finish = [&] { remove_own(table, id, me); };
  if (!has_config_json(dir)) return finish();
  if (is_model_warmed(rt, id)) return finish();
  {
    std::lock_guard lk(table.mu);
    auto it = table.entries.find(id);
    if (it == table.entries.end() || it->second != me) return;
  }
  auto client = rt.settings_client ? rt.settings_client() : std::nullopt;
  auto status = client
                    ? daemon::daemon_engine_status(*client)
                    : daemon::DaemonResult<daemon::DaemonStatus>(std::unexpected(
                          daemon::DaemonError{daemon::DaemonErrorKind::Unreachable, "no daemon"}));
  if (!status || status->running || status->starting) {
    emit_warmup_log(rt.sink, fmt::format("kernel warmup skipped for {}: engine busy or daemon "
                                         "unavailable",
                                         id));
    return finish();
  }

  platform::SpawnOptions o;
  o.argv = {rt.qb_binary ? rt.qb_binary().string() : std::string("qb"), "warmup", "--model",
            dir.string()};
  o.env = platform::env_block({{"PYTHONUNBUFFERED", "1"}, {"PYTHONIOENCODING", "utf-8"}});
  o.err = platform::Stdio::Pipe;
  o.group = platform::ProcessGroup::NewGroup;
  auto child = platform::spawn_process(o);
  if (!child) {
    emit_warmup_log(rt.sink,
                    fmt::format("kernel warmup unavailable for {}: {}", id, child.error()));
    return finish();
  }
  bool kept;
  {
    std::lock_guard tl(table.mu);
    auto it = table.entries.find(id);
    kept = it != table.entries.end() && it->second == me;
    // Only a kept warm-up publishes its pid: a canceller then signals it while it is
    // still unreaped, and never the one killed and reaped here.
    std::lock_guard pl(me->mu);
    if (kept) me->pid = child->pid;
  }
  if (!kept) {
    // Cancelled while it was being started.
    platform::kill_process_tree(child->pid);
    ::close(child->err_fd);
    return;
  }
  emit_warmup_log(rt.sink, fmt::format("kernel warmup started for {}", id));

  std::string last = pump_stderr(child->err_fd, rt.sink);
  ::close(child->err_fd);
  auto st = platform::wait_process_exit_keep(child->pid);
  {
    std::lock_guard pl(me->mu);
    if (st) (void)platform::wait_process(child->pid);
    me->reaped = true;
  }
  me->cv.notify_all();
  bool cancelled = !remove_own(table, id, me);

  if (st && st->success()) return mark_model_warmed(rt, id);
  if (cancelled) return;
  if (!st) {
    emit_warmup_log(rt.sink, fmt::format("kernel warmup for {} could not be reaped", id));
    return;
  }
  emit_warmup_log(rt.sink,
                  fmt::format("kernel warmup for {} exited with {}{}", id, warmup_exit_text(*st),
                              last.empty() ? std::string() : ": " + last));
}

bool is_warmup_running(const EngineRuntime& rt, std::string_view model_id) {
  auto& table = rt.state->warmups;
  std::lock_guard lk(table.mu);
  return table.entries.find(model_id) != table.entries.end();
}

void cancel_warmup_for_model(const EngineRuntime& rt, std::string_view model_id) {
  auto& table = rt.state->warmups;
  ProcPtr p;
  {
    std::lock_guard lk(table.mu);
    auto it = table.entries.find(model_id);
    if (it == table.entries.end()) return;
    p = std::move(it->second);
    table.entries.erase(it);
  }
  kill_warmup(p);
}

void cancel_all_warmups(const EngineRuntime& rt) {
  auto& table = rt.state->warmups;
  std::map<std::string, ProcPtr, std::less<>> taken;
  {
    std::lock_guard lk(table.mu);
    taken.swap(table.entries);
  }
  for (auto& [id, p] : taken) kill_warmup(p);
}

std::map<std::string, std::string> load_warmup_record(const std::filesystem::path& config_dir) {
  std::map<std::string, std::string> out;
  auto text = read_record_file(config_dir / "warmup.json");
  if (!text) return out;
  auto v = parse_json_strict(*text);
  if (!v || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

bool is_model_warmed(const EngineRuntime& rt, std::string_view model_id) {
  auto version = query_engine_version(rt);
  if (!version) return false;
  auto rec = load_warmup_record(rt.config_dir);
  auto it = rec.find(std::string(model_id));
  return it != rec.end() && it->second == *version;
}

void mark_model_warmed(const EngineRuntime& rt, std::string_view model_id) {
  auto version = query_engine_version(rt);
  if (!version) return;
  std::lock_guard lk(rt.state->warmups.record_mu);
  auto rec = load_warmup_record(rt.config_dir);
  auto& slot = rec[std::string(model_id)];
  if (slot == *version) return;
  slot = *version;
  SortedJson out = SortedJson::object();
  for (const auto& [k, v] : rec) out[k] = v;
  (void)config::write_file_atomic(rt.config_dir / "warmup.json", dump_json(out, 2));
}

}  // namespace qb::engine
