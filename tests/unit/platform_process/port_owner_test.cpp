#include "platform/port_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace qb::platform;

const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:4A38 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "111 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "222 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:4A38 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "333 1 0000000000000000 100 0 0 10 0\n"
    "   3: 0100007F:4A38 0100007F:D2A5 06 00000000:00000000 03:00000D6F 00000000     0        0 "
    "0 3 0000000000000000\n";
const char* kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:4A38 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 444 1 0000000000000000 100 0 0 10 0\n";

TEST(ProcNet, ListenersByPort) {
  struct Case {
    const char* text;
    std::uint16_t port;
    std::vector<std::uint64_t> inodes;
  } cases[] = {
      {kTcp, 19000, {111}},  // established and time-wait rows do not count
      {kTcp, 9000, {222}},
      {kTcp, 1900, {}},  // 0x4A38 is 19000, not a suffix match
      {kTcp6, 19000, {444}},
      {kTcp6, 9000, {}},
      {"", 19000, {}},
      {"header only\n", 19000, {}},
      {"h\n  0: garbage\n", 19000, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_listen_inodes(c.text, c.port), c.inodes);
}

TEST(ProcNet, FindsOurOwnListener) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin6_port);
  EXPECT_EQ(listening_pid(port), ::getpid());
  ::close(fd);
  EXPECT_EQ(listening_pid(port), std::nullopt);
}

TEST(ProcNet, OwnProcessNames) {
  auto cmd = process_cmdline(::getpid());
  ASSERT_TRUE(cmd);
  ASSERT_FALSE(cmd->empty());
  EXPECT_NE(cmd->front().find("test_platform_process"), std::string::npos);
  EXPECT_EQ(process_exe_name(::getpid()), "test_platform_process");
  EXPECT_EQ(process_cmdline(0x7ffffff0), std::nullopt);
  EXPECT_EQ(process_exe_name(0x7ffffff0), std::nullopt);
}

}  // namespace
