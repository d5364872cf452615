#include "apps/terminal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/text.hpp"
#include "common/timings.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace qb::apps {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) {
  return std::strerror(e);
}

// glibc 2.36 declares these without C linkage, so the system calls are made directly.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}
int pidfd_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u));
}

// The state letter of /proc/<pid>/stat, or 0 when it cannot be read.
char proc_state(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// True once the child has ended; it stays unreaped (its pid is still ours).
bool child_exited(pid_t pid) {
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) return errno == ECHILD;  // nothing left to wait for
  return info.si_pid == pid;
}

std::optional<pid_t> parse_pid_line(std::string_view line) {
  line = text::trim(line);
  if (line.empty() || line.size() > 10) return std::nullopt;
  long v = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 1 || v > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(v);
}

struct Fifo {
  std::filesystem::path path;
  int fd = -1;
};

// A fresh FIFO in the private folder, its read end open (non-blocking, so that opening it
// does not wait for the console's shell).
std::expected<Fifo, std::string> make_fifo(const std::filesystem::path& dir) {
  // A lock-free counter of the process: the names carry the pid, so they are unique per process.
  static std::atomic<unsigned> seq{0};
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fifo f;
    f.path = dir / fmt::format("console-{}-{}.fifo", ::getpid(), seq.fetch_add(1) + 1);
    if (::mkfifo(f.path.c_str(), 0600) != 0) {
      int e = errno;
      if (e == EEXIST && attempt == 0) {
        ::unlink(f.path.c_str());  // left by an earlier process with our pid
        continue;
      }
      return std::unexpected(fmt::format("{}: {}", f.path.string(), errno_text(e)));
    }
    f.fd = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (f.fd < 0) {
      int e = errno;
      ::unlink(f.path.c_str());
      return std::unexpected(fmt::format("{}: {}", f.path.string(), errno_text(e)));
    }
    return f;
  }
  return std::unexpected("could not make the console's FIFO");
}

// One per watched console. It reads the shell's pid, waits for the FIFO's hang-up (every
// writer gone: the shell has ended, however the window was closed), reaps the terminal, and
// runs the close callback once.
void watch_console(std::shared_ptr<Console> console, pid_t term, Fifo fifo,
                   std::chrono::milliseconds grace, std::function<void()> on_close) {
  int term_fd = pidfd_open(term);
  bool term_done = false;
  bool writer_seen = false;
  bool pid_read = false;
  std::string line;
  std::optional<Clock::time_point> deadline;

  auto reap_terminal = [&] {
    console->terminal_ended();
    (void)platform::wait_process(term);
    term_done = true;
    if (term_fd >= 0) ::close(term_fd);
    term_fd = -1;
  };

  bool closed = false;
  while (!closed) {
    pollfd fds[2] = {{fifo.fd, POLLIN, 0}, {term_done ? -1 : term_fd, POLLIN, 0}};
    int timeout = -1;
    if (!term_done && term_fd < 0) timeout = 200;  // no pidfd: look at the terminal now and then
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) break;
    if (!term_done && child_exited(term)) {
      reap_terminal();
      // A FIFO that never had a writer reports no hang-up, so a terminal that failed to
      // start the shell would otherwise leave this console open forever.
      if (!writer_seen) deadline = Clock::now() + grace;
    }
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      ssize_t n = ::read(fifo.fd, buf, sizeof buf);
      if (n > 0) {
        writer_seen = true;
        deadline.reset();
        if (!pid_read) {
          line.append(buf, static_cast<std::size_t>(n));
          if (auto nl = line.find('\n'); nl != std::string::npos || line.size() > 64) {
            pid_read = true;
            if (auto pid = parse_pid_line(line.substr(0, nl))) console->adopt_shell(*pid, fifo.fd);
          }
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed = true;
      }
    }
    if (deadline && Clock::now() >= *deadline) closed = true;
  }
  console->shell_ended();
  ::close(fifo.fd);
  ::unlink(fifo.path.c_str());
  try {
    if (on_close) on_close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "console close handler failed: %s\n", e.what());
  }
  if (!term_done) {
    (void)platform::wait_process_exit_keep(term);
    reap_terminal();
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> find_terminal() {
  const std::string path = platform::env_get("PATH").value_or("");
  if (auto configured = platform::env_get("QUILLBERG_TERMINAL");
      configured && !text::is_blank(*configured)) {
    std::string name(text::trim(*configured));
    if (auto p = platform::find_program(name, path)) return *p;
    return std::unexpected(fmt::format("QUILLBERG_TERMINAL names no program: {}", name));
  }
  for (const char* name : {"x-terminal-emulator", "xterm"}) {
    if (auto p = platform::find_program(name, path)) return *p;
  }
  return std::unexpected(
      "no terminal emulator found (x-terminal-emulator or xterm); QUILLBERG_TERMINAL names one");
}

std::vector<std::string> terminal_argv(const std::filesystem::path& terminal,
                                       const ConsoleSpec& spec) {
  // With more than one word after -e the program is run directly, never re-parsed.
  std::vector<std::string> argv{terminal.string(), "-T", spec.title,  "-e",
                                "/bin/sh",         "-c", spec.script, "quillberg-console"};
  argv.insert(argv.end(), spec.params.begin(), spec.params.end());
  return argv;
}

Console::~Console() {
  if (shell_pidfd_ >= 0) ::close(shell_pidfd_);
}

void Console::adopt_shell(pid_t pid, int fifo_fd) {
  int fd = pidfd_open(pid);
  if (fd < 0) return;
  // The pidfd names the shell only if the shell still holds the FIFO after it was taken;
  // otherwise the pid may already be another process's.
  pollfd p{fifo_fd, 0, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) {
    ::close(fd);
    return;
  }
  bool kill_now = false;
  {
    std::lock_guard lk(mu_);
    if (shell_ended_ || shell_pidfd_ >= 0) {
      ::close(fd);
      return;
    }
    shell_ = pid;
    shell_pidfd_ = fd;
    kill_now = stop_requested_;
  }
  if (kill_now) (void)kill_shell(std::chrono::milliseconds(2000));
}

void Console::terminal_ended() {
  std::lock_guard lk(mu_);
  terminal_reaped_ = true;
}

void Console::shell_ended() {
  std::lock_guard lk(mu_);
  shell_ended_ = true;
}

bool Console::kill_shell(std::chrono::milliseconds wait) {
  int fd;
  pid_t pid;
  {
    std::lock_guard lk(mu_);
    if (shell_pidfd_ < 0 || shell_ended_) return false;
    fd = shell_pidfd_;  // closed only by the destructor
    pid = shell_;
  }
  // A stopped process cannot end by itself, so while it is stopped its pid (and its process
  // group) cannot pass to another process: the tree walk and the signals hit only its own.
  if (pidfd_signal(fd, SIGSTOP) != 0) return false;
  bool pinned = false;
  for (int i = 0; i < 500; ++i) {
    char st = proc_state(pid);
    // The state read belongs to the shell only when the shell still exists afterwards.
    if (pidfd_signal(fd, 0) != 0) return false;
    if (st == 'T' || st == 't') {
      pinned = true;
      break;
    }
    if (st == 'Z' || st == 'X' || st == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!pinned) {
    pidfd_signal(fd, SIGKILL);
    return true;
  }
  auto tree = platform::signal_process_tree(pid);
  tree.push_back(pid);
  platform::wait_processes_gone(tree, wait);
  return true;
}

void Console::stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard lk(mu_);
    stop_requested_ = true;
  }
  // The window closes once its shell has gone. Until the shell has reported, the terminal's
  // own tree is what can be reached (the shell is killed as soon as it reports).
  if (kill_shell(wait)) return;
  std::vector<pid_t> tree;
  {
    // Held while signalling, so the waiter cannot reap the terminal in between.
    std::lock_guard lk(mu_);
    if (!terminal_reaped_) tree = platform::signal_process_tree(terminal_);
  }
  platform::wait_processes_gone(tree, wait);
}

std::expected<std::shared_ptr<Console>, std::string> open_terminal(const TerminalConfig& cfg,
                                                                   ConsoleSpec spec) {
  auto fail = [](std::string_view e) {
    return std::unexpected(fmt::format("Failed to open a terminal: {}", e));
  };
  auto terminal = find_terminal();
  // Kind first: the page says it in its own words, naming the setting.
  if (!terminal)
    return std::unexpected(
        fmt::format("{}: Failed to open a terminal: {}", kNoTerminal, terminal.error()));

  const bool watched = static_cast<bool>(spec.on_close);
  Fifo fifo;
  if (watched) {
    if (!cfg.runtime_dir) return fail("no runtime folder");
    auto dir = cfg.runtime_dir();
    if (!dir) return fail(dir.error());
    auto f = make_fifo(*dir);
    if (!f) return fail(f.error());
    fifo = std::move(*f);
    spec.params.push_back(fifo.path.string());
  }

  platform::SpawnOptions o;
  o.argv = terminal_argv(*terminal, spec);
  o.env = platform::env_block();
  o.cwd = spec.cwd;
  // Its own session: signals meant for this program (a ^C in the shell that started it) do
  // not close the user's consoles.
  o.group = platform::ProcessGroup::NewSession;
  auto child = platform::spawn_process(o);
  if (!child) {
    if (watched) {
      ::close(fifo.fd);
      ::unlink(fifo.path.c_str());
    }
    return fail(child.error());
  }

  auto console = std::make_shared<Console>(child->pid);
  if (!watched) {
    platform::reap_in_background(child->pid);
    return console;
  }
  // Detached on purpose: the window may outlive every command, and the process ends with
  // _exit, so nothing waits for this thread.
  std::thread(watch_console, console, child->pid, std::move(fifo), timings().console_start_grace,
              std::move(spec.on_close))
      .detach();
  return console;
}

}  // namespace qb::apps
