// hub-sim --root DIR [--port N] [--address 127.x.y.z]: serves every DIR/{org}/{name}/ folder
// as a repository.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "hub_sim.hpp"

// Serves the repositories below one folder until SIGINT or SIGTERM arrives. Options are read as
// name and value pairs, and unknown names are skipped. Folder and address are given to the hub
// before it starts.
int main(int argc, char** argv) {
  std::string root;
  unsigned port = 0;
  std::string address = "127.0.0.1";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--root") == 0) root = argv[i + 1];
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<unsigned>(std::stoul(argv[i + 1]));
    if (std::strcmp(argv[i], "--address") == 0) address = argv[i + 1];
  }
  if (root.empty()) {
    std::fprintf(stderr, "usage: hub-sim --root DIR [--port N] [--address 127.x.y.z]\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit this mask, so it is set before the hub exists; the signals then wait for
  // sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  qb::hubsim::HubSim hub;
  hub.load_folder(root);
  hub.set_address(address);
  hub.start(static_cast<std::uint16_t>(port));
  std::printf("%s\n", hub.endpoint().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  hub.stop();
  return 0;
}
