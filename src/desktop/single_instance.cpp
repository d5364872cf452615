/*
 * Elects one primary process per folder and application id with a file lock, and carries a later
 * launch's arguments to it over a Unix stream socket. The primary takes the lock in try_primary
 * and then calls accept_one for each connection; the other process calls forward_to_primary with
 * the same folder and id. A frame is a four-byte length, high byte first, then a JSON object with
 * args and cwd; the answer is the two bytes "ok".
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/json.hpp"
#include "platform/env.hpp"

namespace qb::desktop {
namespace {

// Both ends keep to this bound: the sender gives up before it connects, the receiver before it
// allocates the body.
constexpr std::size_t kMaxFrame = 64 * 1024;

std::string errno_text() {
  return std::strerror(errno);
}

bool make_addr(const std::filesystem::path& sock, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = sock.string();
  // sun_path must also hold the closing zero, so a path exactly as long as the array is refused
  // rather than cut.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Waits until fd is ready or the moment until has passed. The time left is worked out again in
// each round, so a signal that interrupts poll does not lengthen the wait. Less than a millisecond
// left rounds down to 0 and counts as expired.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// One deadline covers all n bytes, so a peer that sends them one at a time cannot stretch it. An
// end of stream before n bytes is a failure; n of 0 succeeds without touching fd.
bool read_exact(int fd, char* buf, std::size_t n, std::chrono::steady_clock::time_point until) {
  std::size_t got = 0;
  while (got < n) {
    if (!wait_fd(fd, POLLIN, until)) return false;
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const char* buf, std::size_t n) {
  std::size_t put = 0;
  while (put < n) {
    // With MSG_NOSIGNAL a peer that has closed gives an EPIPE error; without it SIGPIPE would by
    // default end the process.
    ssize_t r = ::send(fd, buf + put, n - put, MSG_NOSIGNAL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    put += static_cast<std::size_t>(r);
  }
  return true;
}

std::filesystem::path sock_path(const std::filesystem::path& dir, const std::string& id) {
  return dir / (id + ".sock");
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_runtime_dir(std::string_view program) {
  std::filesystem::path dir;
  auto xdg = platform::env_get("XDG_RUNTIME_DIR");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    dir = std::filesystem::path(*xdg) / std::string(program);
  } else {
    dir = "/tmp/" + std::string(program) + "-" + std::to_string(::getuid());
  }
  // A folder left by an earlier run is accepted here and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("failed to create " + dir.string() + ": " + errno_text());
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path fails the folder test even when
  // its target is a proper folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected("failed to inspect " + dir.string() + ": " + errno_text());
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700) {
    return std::unexpected("refusing unsafe runtime folder " + dir.string());
  }
  return dir;
}

std::expected<std::optional<InstanceLock>, std::string> InstanceLock::try_primary(
    const std::filesystem::path& dir, const std::string& app_id) {
  const auto lock_path = dir / (app_id + ".lock");
  // The kernel drops the lock once the descriptor is closed, so a lock file left on disk blocks
  // nobody. O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the
  // lock on.
  platform::UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_fd)
    return std::unexpected("failed to open " + lock_path.string() + ": " + errno_text());
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Closing the descriptor may change errno, so it is saved first and put back for errno_text.
    int e = errno;
    lock_fd.reset();
    if (e == EWOULDBLOCK) return std::optional<InstanceLock>{};
    errno = e;
    return std::unexpected("failed to lock " + lock_path.string() + ": " + errno_text());
  }
  // Reached only with the lock held. The old socket file has to go first, as bind fails on a path
  // that exists.
  const auto sock = sock_path(dir, app_id);
  ::unlink(sock.c_str());  // a stale socket of a crashed instance
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  if (!fd || !make_addr(sock, addr) ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return std::unexpected("failed to listen on " + sock.string() + ": " + errno_text());
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return std::optional<InstanceLock>(InstanceLock(std::move(lock_fd), std::move(fd), sock));
}

InstanceLock::InstanceLock(InstanceLock&& o) noexcept = default;

InstanceLock::~InstanceLock() {
  release();
}

void InstanceLock::release() {
  // The socket file goes before the lock: once the lock is free, another process may bind the same
  // path, and a later unlink would remove its socket. A repeated call finds nothing left to do.
  if (listen_fd_) {
    listen_fd_.reset();
    ::unlink(sock_.c_str());
  }
  lock_fd_.reset();
}

std::optional<Forwarded> InstanceLock::accept_one(std::chrono::milliseconds deadline) const {
  // The listening socket is non-blocking, so a connection that has vanished since poll yields none
  // instead of a hang.
  platform::UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return std::nullopt;
  const int c = conn.get();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    return std::nullopt;
  }
  auto until = std::chrono::steady_clock::now() + deadline;
  unsigned char head[4];
  if (!read_exact(c, reinterpret_cast<char*>(head), 4, until)) return std::nullopt;
  // Bytes 0, 0, 1, 44 give 256 + 44 = 300.
  std::size_t n = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) |
                  (std::size_t(head[2]) << 8) | head[3];
  if (n > kMaxFrame) return std::nullopt;
  std::string body(n, '\0');
  if (!read_exact(c, body.data(), n, until)) return std::nullopt;
  auto j = parse_json_strict(body);
  if (!j || !j->is_object()) return std::nullopt;
  Forwarded f;
  // Fields that are absent or of the wrong type stay empty, and args that are not strings are
  // skipped; the frame still counts.
  if (auto a = j->find("args"); a != j->end() && a->is_array()) {
    for (const auto& s : *a) {
      if (s.is_string()) f.args.push_back(s.get<std::string>());
    }
  }
  if (auto w = j->find("cwd"); w != j->end() && w->is_string()) f.cwd = w->get<std::string>();
  // Tells the sender that the frame was read and parsed, before the caller has acted on it.
  write_all(c, "ok", 2);
  return f;
}

bool forward_to_primary(const std::filesystem::path& dir, const std::string& app_id,
                        const Forwarded& what, std::chrono::milliseconds patience) {
  SortedJson frame = {{"args", what.args}, {"cwd", what.cwd}};
  std::string body = dump_json(frame);
  if (body.size() > kMaxFrame) return false;
  const auto until = std::chrono::steady_clock::now() + patience;
  sockaddr_un addr{};
  if (!make_addr(sock_path(dir, app_id), addr)) return false;
  // A refused connection and a missing "ok" both lead to another try with a new socket, until the
  // one deadline shared by all tries has passed.
  while (std::chrono::steady_clock::now() < until) {
    platform::UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn) return false;
    const int fd = conn.get();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      unsigned char head[4] = {static_cast<unsigned char>(body.size() >> 24),
                               static_cast<unsigned char>(body.size() >> 16),
                               static_cast<unsigned char>(body.size() >> 8),
                               static_cast<unsigned char>(body.size())};
      char ack[2];
      bool ok = write_all(fd, reinterpret_cast<char*>(head), 4) &&
                write_all(fd, body.data(), body.size()) && read_exact(fd, ack, 2, until) &&
                ack[0] == 'o' && ack[1] == 'k';
      if (ok) return true;
    }
    conn.reset();
    // The primary may still be starting: it holds the lock before it listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace qb::desktop
