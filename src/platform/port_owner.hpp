#pragma once
// Who listens on a TCP port, from /proc: the listeners of /proc/net/tcp and tcp6 matched to
// the socket inodes under /proc/<pid>/fd. Sockets of processes this user cannot look into
// are not found.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

// One listening row of /proc/net/tcp or tcp6.
struct TcpListener {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};  // network order; IPv4 in the first four bytes
  std::uint16_t port = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};
// The rows in state 0A (listen) of such a text; rows that do not read are skipped.
std::vector<TcpListener> parse_listeners(std::string_view proc_net_text);

// The uids of the listeners a connection to 127.0.0.1:port reaches: those bound to 127.0.0.1
// or to the IPv4 any-address, else (none of those) the IPv6 any-address or ::ffff:127.0.0.1.
// Empty when nothing listens there.
std::vector<uid_t> loopback_listener_uids(std::uint16_t port, std::string_view tcp,
                                          std::string_view tcp6);
// Where the listener tables are read: this machine's, unless a test host names stand-ins.
struct ListenerTables {
  std::filesystem::path tcp = "/proc/net/tcp";
  std::filesystem::path tcp6 = "/proc/net/tcp6";
};
// The same over the tables' files (a missing file reads as no listener).
std::vector<uid_t> loopback_listener_uids(std::uint16_t port, const ListenerTables& tables = {});

// Socket inodes of the rows in a /proc/net/tcp or tcp6 text that listen (state 0A) on the
// port, whatever their local address.
std::vector<std::uint64_t> parse_listen_inodes(std::string_view proc_net_text, std::uint16_t port);

// The first process found holding one of the inodes as an open descriptor.
std::optional<pid_t> find_socket_owner(const std::vector<std::uint64_t>& inodes);

// The pid of a visible process listening on the port (IPv4 or IPv6), if any.
std::optional<pid_t> listening_pid(std::uint16_t port);

// The process's command-line arguments (NUL-separated in /proc); none when it is gone or
// hidden.
std::optional<std::vector<std::string>> process_cmdline(pid_t pid);

// The file name of the process's executable, else its comm name; none when neither can
// be read.
std::optional<std::string> process_exe_name(pid_t pid);

}  // namespace qb::platform
