/*
 * Plays the parts of a version query, a kernel warmup and a tool launcher without doing the real
 * work. Each command checks its arguments, then reads a mode from Knobs that selects success, a
 * failure with a given exit code or a hang. Output is flushed before long waits so that a reader
 * on a pipe sees progress as it happens. Delays other than the endless hang go through
 * sleep_scaled, so one knob shortens them together.
 */
#include "tools_cli.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "util.hpp"

namespace qbsim {

int run_version_command() {
  auto& k = Knobs::global();
  if (auto out = k.get("QBSIM_VERSION_OUTPUT"))
    std::fputs(out->c_str(), stdout);
  else
    std::printf("quillberg version %s\n", k.get_or("QBSIM_VERSION", "0.2.0").c_str());
  return static_cast<int>(k.get_int("QBSIM_VERSION_EXIT", 0));
}

// Uses _exit because forked children end here too: it skips exit handlers and does not flush stdio
// buffers copied from the parent.
[[noreturn]] static void hang_forever() {
  for (int i = 0; i < 86400; ++i) ::sleep(1);  // bounded: a day
  _exit(0);
}

int run_warmup_command(const std::vector<std::string>& args) {
  std::string model;
  // The bound leaves room for a value, so a trailing `--model` is ignored; when the option is
  // repeated, the last one wins.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--model") model = args[i + 1];
  if (model.empty()) {
    std::fprintf(stderr, "usage: qb warmup --model <dir>\n");
    return 2;
  }
  std::string mode = Knobs::global().get_or("QBSIM_WARMUP", "ok");
  const char* eol = mode == "crlf" ? "\r\n" : "\n";
  // Flushes after each line and uses the chosen line ending, so that readers can be tried with
  // CRLF as well.
  auto line = [&](const std::string& text) {
    std::fprintf(stderr, "%s%s", text.c_str(), eol);
    std::fflush(stderr);
  };
  if (starts_with(mode, "fail:")) {
    line("warmup: compiling kernels for " + model);
    line("RuntimeError: kernel compilation failed (simulated)");
    // The number follows the five characters of the prefix: "fail:3" exits with 3, while "fail:"
    // or "fail:x" falls back to 1.
    return static_cast<int>(parse_ll(mode.substr(5)).value_or(1));
  }
  if (starts_with(mode, "fail-silent:"))
    return static_cast<int>(parse_ll(mode.substr(12)).value_or(1));
  if (starts_with(mode, "signal:")) {
    // The default action is restored before raising because main ignores SIGPIPE; "signal:13"
    // would otherwise do nothing. The return is reached only for a signal that does not end the
    // process.
    int sig = static_cast<int>(parse_ll(mode.substr(7)).value_or(9));
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 1;
  }
  line("warmup: compiling kernels for " + model);
  if (mode == "hang") hang_forever();
  if (mode == "tree") {
    // A child and a grandchild in our process group: all die when the group is killed.
    if (::fork() == 0) {
      // Neither child can run on into the parent's code, since hang_forever does not return. With
      // the parent, three processes stay alive.
      if (::fork() == 0) hang_forever();
      hang_forever();
    }
    hang_forever();
  }
  // Only adds a malformed line; the warmup then goes on to succeed. A mode that matches no case
  // also takes this normal path.
  if (mode == "badutf8") {
    std::fprintf(stderr, "warmup: \xff\xfe not UTF-8\n");
    std::fflush(stderr);
  }
  const int steps = 5;
  for (int k = 1; k <= steps; ++k) {
    sleep_scaled(300);
    line("warmup: " + std::to_string(k) + "/" + std::to_string(steps) + " kernels compiled");
  }
  line("warmup: done");
  return 0;
}

static const char* kTools[] = {"claude", "codex", "opencode", "openclaw", "hermes", "dsh"};

int run_launch_command(const std::vector<std::string>& args) {
  if (args.empty() ||
      std::find(std::begin(kTools), std::end(kTools), args[0]) == std::end(kTools)) {
    std::fprintf(stderr, "qb launch: unknown tool %s\n", args.empty() ? "" : args[0].c_str());
    return 2;
  }
  const std::string& tool = args[0];
  bool install = std::find(args.begin(), args.end(), "--install-only") != args.end();
  std::string server;
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--server") server = args[i + 1];
  std::string mode = Knobs::global().get_or("QBSIM_LAUNCH", "ok");
  // Tested before the install and server checks, so a simulated failure applies to both kinds of
  // launch.
  if (starts_with(mode, "fail:")) {
    std::printf("qb launch %s: failed (simulated)\n", tool.c_str());
    return static_cast<int>(parse_ll(mode.substr(5)).value_or(1));
  }
  if (install) {
    std::printf("Installing %s (simulated)...\n%s installed.\n", tool.c_str(), tool.c_str());
    // Optional marker executables where the apps page looks for installed tools.
    if (Knobs::global().get_or("QBSIM_LAUNCH_MARKERS", "") == "1") {
      // HOME is read through Knobs, so an overlay can send the markers to another directory. If
      // the directory can't be made, the install still reports success.
      std::string home = Knobs::global().get_or("HOME", "/tmp");
      std::string dir = (tool == "openclaw" || tool == "dsh") ? home + "/.npm-global/bin"
                        : tool == "opencode"                  ? home + "/.opencode/bin"
                                                              : home + "/.local/bin";
      if (mkdirs(dir)) {
        std::string path = dir + "/" + tool;
        write_file_atomic(path, "#!/bin/sh\necho \"" + tool + " (qb-sim marker)\"\n");
        ::chmod(path.c_str(), 0755);
      }
    }
    return 0;
  }
  if (server.empty()) {
    std::fprintf(stderr, "qb launch %s: --server <url> is required\n", tool.c_str());
    return 2;
  }
  std::printf("=== %s (simulated by qb-sim) ===\nusing the model server at %s\n", tool.c_str(),
              server.c_str());
  // Stdout on a pipe is block buffered; without the flush the banner would stay unseen during the
  // wait below.
  std::fflush(stdout);
  if (tool == "dsh") {
    // The tracked run: stays until killed or the terminal closes, or ends by itself after
    // QBSIM_LAUNCH_RUN_MS.
    long long run_ms = Knobs::global().get_int("QBSIM_LAUNCH_RUN_MS", -1);
    if (run_ms < 0) hang_forever();
    sleep_scaled(run_ms);
    std::printf("%s ended\n", tool.c_str());
  }
  return 0;
}

}  // namespace qbsim
