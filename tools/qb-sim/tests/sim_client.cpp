/*
 * Talks HTTP/1.1 to a daemon on the loopback address over plain sockets and runs the qb program as
 * a child process. http builds a request and passes it to send_raw, which reads until the peer
 * closes or time runs out and then has parse fill the Response. read_stream uses the same
 * connection and request code but returns the text unparsed and can stop early. On the process
 * side, spawn_qb hands out a Proc whose wait_exit must be called to drain the pipe and reap the
 * child; run_qb does both steps. Connection failures and time-outs come back as values, not
 * exceptions.
 */
#include "sim_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "build_paths.hpp"
#include "loopback_server.hpp"

extern char** environ;

namespace simtest {

using Clock = std::chrono::steady_clock;

static int connect_to(uint16_t port) {
  // Close-on-exec keeps a child started by another thread from inheriting the connection and
  // holding it open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close may overwrite errno, which send_raw turns into its error text.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// As a browser or curl writes a request: Host with the port, and a JSON media type on every POST
// (a test that wants other headers passes them, and "Host"/"Content-Type" replace these).
static std::string build(uint16_t port, const std::string& method, const std::string& target,
                         const std::string& body, const HeaderList& headers) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  bool has_ct = false, has_host = false;
  for (auto& [k, v] : headers) {
    r += k + ": " + v + "\r\n";
    // Names are compared with exact case, so a header spelled "content-type" would be sent along
    // with the default one.
    if (k == "Content-Type") has_ct = true;
    if (k == "Host") has_host = true;
  }
  if (!has_host) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if ((method == "POST" || !body.empty()) && !has_ct) r += "Content-Type: application/json\r\n";
  // A POST with an empty body still announces a length of 0.
  if (method == "POST" || !body.empty())
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asking for a close makes end of stream the end of the answer, which is what send_raw waits
  // for.
  r += "Connection: close\r\n\r\n" + body;
  return r;
}

static void parse(Response& out) {
  auto he = out.raw.find("\r\n\r\n");
  // Without a status line, got_status stays false and status stays 0.
  if (out.raw.rfind("HTTP/1.1 ", 0) != 0) return;
  out.got_status = true;
  // Nine is the length of "HTTP/1.1 "; for "HTTP/1.1 413 ..." atoi starts at the 4 and stops at
  // the space.
  out.status = std::atoi(out.raw.c_str() + 9);
  std::string head = out.raw.substr(0, he == std::string::npos ? out.raw.size() : he);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    // pos stands on the line break before the header. After "HTTP/1.1 200 OK" it is 15, so the
    // header's text starts at 17. The last header has no break after it, as head was cut there,
    // and runs to the end.
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto c = line.find(':');
    if (c != std::string::npos) {
      std::string k = line.substr(0, c);
      for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string v = line.substr(c + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      // When a header is repeated, the last value wins.
      out.headers[k] = v;
    }
    pos = next;
  }
  // The body is kept as received, so chunk framing would still be in it.
  if (he != std::string::npos) out.body = out.raw.substr(he + 4);
}

Response http(uint16_t port, const std::string& method, const std::string& target,
              const std::string& body, const HeaderList& headers, int timeout_ms) {
  return send_raw(port, build(port, method, target, body, headers), timeout_ms);
}

Response send_raw(uint16_t port, const std::string& req, int timeout_ms) {
  Response out;
  auto t0 = Clock::now();
  int fd = connect_to(port);
  if (fd < 0) {
    out.error = std::string("connect: ") + std::strerror(errno);
    return out;
  }
  // A failed send doesn't end the call: a daemon that refuses a large body may have answered
  // before it stopped reading. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE
  // that would kill the test.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0)
    out.error = std::string("send: ") + std::strerror(errno);
  char buf[8192];
  auto deadline = t0 + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // The deadline can pass between the loop test and here, and poll takes a negative time-out as
    // "wait for ever", hence the minimum of 1 ms.
    if (::poll(&p, 1, std::max(1, left)) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.error = std::string("recv: ") + std::strerror(errno);
    if (n <= 0) break;
    out.raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  parse(out);
  return out;
}

std::string read_stream(uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body,
                        const std::function<bool(const std::string&)>& done, int timeout_ms) {
  std::string raw;
  int fd = connect_to(port);
  if (fd < 0) return raw;
  std::string req = build(port, method, target, body, {});
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[8192];
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The predicate also sees the empty text before the first read. Waiting in slices of 50 ms keeps
  // the overrun past the deadline small.
  while (Clock::now() < deadline && !done(raw)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return raw;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms, int step_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  // One last try, so a condition met during the final sleep counts, and a time limit of 0 still
  // checks once.
  return pred();
}

uint16_t free_port() {
  return qb::testing::free_port();
}

bool port_busy(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // With SO_REUSEADDR, connections lingering in TIME_WAIT don't make the port look busy, while a
  // listening socket still does.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool busy = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return busy;
}

int Proc::wait_exit(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  char buf[4096];
  while (Clock::now() < deadline) {
    // Output is drained during the wait because a child that fills the pipe blocks on its write
    // and would never exit.
    if (out_fd >= 0) {
      pollfd p{out_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        ssize_t n = ::read(out_fd, buf, sizeof buf);
        if (n > 0) output.append(buf, static_cast<size_t>(n));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (out_fd >= 0) {
        // Picks up what was written just before the exit. The pipe is non-blocking, so a
        // grandchild that still holds the write end can't stall this loop.
        ssize_t n;
        while ((n = ::read(out_fd, buf, sizeof buf)) > 0)
          output.append(buf, static_cast<size_t>(n));
        ::close(out_fd);
        out_fd = -1;
      }
      // Exit code 3 gives 3 and death by SIGKILL gives -9, so -1000 can't be confused with either.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
  }
  return -1000;
}

void Proc::kill_now() {
  // pid is -1 when nothing was spawned, and kill with -1 would signal every process the user may
  // signal.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    wait_exit(5000);
  }
}

Proc spawn_qb(const std::vector<std::string>& args, const std::vector<std::string>& env,
              bool own_group) {
  Proc p;
  int fds[2];
  // Both pipe ends close on exec, but the copies made by dup2 don't carry that flag, so the child
  // keeps just its standard streams.
  if (::pipe2(fds, O_CLOEXEC) != 0) return p;
  std::vector<std::string> argv{qb_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The test's entries come first: getenv finds the first match.
  std::vector<std::string> merged = env;
  for (char** e = environ; *e; ++e) merged.emplace_back(*e);
  // These pointers lead into argv and merged, which must stay unchanged until execve. They are
  // built before the fork because allocating in the child could hang on a lock that another thread
  // held.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : merged) ev.push_back(e.data());
  ev.push_back(nullptr);
  p.pid = ::fork();
  if (p.pid == 0) {
    if (own_group) ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(av[0], av.data(), ev.data());
    // Reached only if execve fails; _exit skips the exit handlers and buffered output copied from
    // the test process.
    _exit(127);
  }
  ::close(fds[1]);
  p.out_fd = fds[0];
  ::fcntl(p.out_fd, F_SETFL, O_NONBLOCK);
  return p;
}

std::pair<int, std::string> run_qb(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, int timeout_ms) {
  Proc p = spawn_qb(args, env);
  int rc = p.wait_exit(timeout_ms);
  // The code stays -1000 after the kill, and the output gathered so far is still returned.
  if (rc == -1000) p.kill_now();
  return {rc, p.output};
}

std::string make_temp_dir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/qbsim-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

void remove_tree(const std::string& path) {
  // Deletes only below the prefix that make_temp_dir uses and silently ignores other paths. The
  // two strings must be changed together.
  if (path.rfind("/tmp/qbsim-test-", 0) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/rm", "rm", "-rf", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st;
  ::waitpid(pid, &st, 0);
}

std::string qb_path() {
  return QBSIM_QB_PATH;
}

}  // namespace simtest
