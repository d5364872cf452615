/*
 * Runs the installer script under /bin/sh and turns its output into events as it arrives.
 * run_installer_script tries a pseudo-terminal first, and an error from that attempt leads to a
 * start with plain pipes. Both modes put the child's pid into the InstallerProcess shared with the
 * cancel command, forward output while the script runs, and use wait_script to learn how it ended.
 * The stream helpers keep state between chunks because one read may end in the middle of an escape
 * sequence or a UTF-8 character.
 */
#include "engine_install/script_run.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/text.hpp"
#include "net/discovery.hpp"
#include "net/proxy_env.hpp"
#include "platform/env.hpp"

namespace qb::engine_install {
namespace {

constexpr std::size_t kBufferSize = 8192;
constexpr std::string_view kCursorQuery = "\x1b[6n";
// The answer is fixed at row 1, column 1; nothing here tracks the real cursor, and a script that
// asks only needs some reply to go on.
constexpr std::string_view kCursorReply = "\x1b[1;1R";
constexpr platform::PtySize kTerminal{16, 80};

void log_line(const EventSink& sink, std::string_view line) {
  if (sink) sink("engine-install-log", Json(std::string(line)));
}

// A script killed by SIGKILL, signal 9, gets the code 128 + 9 = 137; without a signal the
// process's own code is kept.
ScriptExit exit_of(const platform::ExitStatus& st) {
  ScriptExit out;
  out.code = st.signal ? 128 + st.signal : st.code;
  out.success = st.success();
  return out;
}

std::vector<std::string> child_env(const ScriptRun& run, bool console) {
  std::vector<std::string> env = run.env;
  std::vector<net::EnvAssignment> ours = {
      {"QUILLBERG_HOME", run.home.string()},
      {"QUILLBERG_WHEEL", run.runtime_url},
      {"QUILLBERG_KERNEL_CACHE_WHEEL", run.kernel_url},
  };
  // A GUI process usually has no TERM; the page's terminal view is xterm-compatible.
  if (console) ours.push_back({"TERM", std::string("xterm-256color")});
  net::apply_env_assignments(ours, env);
  return env;
}

// The first HOME entry decides: if it is empty or not a directory the result is none, and later
// entries are not looked at.
std::optional<std::filesystem::path> home_of(const std::vector<std::string>& env) {
  for (const auto& kv : env) {
    if (!kv.starts_with("HOME=")) continue;
    std::filesystem::path p = kv.substr(5);
    std::error_code ec;
    if (!p.empty() && std::filesystem::is_directory(p, ec)) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A script that never reads its terminal must not block the reader: drop the reply.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal is gone; the query goes unanswered
    // A short write goes round again with the remaining bytes, after a new poll.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs on its own thread until a read gives 0 or an error, or the reader is stopped. carry and
// pending are separate because the query search works on raw bytes and the decoder holds back
// others.
void forward_installer_pty(platform::StoppableReader& reader, int master, const EventSink& sink) {
  std::string carry, pending;
  char buf[kBufferSize];
  while (true) {
    ssize_t n = reader.read(buf, sizeof buf);
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (auto replies = answer_cursor_queries(carry, chunk); !replies.empty())
      write_all(master, replies);
    if (auto text = decode_utf8_chunk(pending, chunk); !text.empty() && sink)
      sink("engine-install-pty", Json(std::move(text)));
  }
  // A character still incomplete at the end can't be finished any more, so its bytes are shown as
  // replacement text instead of being lost.
  if (!pending.empty() && sink) sink("engine-install-pty", Json(text::lossy_utf8(pending)));
}

// Takes ownership of fd and closes it on return. A line may span several reads, so it is collected
// until its newline arrives; a last line without one is sent after the loop.
void forward_installer_lines(int fd, const EventSink& sink) {
  platform::UniqueFd owned(fd);
  std::string line;
  char buf[kBufferSize];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl + 1));
      log_line(sink, installer_line_text(line));
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) log_line(sink, installer_line_text(line));
}

// Waits for the end without reaping, marks the process exited, then reaps it.
std::expected<platform::ExitStatus, std::string> wait_script(pid_t pid, InstallerProcess* proc) {
  // The status comes from this wait, so the result of the reaping call isn't needed. An error here
  // still marks the process exited and reaps it.
  auto st = platform::wait_process_exit_keep(pid);
  if (proc) proc->mark_exited();
  (void)platform::wait_process(pid);
  return st;
}

// The console run; its error is the console error text.
std::expected<ScriptExit, std::string> run_console(const ScriptRun& run) {
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", run.script.string()};
  o.env = child_env(run, true);
  o.cwd = home_of(o.env);
  auto child = run.spawn_pty(o, kTerminal);
  if (!child) {
    bool open = child.error().stage == platform::PtyError::Stage::Open;
    return std::unexpected(fmt::format("{}: {}", open ? "openpty" : "spawn", child.error().text));
  }
  const pid_t pid = child->pid;
  if (run.process) run.process->set(pid);
  // Needed before the error return: the caller then starts the script again with pipes, and two
  // installers would otherwise work on the same home at once.
  auto kill_and_reap = [&] {
    if (run.process) {
      run.process->kill_tree();
      (void)wait_script(pid, run.process);
    } else {
      platform::kill_process_tree(pid);
    }
  };
  auto reader = platform::StoppableReader::make(child->master.get());
  if (!reader) {
    kill_and_reap();
    return std::unexpected(fmt::format("reader: {}", reader.error()));
  }
  const int master = child->master.get();
  std::jthread forward([&] { forward_installer_pty(*reader, master, run.sink); });
  // Waits for the process, not for the end of its output: a background child may keep the terminal
  // open long after the script has ended.
  auto st = wait_script(pid, run.process);
  if (!st) {
    reader->stop();
    forward.join();
    return std::unexpected(fmt::format("wait: {}", st.error()));
  }
  // Output may still sit in the terminal: let the reader drain it, then end it.
  std::this_thread::sleep_for(run.drain_pause);
  reader->stop();
  forward.join();
  // Closed only after the join, since the reader thread uses this descriptor for reads and cursor
  // replies.
  child->master.reset();
  return exit_of(*st);
}

InstallOutcome run_plain(const ScriptRun& run) {
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", run.script.string()};
  o.env = child_env(run, false);
  // A script that asks for input gets end of file at once instead of waiting for an answer nobody
  // can give.
  o.in = platform::Stdio::Null;
  o.out = platform::Stdio::Pipe;
  o.err = platform::Stdio::Pipe;
  o.group = platform::ProcessGroup::NewGroup;
  auto child = platform::spawn_process(o);
  if (!child)
    return std::unexpected(
        fmt::format("Could not start the shell to run the installer: {}", child.error()));
  if (run.process) run.process->set(child->pid);
  const int err_fd = child->err_fd;
  // Both pipes must be read at the same time. If one were read to its end first, a script filling
  // the other would block, and neither side would go on.
  std::jthread err_reader([&] { forward_installer_lines(err_fd, run.sink); });
  forward_installer_lines(child->out_fd, run.sink);
  auto st = wait_script(child->pid, run.process);
  err_reader.join();
  // The script did start, so this is a failed outcome without a code, not the start error that the
  // expected's error side stands for.
  if (!st) return ScriptExit{};
  return exit_of(*st);
}

}  // namespace

// Also resets the exited mark, so a newly recorded pid can be signalled even though an earlier
// script has ended.
void InstallerProcess::set(std::optional<pid_t> pid) {
  std::lock_guard lock(mu_);
  pid_ = pid;
  exited_ = false;
}

void InstallerProcess::mark_exited() {
  std::lock_guard lock(mu_);
  exited_ = true;
}

// Still gives the pid after mark_exited, until set replaces it; only kill_tree tells a live script
// from an ended one.
std::optional<pid_t> InstallerProcess::pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

bool InstallerProcess::kill_tree() {
  std::vector<pid_t> tree;
  {
    std::lock_guard lock(mu_);
    if (!pid_ || exited_) return false;
    tree = platform::signal_process_tree(*pid_);
  }
  // Waits up to 2 seconds outside the lock: the runner needs that lock in mark_exited before it
  // can reap the script, so holding it here would keep the script from going away.
  platform::wait_processes_gone(tree, std::chrono::seconds(2));
  return true;
}

std::vector<std::string> script_environment() {
  auto env = platform::env_block();
  // Nothing is spawned with these options; they only carry the environment through the proxy
  // helper.
  platform::SpawnOptions o;
  o.env = std::move(env);
  net::apply_proxy_env_to_command(net::resolve_proxy_settings(), o);
  return std::move(o.env);
}

InstallOutcome run_installer_script(const ScriptRun& run) {
  auto console = run_console(run);
  if (console) return *console;
  log_line(run.sink, fmt::format("[warn] console mode unavailable ({}); showing plain output",
                                 console.error()));
  return run_plain(run);
}

std::string answer_cursor_queries(std::string& carry, std::string_view chunk) {
  std::string b = carry;
  b.append(chunk);
  std::string replies;
  for (auto at = b.find(kCursorQuery); at != std::string::npos; at = b.find(kCursorQuery, at + 1))
    replies.append(kCursorReply);
  // Three bytes are one less than the query's four: enough to complete a split query, too few to
  // hold a whole one and answer it twice. A chunk ending in ESC "[6" gives no reply, and a
  // following "n" gives one.
  carry = b.size() > 3 ? b.substr(b.size() - 3) : b;
  return replies;
}

std::string decode_utf8_chunk(std::string& pending, std::string_view chunk) {
  pending.append(chunk);
  std::size_t cut = pending.size();
  // Looks for the last lead byte. At most 3 bytes can belong to an unfinished sequence, as the
  // longest has 4. For a chunk ending in E2 82, the second byte from the end needs 3 and has 2, so
  // both are held back until AC completes the character.
  for (std::size_t back = 1; back <= 3 && back <= pending.size(); ++back) {
    auto b = static_cast<unsigned char>(pending[pending.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > back) cut = pending.size() - back;
    break;
  }
  std::string text = text::lossy_utf8(std::string_view(pending).substr(0, cut));
  pending.erase(0, cut);
  return text;
}

// A carriage return inside the line stays; only those at its end go.
std::string installer_line_text(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  return text::lossy_utf8(raw);
}

}  // namespace qb::engine_install
