/*
 * Checks the lookup of who listens on a TCP port, based on the kernel's socket tables. Canned
 * table text first tests the parsing and the rule for which listener takes a connection to
 * 127.0.0.1. Then the test process opens real sockets and looks them up, with its own uid or pid
 * as the expected answer. Each live test queries while the socket listens and again after closing
 * it, so a stale or accidental match shows up. The last test maps a pid to its command line and
 * program name.
 */
#include "platform/port_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "loopback_server.hpp"

namespace {

using namespace qb::platform;

// Ports stand in hexadecimal after the address: 4A38 is 4*4096 + 10*256 + 56 = 19000, and 2328 is
// 9000. The state column is 0A for a listener. Rows 2 and 3 share port 4A38 with row 0 but have
// other states, so a parser that ignored the state would report 333 and 0 too.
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
// Addresses are 32 digits wide here against 8 in the IPv4 table, so the port cannot be found at
// one fixed column for both.
const char* kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:4A38 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000  1000        0 444 1 0000000000000000 100 0 0 10 0\n";

// The sl argument brings its own colon and trailing space, since nothing is put between it and the
// local address. The columns between state and uid are constant, which keeps uid and inode at the
// field positions of a real row.
std::string fmt_row(const char* sl, const char* local, const char* remote, const char* st, int uid,
                    int inode) {
  return std::string(sl) + local + " " + remote + " " + st +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 " +
         std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// An empty table, a lone header and a row too short to hold the fields each give an empty list,
// not an error.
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

// Rows as the kernel writes them (IPv4 words and the four IPv6 words in host order).
std::string tcp_row(const char* local, const char* st, int uid, int inode) {
  // The zero remote address and port are what a listening socket has, so only the local address,
  // state, uid and inode vary between cases.
  return fmt_row("   0: ", local, "00000000:0000", st, uid, inode);
}
std::string tcp6_row(const char* local, const char* st, int uid, int inode) {
  return fmt_row("   0: ", local, "00000000000000000000000000000000:0000", st, uid, inode);
}

TEST(ProcNet, WhoseListenerALoopbackConnectionReaches) {
  const std::string h4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n";
  const std::string h6 =
      "  sl  local_address                         remote_address          "
      "              st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";
  struct Case {
    const char* what;
    std::string tcp, tcp6;
    std::vector<uid_t> uids;
  } cases[] = {
      {"127.0.0.1", h4 + tcp_row("0100007F:4A38", "0A", 1001, 5), h6, {1001}},
      {"IPv4 any-address", h4 + tcp_row("00000000:4A38", "0A", 1002, 5), h6, {1002}},
      {"another loopback address is not reached",
       h4 + tcp_row("0200007F:4A38", "0A", 1001, 5),
       h6,
       {}},
      {"a LAN address is not reached", h4 + tcp_row("0501A8C0:4A38", "0A", 1001, 5), h6, {}},
      {"another port", h4 + tcp_row("0100007F:4A39", "0A", 1001, 5), h6, {}},
      {"a connection, not a listener", h4 + tcp_row("0100007F:4A38", "01", 1001, 5), h6, {}},
      {"IPv6 any-address",
       h4,
       h6 + tcp6_row("00000000000000000000000000000000:4A38", "0A", 1003, 6),
       {1003}},
      {"::ffff:127.0.0.1",
       h4,
       h6 + tcp6_row("0000000000000000FFFF00000100007F:4A38", "0A", 1004, 6),
       {1004}},
      {"::1 takes no IPv4 connection",
       h4,
       h6 + tcp6_row("00000000000000000000000001000000:4A38", "0A", 1005, 6),
       {}},
      {"an IPv4 listener before a dual-stack one",
       h4 + tcp_row("0100007F:4A38", "0A", 1000, 5),
       h6 + tcp6_row("00000000000000000000000000000000:4A38", "0A", 1003, 6),
       {1000}},
      {"nothing", h4, h6, {}},
      {"garbage", "x\n  0: zz\n", "", {}},
  };
  // 19000 is the 4A38 of the rows; the "another port" case uses 4A39, which is 19001.
  for (const auto& c : cases)
    EXPECT_EQ(loopback_listener_uids(19000, c.tcp, c.tcp6), c.uids) << c.what;
}

TEST(ProcNet, OurOwnListenerIsOurs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0 from the zeroed struct, so bind picks a free one and getsockname has to be
  // asked which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  EXPECT_EQ(loopback_listener_uids(port), std::vector<uid_t>{::geteuid()});
  ::close(fd);
  // No connection was ever made to the socket, so closing it leaves no row behind that could hold
  // the port.
  EXPECT_TRUE(loopback_listener_uids(port).empty());
}

// This machine's tables are read through the kernel's socket diagnostics; /proc/self/net, the
// same tables under another name, is read as text. Both see the same listeners, for each way a
// listener can take a connection to 127.0.0.1:port.
TEST(ProcNet, TheKernelsDiagnosticsSeeWhatProcShows) {
  struct Listener {
    int family;
    const char* addr;
    bool v6only;
  };
  struct Case {
    const char* what;
    std::vector<Listener> listeners;
    bool reached;
  } cases[] = {
      {"127.0.0.1", {{AF_INET, "127.0.0.1", false}}, true},
      {"the IPv4 any-address", {{AF_INET, "0.0.0.0", false}}, true},
      {"the IPv6 any-address, dual-stack", {{AF_INET6, "::", false}}, true},
      {"::1 only", {{AF_INET6, "::1", true}}, false},
      {"127.0.0.2 only", {{AF_INET, "127.0.0.2", false}}, false},
      {"both families", {{AF_INET, "127.0.0.1", false}, {AF_INET6, "::", true}}, true},
      {"nothing", {}, false},
  };
  const ListenerTables as_text{"/proc/self/net/tcp", "/proc/self/net/tcp6"};
  // A listening socket as the case names it, or -1 when the port is taken in that form.
  auto listen_at = [](const Listener& l, std::uint16_t port) {
    int fd = ::socket(l.family, SOCK_STREAM, 0);
    // IPV6_V6ONLY is set to 0 or 1 explicitly below, because its default is a system setting and
    // the dual-stack case must not depend on it.
    int one = 1, only = l.v6only ? 1 : 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sockaddr_storage is large enough for either family; len then gives bind the size of the
    // struct really filled in.
    sockaddr_storage a{};
    socklen_t len = 0;
    if (l.family == AF_INET) {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(port);
      ::inet_pton(AF_INET, l.addr, &a4->sin_addr);
      len = sizeof *a4;
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, l.addr, &a6->sin6_addr);
      len = sizeof *a6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  for (const auto& c : cases) {
    // A port free in both families, taken by the case's listeners.
    std::vector<int> fds;
    std::uint16_t port = 0;
    // A candidate may be taken in the other family or by another process before it is bound here,
    // so up to 20 are tried. Port 0 means none has worked yet. The case without listeners accepts
    // its first candidate.
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      const std::uint16_t candidate = qb::testing::free_port();
      bool bound = true;
      for (const auto& l : c.listeners) {
        const int fd = listen_at(l, candidate);
        if (fd < 0)
          bound = false;
        else
          fds.push_back(fd);
      }
      if (bound) {
        port = candidate;
      } else {
        // When only some of the listeners could be bound, these are closed and forgotten, so that
        // the next attempt starts with none and no stray listener stays open.
        for (int fd : fds) ::close(fd);
        fds.clear();
      }
    }
    ASSERT_NE(port, 0) << c.what;
    // One uid is expected even with two listeners in the "both families" case, since the IPv6 one
    // is v6only and takes no IPv4 connection.
    const std::vector<uid_t> want =
        c.reached ? std::vector<uid_t>{::geteuid()} : std::vector<uid_t>{};
    EXPECT_EQ(loopback_listener_uids(port), want) << c.what;
    EXPECT_EQ(loopback_listener_uids(port, as_text), want) << c.what;
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(loopback_listener_uids(port).empty()) << c.what;
  }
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
  // The name of the test binary is written into these checks, so renaming the build target means
  // changing them too.
  EXPECT_NE(cmd->front().find("test_platform_process"), std::string::npos);
  EXPECT_EQ(process_exe_name(::getpid()), "test_platform_process");
  // This number is far above the largest pid Linux hands out, so no process can have it and both
  // lookups must return nullopt.
  EXPECT_EQ(process_cmdline(0x7ffffff0), std::nullopt);
  EXPECT_EQ(process_exe_name(0x7ffffff0), std::nullopt);
}

}  // namespace
