// The fake hub itself: a long run of requests, as a benchmark makes, must not pile up the
// threads of connections it has finished with.
#include "hub_sim.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qb::hubsim {
namespace {

// The process's threads, and its address space in MiB: a thread that ended unjoined leaves
// /proc/self/task but keeps its stack mapped until it is joined.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

std::size_t address_space_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) / 1024;
  }
  return 0;
}

// One request on a connection of its own, read to the server's close; the status line.
std::string get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST(HubSim, FinishedConnectionsLeaveNoThreadBehind) {
  HubSim hub;
  hub.add_file("org/m", "config.json", "{}");
  hub.start();
  const auto port = static_cast<std::uint16_t>(std::stoi(hub.endpoint().substr(17)));
  ASSERT_EQ(get(port, "/org/m/resolve/main/config.json"), "HTTP/1.1 200 X");
  const auto threads = thread_count();
  const auto mapped = address_space_mib();
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(get(port, "/org/m/resolve/main/config.json"), "HTTP/1.1 200 X") << "request " << i;
  }
  // A connection's thread may still be returning after its close; the rest are joined.
  EXPECT_LE(thread_count(), threads + 4);
  // 400 kept stacks would be gigabytes.
  EXPECT_LE(address_space_mib(), mapped + 256);
  hub.stop();
}

}  // namespace
}  // namespace qb::hubsim
