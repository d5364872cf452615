#pragma once
// Who listens on a TCP port, from /proc: the listeners of /proc/net/tcp and tcp6 matched to
// the socket inodes under /proc/<pid>/fd. Sockets of processes this user cannot look into
// are not found.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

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
