#pragma once
// Child processes: spawned from an argument vector (never through a shell) with an explicit
// environment, and ended as a whole tree.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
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

// Ends the process tree at once: its process group (when it leads one) and every
// descendant get SIGKILL, then the child itself is waited for when it is ours.
void kill_process_tree(pid_t pid);

// The program that argv[0] names, looked up in path_var as execvp would; none when no
// executable regular file is found.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::string& path_var);

}  // namespace qb::platform
