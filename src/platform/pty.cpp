/*
 * Starts a program as a session leader on a new pseudo-terminal, and reads a descriptor in a way
 * another thread can end. spawn_in_pty learns the outcome from a close-on-exec report pipe: its
 * end means the exec succeeded, while an errno value means failure, and the child is then reaped.
 * StoppableReader polls its descriptor together with an eventfd that stop() writes to; after that,
 * read() hands out what is ready and then returns 0.
 */
#include "platform/pty.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qb::platform {
namespace {

// Runs in the forked child, so it makes only async-signal-safe calls; errno goes over as a raw int
// and the parent turns it into text.
[[noreturn]] void child_fail(int report_fd) {
  int e = errno;
  [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

std::expected<PtyChild, PtyError> spawn_in_pty(const SpawnOptions& opts, PtySize size) {
  using Stage = PtyError::Stage;
  if (opts.argv.empty()) return std::unexpected(PtyError{Stage::Spawn, "empty command line"});
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  auto image = exec_image(opts.argv, opts.env);
  if (!image) return std::unexpected(PtyError{Stage::Spawn, image.error()});

  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
    return std::unexpected(PtyError{Stage::Open, std::strerror(errno)});
  UniqueFd m(master), s(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);

  const std::string& prog = image->program;
  std::vector<char*>& argv = image->argv;
  std::vector<char*>& envp = image->envp;
  std::string cwd = opts.cwd ? opts.cwd->string() : std::string();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(PtyError{Stage::Spawn, fmt::format("pipe: {}", std::strerror(errno))});
  UniqueFd report_r(fds[0]), report_w(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected(PtyError{Stage::Spawn, fmt::format("fork: {}", std::strerror(errno))});
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int rep = report_w.get();
    ::close(master);
    // login_tty: a new session, the terminal as its controlling tty, on 0, 1 and 2.
    if (::login_tty(slave) != 0) child_fail(rep);
    // login_tty has already put the terminal on 0, 1 and 2, so 3 can be overwritten even if it was
    // the slave's number.
    if (rep != 3) {
      if (::dup2(rep, 3) < 0) child_fail(rep);
      rep = 3;
    }
    ::fcntl(rep, F_SETFD, FD_CLOEXEC);
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
      for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(rep);
    ::execve(prog.c_str(), argv.data(), envp.data());
    child_fail(rep);
  }

  s.reset();  // the child holds the only slave descriptor now
  // Must be closed before the read, which would otherwise wait for ever on the parent's own write
  // end.
  report_w.reset();
  int err = 0;
  ssize_t n;
  do n = ::read(report_r.get(), &err, sizeof err);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(PtyError{Stage::Spawn, fmt::format("{}: {}", prog, std::strerror(err))});
  }
  PtyChild c;
  c.pid = pid;
  c.master = std::move(m);
  return c;
}

std::expected<StoppableReader, std::string> StoppableReader::make(int fd) {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  StoppableReader r;
  // The descriptor is only borrowed: it has to stay open for as long as the reader is used.
  r.fd_ = fd;
  r.wake_.reset(efd);
  return r;
}

ssize_t StoppableReader::read(char* buf, std::size_t n) {
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // Before a stop, both descriptors are polled without a time limit. Afterwards only the first
    // is, with a time-out of 0, so read() no longer blocks in poll.
    int rc = ::poll(p, stopping_ ? 1 : 2, stopping_ ? 0 : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // The eventfd is never read, so it stays readable; stopping_ takes it out of the poll, or this
    // branch would repeat without end.
    if (!stopping_ && (p[1].revents & POLLIN)) {
      stopping_ = true;
      continue;  // drain what is readable now, without waiting
    }
    // Any event on fd_, a bare hang-up included, goes on to the read below, which tells remaining
    // data from the end.
    if (rc == 0 || p[0].revents == 0) {
      if (stopping_) return 0;
      continue;
    }
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EIO ? 0 : -errno;
    return got;
  }
}

// The eventfd keeps its count, so a stop() made before read() begins is not lost.
void StoppableReader::stop() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace qb::platform
