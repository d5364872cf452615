/*
 * Starts child processes with fork and execve, waits for them, and kills them together with their
 * descendants. spawn_process prepares its data before the fork, and a close-on-exec report pipe
 * tells it whether the exec took place; run_capture builds on it, reading stdout to its end and
 * then reaping. The tree functions take a snapshot of the parent links in /proc, walk it
 * breadth-first and send SIGKILL. A child's pid stays reserved until it is waited for, so the
 * signals have to go out before the reaping wait.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/port_owner.hpp"

namespace qb::platform {
namespace {

std::string errno_text(int e) {
  return std::strerror(e);
}

// Leaves -1 behind, so a second call, such as the one from ~Pipe, does nothing instead of closing
// a number that another thread may have been given since.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns both ends, so the early returns in spawn_process close whatever was opened. An end that is
// handed on must leave -1 here, as the swaps into Child do.
struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
};

bool make_pipe(Pipe& p) {
  int fds[2];
  // Setting the flag at creation leaves no moment in which another thread's fork and exec could
  // inherit the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.r = fds[0];
  p.w = fds[1];
  return true;
}

// Child side after fork: async-signal-safe calls only.
[[noreturn]] void child_fail(int err_fd, int stage) {
  int e = errno;
  // Two ints are far below PIPE_BUF, so they enter the pipe in one piece and the parent's single
  // read gets both.
  int msg[2] = {stage, e};
  [[maybe_unused]] auto n = ::write(err_fd, msg, sizeof msg);
  ::_exit(127);
}

// Asks the kernel to close the whole range in one call; where that fails, the loop closes number
// by number and ignores those that are not open.
void close_from(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
  for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

// The first PATH entry wins: "PATH=/opt/bin" gives "/opt/bin". An entry with nothing after the "="
// gives an empty string; the fixed list is used only when there is no entry.
std::string env_path_of(const std::vector<std::string>& env) {
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) return kv.substr(5);
  return "/usr/local/bin:/usr/bin:/bin";
}

}  // namespace

std::expected<ExecImage, std::string> exec_image(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env) {
  auto program = find_program(argv[0], env_path_of(env));
  if (!program) return std::unexpected(fmt::format("{}: {}", argv[0], errno_text(ENOENT)));
  ExecImage im{program->string(), {}, {}};
  // execve wants char* but does not change the strings, so the const_cast only satisfies its type.
  // argv[0] stays as the caller wrote it, while program holds the resolved path.
  for (const auto& a : argv) im.argv.push_back(const_cast<char*>(a.c_str()));
  im.argv.push_back(nullptr);
  for (const auto& e : env) im.envp.push_back(const_cast<char*>(e.c_str()));
  im.envp.push_back(nullptr);
  return im;
}

namespace {

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  return parse_stat_ppid(line);
}

// Keeps no state: each call reads /proc afresh, so one instance can serve the whole program.
class ProcfsTable : public ProcessTable {
 public:
  std::vector<ProcessLink> links() const override {
    std::vector<ProcessLink> out;
    if (DIR* d = ::opendir("/proc")) {
      while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        // Keeps only the numeric entries: "1234" is read to its end, while "self" stops at its
        // first letter, where *end is not NUL.
        if (!end || *end != '\0' || v <= 0) continue;
        // A process that ended since readdir has no stat to read and is left out.
        if (auto pp = parent_of(static_cast<pid_t>(v))) out.push_back({static_cast<pid_t>(v), *pp});
      }
      ::closedir(d);
    }
    return out;
  }
  std::optional<ProcessInfo> lookup(pid_t pid) const override {
    auto cmd = process_cmdline(pid);
    auto name = process_exe_name(pid);
    if (!cmd && !name) return std::nullopt;
    return ProcessInfo{name.value_or(""), cmd.value_or(std::vector<std::string>{})};
  }
};

// A zombie still has its stat file, so the state letter decides: in "7 (a) b) Z 1" the last ')' is
// followed by a space and then, at close + 2, by Z. A stat that cannot be read counts as gone.
bool is_gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::string& path_var) {
  auto usable = [](const std::filesystem::path& p) {
    // stat follows symbolic links, so a link to an executable file counts; a directory, which may
    // also pass X_OK, does not.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::size_t start = 0;
  // The <= lets an empty last entry count. For "/bin:" (5 characters) the first pass leaves start
  // at 5; the second finds an empty entry, taken as ".", and sets start to 6, which ends the loop.
  // An empty path_var therefore means "." alone.
  while (start <= path_var.size()) {
    auto end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (dir.empty()) dir = ".";
    auto candidate = std::filesystem::path(dir) / name;
    if (usable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<Child, std::string> spawn_process(const SpawnOptions& opts) {
  if (opts.argv.empty()) return std::unexpected("empty command line");
  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls are allowed, as other threads may hold locks.
  auto image = exec_image(opts.argv, opts.env);
  if (!image) return std::unexpected(image.error());
  const std::string& prog = image->program;
  std::vector<char*>& argv = image->argv;
  std::vector<char*>& envp = image->envp;
  std::string cwd = opts.cwd ? opts.cwd->string() : std::string();

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return std::unexpected(fmt::format("/dev/null: {}", errno_text(errno)));
  Pipe in, out, err, report;
  bool ok = make_pipe(report) && (opts.in != Stdio::Pipe || make_pipe(in)) &&
            (opts.out != Stdio::Pipe || make_pipe(out)) &&
            (opts.err != Stdio::Pipe || make_pipe(err));
  if (!ok) {
    // Saved before close, which may change errno.
    int e = errno;
    ::close(devnull);
    return std::unexpected(fmt::format("pipe: {}", errno_text(e)));
  }
  auto child_end = [&](Stdio s, int pipe_end) {
    // -1 stands for Inherit: the child then skips the dup2 and keeps the parent's descriptor.
    return s == Stdio::Null ? devnull : s == Stdio::Pipe ? pipe_end : -1;
  };
  int fd_in = child_end(opts.in, in.r);
  int fd_out = child_end(opts.out, out.w);
  int fd_err = child_end(opts.err, err.w);
  bool new_group = opts.group == ProcessGroup::NewGroup;
  bool new_session = opts.group == ProcessGroup::NewSession;

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(devnull);
    return std::unexpected(fmt::format("fork: {}", errno_text(e)));
  }
  if (pid == 0) {
    // Blocked and ignored signals survive execve, so the mask and SIGPIPE are reset here or the
    // new program would start with this process's settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (new_session && ::setsid() < 0) child_fail(report.w, 1);
    if (new_group && ::setpgid(0, 0) < 0) child_fail(report.w, 1);
    // The copy made by dup2 lacks close-on-exec, so it stays open across the exec while the
    // original closes.
    if (fd_in >= 0 && ::dup2(fd_in, 0) < 0) child_fail(report.w, 2);
    if (fd_out >= 0 && ::dup2(fd_out, 1) < 0) child_fail(report.w, 2);
    if (fd_err >= 0 && ::dup2(fd_err, 2) < 0) child_fail(report.w, 2);
    // The report pipe goes to fd 3 (close-on-exec) and everything above it is closed.
    int rep = report.w;
    // Descriptor 3 may be one of the pipe ends or /dev/null, so it can be overwritten only now
    // that the copies to 0, 1 and 2 are made.
    if (rep != 3) {
      if (::dup2(rep, 3) < 0) child_fail(rep, 2);
      rep = 3;
    }
    ::fcntl(rep, F_SETFD, FD_CLOEXEC);
    close_from(4);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(rep, 3);
    ::execve(prog.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, since success replaces this code.
    child_fail(rep, 4);
  }

  ::close(devnull);
  if (new_group) ::setpgid(pid, pid);  // also in the parent, so a kill right after finds it
  // Has to precede the read below: while the parent holds a write end, the read would never see
  // the end of the pipe.
  close_fd(report.w);
  close_fd(in.r);
  close_fd(out.w);
  close_fd(err.w);
  int msg[2] = {0, 0};
  ssize_t n;
  // A successful exec closes the child's write end and the read gives 0; a failure delivers the
  // stage and errno, for example {3, ENOENT} for a missing working folder.
  do n = ::read(report.r, msg, sizeof msg);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    // The failed child is already on its way to _exit, so this wait is short and leaves no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (msg[0]) {
      case 3:
        return std::unexpected(fmt::format("{}: {}", cwd, errno_text(msg[1])));
      case 4:
        return std::unexpected(fmt::format("{}: {}", prog, errno_text(msg[1])));
      default:
        return std::unexpected(fmt::format("child set-up: {}", errno_text(msg[1])));
    }
  }
  Child c;
  c.pid = pid;
  // Each swap puts -1 into the Pipe, so its destructor leaves the caller's end open.
  std::swap(c.in_fd, in.w);
  std::swap(c.out_fd, out.r);
  std::swap(c.err_fd, err.r);
  return c;
}

std::expected<ExitStatus, std::string> wait_process(pid_t pid) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(fmt::format("waitpid: {}", errno_text(errno)));
  ExitStatus st;
  // waitpid without WUNTRACED reports only children that ended, so one not killed by a signal has
  // exited.
  if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  } else {
    st.code = WEXITSTATUS(status);
  }
  return st;
}

std::string exit_text(const ExitStatus& st) {
  if (st.signal == 0) return fmt::format("exit code: {}", st.code);
  // The abbreviation comes without its prefix: 9 gives "KILL", hence "signal: 9 (SIGKILL)". It is
  // null for a number with no such name.
  const char* abbrev = ::sigabbrev_np(st.signal);
  if (!abbrev) return fmt::format("signal: {}", st.signal);
  return fmt::format("signal: {} (SIG{})", st.signal, abbrev);
}

void reap_in_background(pid_t pid) {
  // Detached on purpose: the child may outlive every other part of the program, and the
  // process ends with _exit, so nothing waits for this thread.
  std::thread([pid] { (void)wait_process(pid); }).detach();
}

std::optional<pid_t> parse_stat_ppid(std::string_view line) {
  // pid (comm) state ppid ...; comm may hold spaces and parentheses.
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(line.substr(close + 1))};
  std::string state;
  long ppid = 0;
  // For "12 (a b) S 7 1" the rest is " S 7 1", which gives state S and ppid 7. A ppid of 0 is
  // accepted.
  if (!(rest >> state >> ppid) || ppid < 0) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

const ProcessTable& system_process_table() {
  static const ProcfsTable table;
  return table;
}

std::vector<pid_t> process_tree(const std::vector<ProcessLink>& snapshot, pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& l : snapshot) children[l.ppid].push_back(l.pid);
  std::vector<pid_t> out{root};
  std::set<pid_t> seen{root};
  // out is both the result and the queue, and it grows inside the loop, so it is walked by index.
  // The links 2->1, 3->1 and 4->2 with root 1 give 1, 2, 3, 4.
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto it = children.find(out[i]);
    if (it == children.end()) continue;
    for (pid_t c : it->second)
      if (seen.insert(c).second) out.push_back(c);
  }
  return out;
}

std::vector<pid_t> process_descendants(pid_t root) {
  auto tree = process_tree(system_process_table().links(), root);
  tree.erase(tree.begin());
  return tree;
}

std::vector<pid_t> signal_process_tree(pid_t pid) {
  // kill reads 0 as the caller's own group and -1 as every process it may signal, so such values
  // must not get through.
  if (pid <= 0) return {};
  // Collect first: once a parent dies its children are re-parented and the links are lost.
  auto tree = process_descendants(pid);
  // A child that merely inherited its group shares it with this program, so the group is signalled
  // only when pid leads it.
  if (::getpgid(pid) == pid) ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Descendants that moved to another group or session escape killpg, so they are signalled one by
  // one.
  for (pid_t p : tree) ::kill(p, SIGKILL);
  return tree;
}

bool process_gone(pid_t pid) {
  return is_gone(pid);
}

void wait_processes_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  // One deadline covers the whole list; once it has passed, the remaining pids are checked without
  // sleeping.
  auto until = std::chrono::steady_clock::now() + limit;
  for (pid_t p : pids) {
    while (!is_gone(p) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void kill_process_tree(pid_t pid) {
  if (pid <= 0) return;
  auto tree = signal_process_tree(pid);
  int status = 0;
  // When pid is not our child, waitpid fails with ECHILD and the loop ends at once.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Descendants are not ours to wait for; give them a moment to disappear.
  wait_processes_gone(tree, std::chrono::seconds(2));
}

std::expected<ExitStatus, std::string> wait_process_exit_keep(pid_t pid) {
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(fmt::format("waitid: {}", errno_text(errno)));
  ExitStatus st;
  // si_status holds the exit code after a normal exit, and the signal number after a kill or a
  // core dump.
  if (info.si_code == CLD_EXITED)
    st.code = info.si_status;
  else
    st.signal = info.si_status;
  return st;
}

std::expected<CapturedRun, std::string> run_capture(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env) {
  SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.out = Stdio::Pipe;
  auto child = spawn_process(o);
  if (!child) return std::unexpected(child.error());
  CapturedRun run;
  char buf[8192];
  // Reads before waiting: a child that fills the pipe blocks until someone reads, so waiting first
  // could hang both sides. The end comes once every holder of the write end has closed it,
  // including descendants that inherited it.
  while (true) {
    ssize_t n = ::read(child->out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child->out_fd);
  auto st = wait_process(child->pid);
  if (!st) return std::unexpected(st.error());
  run.status = *st;
  return run;
}

}  // namespace qb::platform
