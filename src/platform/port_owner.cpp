/*
 * Finds who listens on a TCP port of this Linux machine, by user id or by process.
 * loopback_listener_uids gets listener rows from the kernel's netlink diagnostics or from the text
 * of the /proc tables, and both sources go through the same filter, loopback_uids. listening_pid
 * takes another route: it collects socket inodes from the tables and searches the open descriptors
 * under /proc for one of them. process_cmdline and process_exe_name then describe a pid. System
 * state is read afresh for each call, so an answer can be out of date once it returns.
 */
#include "platform/port_owner.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qb::platform {
namespace {

// Reads to the end of the stream without asking for a size, which /proc files report as 0. A file
// that cannot be opened gives empty text, which the parsers take as no listeners.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t v = 0;
      std::string_view name(e->d_name);
      // The number must fill the whole name: "1234" is a process, "self" and "net" are not.
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
      if (ec == std::errc() && p == name.data() + name.size() && v > 0) out.push_back(v);
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace

namespace {

// A hex word as the kernel prints it: a 32-bit value in host order, whose bytes in memory are
// the address's bytes in network order.
bool read_hex_word(std::string_view hex, std::uint8_t* out) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || p != hex.data() + hex.size()) return false;
  std::memcpy(out, &v, 4);
  return true;
}

std::optional<TcpListener> parse_row(const std::string& line) {
  std::istringstream ss(line);
  std::vector<std::string> f;
  for (std::string w; ss >> w;) f.push_back(w);
  // Fields used, counted from 0: 1 is the local address and port, 3 the state, 7 the uid and 9 the
  // inode, hence at least ten.
  if (f.size() < 10 || f[3] != "0A") return std::nullopt;
  auto colon = f[1].rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  TcpListener row;
  std::string_view addr = std::string_view(f[1]).substr(0, colon);
  // Eight hex digits are one IPv4 word, 32 are the four words of an IPv6 address.
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  row.v6 = addr.size() == 32;
  for (std::size_t i = 0; i * 8 < addr.size(); ++i)
    if (!read_hex_word(addr.substr(i * 8, 8), row.addr.data() + i * 4)) return std::nullopt;
  // The port is printed as a plain hex number and needs no byte swap: "1F90" is 8080.
  auto hex = std::string_view(f[1]).substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
  if (ec != std::errc() || p != hex.data() + hex.size() || port > 0xFFFF) return std::nullopt;
  row.port = static_cast<std::uint16_t>(port);
  unsigned long uid = 0;
  auto [u, ecu] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
  if (ecu != std::errc() || u != f[7].data() + f[7].size()) return std::nullopt;
  row.uid = static_cast<uid_t>(uid);
  auto [q, ec2] = std::from_chars(f[9].data(), f[9].data() + f[9].size(), row.inode);
  if (ec2 != std::errc() || q != f[9].data() + f[9].size()) return std::nullopt;
  return row;
}

bool all_zero(const std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

}  // namespace

std::vector<TcpListener> parse_listeners(std::string_view text) {
  std::vector<TcpListener> out;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(pos, nl - pos));
    // For a last line without a newline this goes one past the end, which stops the loop.
    pos = nl + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    if (auto row = parse_row(line)) out.push_back(*row);
  }
  return out;
}

std::vector<std::uint64_t> parse_listen_inodes(std::string_view text, std::uint16_t port) {
  std::vector<std::uint64_t> out;
  // Inode 0 is left out because find_socket_owner looks sockets up by inode, and 0 identifies
  // none.
  for (const auto& row : parse_listeners(text))
    if (row.port == port && row.inode != 0) out.push_back(row.inode);
  return out;
}

namespace {

constexpr std::uint8_t kTcpListen = 10;  // the kernel's TCP_LISTEN ("0A" in /proc/net/tcp)

// The sockets listening on `port` in one family, asked of the kernel's socket diagnostics.
// Unlike /proc/net/tcp, which prints every socket of the machine (thousands in TIME_WAIT on a
// busy one) for each look, the kernel then walks only the listeners. None when it cannot be
// asked (no diagnostics module, a filtered netlink).
std::optional<std::vector<TcpListener>> diag_listeners(int family, std::uint16_t port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump returns all matching sockets, possibly over several datagrams, and closes with
  // NLMSG_DONE.
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = static_cast<std::uint8_t>(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  // A bit mask indexed by state number: 1 << 10 is 0x400, listeners alone.
  ask.req.idiag_states = 1u << kTcpListen;
  ask.req.id.idiag_sport = htons(port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<TcpListener> out;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    // Rows count only once NLMSG_DONE has arrived. Ending here gives none rather than a partial
    // list, and the caller then falls back to /proc.
    if (got <= 0) break;
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return out;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return std::nullopt;
      }
      // The length is checked before the cast below, as a shorter message would not hold a whole
      // inet_diag_msg.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Checked against the reply itself, so a row counts only if it matches, whatever filter the
      // kernel applied. Ports travel in network byte order.
      if (m->idiag_state != kTcpListen || ntohs(m->id.idiag_sport) != port) continue;
      TcpListener row;
      row.v6 = m->idiag_family == AF_INET6;
      // idiag_src is already in network order, the same layout that parse_row produces.
      std::memcpy(row.addr.data(), m->id.idiag_src, row.v6 ? 16 : 4);
      row.port = port;
      row.uid = m->idiag_uid;
      row.inode = m->idiag_inode;
      out.push_back(row);
    }
  }
  ::close(fd);
  return std::nullopt;
}

std::vector<uid_t> loopback_uids(std::uint16_t port, const std::vector<TcpListener>& tcp,
                                 const std::vector<TcpListener>& tcp6) {
  static constexpr std::uint8_t kLoopback[4] = {127, 0, 0, 1};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::vector<uid_t> v4, v6;
  for (const auto& row : tcp) {
    if (row.v6 || row.port != port) continue;
    if (all_zero(row.addr.data(), 4) || std::memcmp(row.addr.data(), kLoopback, 4) == 0)
      v4.push_back(row.uid);
  }
  // An IPv4 listener takes the connection before a dual-stack IPv6 one.
  if (!v4.empty()) return v4;
  for (const auto& row : tcp6) {
    if (!row.v6 || row.port != port) continue;
    const auto* a = row.addr.data();
    bool mapped_loopback =
        std::memcmp(a, kMapped, 12) == 0 && std::memcmp(a + 12, kLoopback, 4) == 0;
    if (all_zero(a, 16) || mapped_loopback) v6.push_back(row.uid);
  }
  return v6;
}

}  // namespace

std::vector<uid_t> loopback_listener_uids(std::uint16_t port, std::string_view tcp,
                                          std::string_view tcp6) {
  return loopback_uids(port, parse_listeners(tcp), parse_listeners(tcp6));
}

std::vector<uid_t> loopback_listener_uids(std::uint16_t port, const ListenerTables& tables) {
  // Asked before every request to the daemon: this machine's own tables come from the
  // kernel's diagnostics where it answers, the same rows /proc would give.
  if (tables.tcp == ListenerTables{}.tcp && tables.tcp6 == ListenerTables{}.tcp6) {
    auto v4 = diag_listeners(AF_INET, port);
    // Both families must answer. If either fails, both are read from /proc, so one result never
    // mixes the two sources.
    auto v6 = v4 ? diag_listeners(AF_INET6, port) : std::nullopt;
    if (v4 && v6) return loopback_uids(port, *v4, *v6);
  }
  return loopback_listener_uids(port, read_file(tables.tcp), read_file(tables.tcp6));
}

std::optional<pid_t> find_socket_owner(const std::vector<std::uint64_t>& inodes) {
  if (inodes.empty()) return std::nullopt;
  std::set<std::string> wanted;
  // The descriptor links under /proc read like "socket:[12345]", so inodes are compared as text.
  for (auto i : inodes) wanted.insert("socket:[" + std::to_string(i) + "]");
  for (pid_t pid : all_pids()) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;  // gone, or another user's
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[64];
      std::string link = dir + "/" + e->d_name;
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      // readlink cuts long targets without an error, so a full buffer is skipped as possibly cut.
      // A socket link fits: even a 20-digit inode makes 29 characters.
      if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) continue;
      if (wanted.count(std::string(buf, static_cast<std::size_t>(n)))) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    // The first match in /proc order wins; a socket inherited across fork can have several
    // holders.
    if (found) return pid;
  }
  return std::nullopt;
}

// Any local address counts here, unlike in loopback_listener_uids. None can also mean that the
// owner's descriptors are not readable by this user.
std::optional<pid_t> listening_pid(std::uint16_t port) {
  auto inodes = parse_listen_inodes(read_file("/proc/net/tcp"), port);
  auto v6 = parse_listen_inodes(read_file("/proc/net/tcp6"), port);
  inodes.insert(inodes.end(), v6.begin(), v6.end());
  return find_socket_owner(inodes);
}

std::optional<std::vector<std::string>> process_cmdline(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  // Opened only to tell a process that is gone (none) from an empty command line, as kernel
  // threads have (an empty list); read_file returns empty text for both.
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string raw = read_file(path);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    // Arguments are separated by NUL bytes. An empty argument between two of them is kept, and a
    // last one without a NUL runs to the end.
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> process_exe_name(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(base + "/exe", ec);
  // The exe link cannot be read for kernel threads or, without privileges, for other users'
  // processes; comm below then serves instead, though the kernel cuts that name to 15 characters.
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    // A replaced or deleted executable reads as "name (deleted)".
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    if (!name.empty()) return name;
  }
  std::string comm = read_file(base + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  if (comm.empty()) return std::nullopt;
  return comm;
}

}  // namespace qb::platform
