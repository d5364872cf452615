// `qb`: the Quillberg engine tool, simulated. See tools/qb-sim/README.md.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench.hpp"
#include "checkpoint.hpp"
#include "daemon.hpp"
#include "engine.hpp"
#include "tools_cli.hpp"

// Goes to stderr, which leaves stdout to the output of the commands; the caller picks the exit
// code.
static void usage() {
  std::fprintf(stderr,
               "usage: qb <command> [args]\n"
               "  --version                      print the engine version\n"
               "  daemon --host H --port P [--token T] [--state-dir D] [--sim-control]\n"
               "  serve --model M --port P [...] the engine (started by the daemon)\n"
               "  serve --help\n"
               "  warmup --model DIR\n"
               "  bench bw [--gpu UUID] [...]\n"
               "  launch TOOL --server URL | launch TOOL --install-only -y\n"
               "  checkpoint --model SRC --out DIR --moe-backend B --dtype D --shard-gib N\n"
               "  sim seed-models DIR            write the demo models\n");
}

// SIGPIPE is ignored before anything else, so a write to a closed socket or pipe returns an error
// rather than killing the process. An ignored signal stays ignored across exec. The result of the
// chosen command becomes the exit code.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    usage();
    return 2;
  }
  std::string cmd = args[0];
  // A command sees only what follows its own name: `qb warmup --model m` passes {"--model", "m"}.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "--version" || cmd == "version") return qbsim::run_version_command();
  if (cmd == "daemon") return qbsim::run_daemon_command(rest);
  if (cmd == "serve") return qbsim::run_serve_command(rest);
  if (cmd == "warmup") return qbsim::run_warmup_command(rest);
  if (cmd == "launch") return qbsim::run_launch_command(rest);
  if (cmd == "checkpoint") return qbsim::run_checkpoint_command(rest);
  // Two-word commands strip both words. `bench` alone, or with another second word, matches
  // nothing and ends as an unknown command.
  if (cmd == "bench" && !rest.empty() && rest[0] == "bw")
    return qbsim::run_bench_command(std::vector<std::string>(rest.begin() + 1, rest.end()));
  if (cmd == "sim" && !rest.empty() && rest[0] == "seed-models")
    return qbsim::run_seed_models_command(std::vector<std::string>(rest.begin() + 1, rest.end()));
  // Help that was asked for exits 0; a missing or unknown command prints the same text but exits
  // 2.
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    usage();
    return 0;
  }
  std::fprintf(stderr, "qb: unknown command %s\n", cmd.c_str());
  usage();
  return 2;
}
