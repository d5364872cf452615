#pragma once
// Child processes: spawned from an argument vector (never through a shell) with an explicit
// environment, and ended as a whole tree.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

enum class Stdio { Null, Pipe, Inherit };
enum class ProcessGroup { Inherit, NewGroup, NewSession };

struct SpawnOptions {
  // argv[0] is the program; a name without "/" is looked up in the PATH of env.
  std::vector<std::string> argv;
  // The child's whole environment ("NAME=value"), normally env_block(...).
  std::vector<std::string> env;
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  ProcessGroup group = ProcessGroup::Inherit;
};

// A started child. The pipe ends (or -1) belong to the caller, who closes them.
struct Child {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Starts the child. Every descriptor above 2 is closed in it. Fails (with the system's
// text) when the program cannot be found or run, or the working folder cannot be entered;
// in that case no process is left behind.
std::expected<Child, std::string> spawn_process(const SpawnOptions& opts);

struct ExitStatus {
  int code = 0;    // valid when signal == 0
  int signal = 0;  // the signal that ended the process, or 0
  bool success() const { return signal == 0 && code == 0; }
};

// Waits for the child to end (EINTR retried).
std::expected<ExitStatus, std::string> wait_process(pid_t pid);

// "exit code: N" or "signal: N (SIGNAME)".
std::string exit_text(const ExitStatus& st);

// Waits for the child on a detached thread, so that it never stays a zombie.
void reap_in_background(pid_t pid);

// Process ids below root found through the parent links in /proc, breadth-first.
std::vector<pid_t> process_descendants(pid_t root);

// One row of the process table: the id and the parent's id.
struct ProcessLink {
  pid_t pid = 0;
  pid_t ppid = 0;
};
struct ProcessInfo {
  std::string name;  // the executable's file name, else the comm name
  std::vector<std::string> cmdline;
};

// The system's process table, behind an interface so tree walks can be tested on a fake.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // One snapshot, in /proc's order (only approximately consistent, as /proc is read live).
  virtual std::vector<ProcessLink> links() const = 0;
  virtual std::optional<ProcessInfo> lookup(pid_t pid) const = 0;
};
// The /proc implementation: ppid is read after the last ')' of /proc/<pid>/stat, as the
// comm field may hold spaces and parentheses.
const ProcessTable& system_process_table();
// The ppid field of a /proc/<pid>/stat text.
std::optional<pid_t> parse_stat_ppid(std::string_view stat_text);

// root first (also when it is not in the snapshot), then its descendants breadth-first,
// children in the snapshot's order; a loop in the links ends the walk.
std::vector<pid_t> process_tree(const std::vector<ProcessLink>& snapshot, pid_t root);

// Ends the process tree at once: its process group (when it leads one) and every
// descendant get SIGKILL, then the child itself is waited for when it is ours. Only for a
// child not waited for yet: once reaped, its pid may belong to another process.
void kill_process_tree(pid_t pid);

// The signalling half of kill_process_tree, for a child another thread waits for: the
// caller must know pid is not reaped yet (pids are reused). Returns the descendants signalled.
std::vector<pid_t> signal_process_tree(pid_t pid);
// True when no process has the pid, or it is a zombie.
bool process_gone(pid_t pid);
// Waits (up to limit) until each pid has gone or is a zombie.
void wait_processes_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit);

// Waits for the child to end without reaping it: its pid stays taken until wait_process.
std::expected<ExitStatus, std::string> wait_process_exit_keep(pid_t pid);

// Runs argv to its end with stdin and stderr discarded, capturing stdout.
struct CapturedRun {
  ExitStatus status;
  std::string out;
};
std::expected<CapturedRun, std::string> run_capture(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env);

// The program that argv[0] names, looked up in path_var as execvp would; none when no
// executable regular file is found.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::string& path_var);

// What execve takes for a command line: the program found on the PATH of env, and
// NULL-ended argv and envp that point into the given vectors (they must outlive it). Built
// before fork, since only async-signal-safe calls may follow it. REQUIRES: argv not empty.
struct ExecImage {
  std::string program;
  std::vector<char*> argv;
  std::vector<char*> envp;
};
std::expected<ExecImage, std::string> exec_image(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env);

}  // namespace qb::platform
