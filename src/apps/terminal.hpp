#pragma once
// Visible console windows for the companion tools. A terminal emulator runs /bin/sh with a
// fixed script whose values arrive only as positional parameters, so nothing the page sends
// is ever parsed by a shell. Terminals differ in process model (many hand the window to a
// server and return at once), so a watched console reports on its own: the script holds the
// write end of a FIFO of ours for as long as it lives and writes its pid there first. The
// FIFO's hang-up is the window's end, whatever the terminal does.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qb::apps {

struct TerminalConfig {
  // The private (0700) folder the exit FIFOs are made in; asked only for watched consoles.
  std::function<std::expected<std::filesystem::path, std::string>()> runtime_dir;
};

// What one console runs.
struct ConsoleSpec {
  std::string title;
  // Fixed script text; values only as "$1".."$n" (a watched console's FIFO comes last).
  std::string script;
  std::vector<std::string> params;
  std::optional<std::filesystem::path> cwd;
  // Set for a watched console: runs once, on the waiter's thread, when the window's shell
  // has ended (or its terminal ended without ever starting it).
  std::function<void()> on_close;
};

// The terminal program: QUILLBERG_TERMINAL when set (it must take Debian's
// "-T title -e program args..." form), else x-terminal-emulator, else xterm, on PATH.
std::expected<std::filesystem::path, std::string> find_terminal();

// The terminal's argument vector for a console.
std::vector<std::string> terminal_argv(const std::filesystem::path& terminal,
                                       const ConsoleSpec& spec);

// A console's processes, shared by its waiter and whoever stops it.
class Console {
 public:
  explicit Console(pid_t terminal) : terminal_(terminal) {}
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Kills the shell's process tree, at once or as soon as it reports; before it has, the
  // terminal's. Never signals a process that has ended: the shell is held by a pidfd and
  // stopped before its tree is walked, the terminal is our child and not reaped yet.
  void stop(std::chrono::milliseconds wait);

  // The waiter's side.
  void adopt_shell(pid_t pid, int fifo_fd);
  void terminal_ended();
  void shell_ended();

 private:
  // True when the shell was there to be killed.
  bool kill_shell(std::chrono::milliseconds wait);

  std::mutex mu_;
  const pid_t terminal_;
  bool terminal_reaped_ = false;
  pid_t shell_ = 0;
  int shell_pidfd_ = -1;
  bool shell_ended_ = false;
  bool stop_requested_ = false;
};

// The kind before an error's text when no terminal program is found.
inline constexpr const char* kNoTerminal = "no-terminal";

// Opens the console window. A watched console gets a waiter thread that runs on_close;
// either way the terminal process is reaped. Error: "Failed to open a terminal: {e}", and
// when no terminal program is found "no-terminal: Failed to open a terminal: {e}".
std::expected<std::shared_ptr<Console>, std::string> open_terminal(const TerminalConfig& cfg,
                                                                   ConsoleSpec spec);

}  // namespace qb::apps
