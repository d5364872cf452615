// A stand-in daemon for the launch tests, and a plain port holder.
//   fake_daemon daemon --host H --port P   (FAKE_DAEMON_MODE: ok, exit, unhealthy, slow:MS,
//                                            silent (never listens);
//                                            FAKE_DAEMON_REPORT: file for what it was given;
//                                            FAKE_DAEMON_PIDS: file each start appends
//                                            "daemon PID" and "child PID" to;
//                                            FAKE_DAEMON_STUBBORN=1: ignores SIGTERM and
//                                            starts a child in its group that does too)
//   fake_daemon hold P [words...]          listens on 127.0.0.1:P until killed
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    std::exit(2);
  }
  return fd;
}

void report(int argc, char** argv) {
  const char* path = std::getenv("FAKE_DAEMON_REPORT");
  if (!path) return;
  std::string tmp = std::string(path) + ".tmp";
  // Listed before the report file is opened, so only what was inherited shows.
  std::string fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') fds += std::string("fd ") + e->d_name + "\n";
    ::closedir(d);
  }
  {
    std::ofstream f(tmp);
    for (int i = 0; i < argc; ++i) f << "arg " << argv[i] << "\n";
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) f << "cwd " << cwd << "\n";
    for (char** e = environ; *e; ++e) f << "env " << *e << "\n";
    f << "session " << (::getsid(0) == ::getpid() ? "own" : "shared") << "\n";
    f << fds;
    char target[256] = {};
    ssize_t n = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
    if (n > 0) f << "stdout " << target << "\n";
  }
  std::rename(tmp.c_str(), path);
}

void note_pid(const char* what) {
  const char* path = std::getenv("FAKE_DAEMON_PIDS");
  if (!path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = std::string(what) + " " + std::to_string(::getpid()) + "\n";
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// What a daemon that will not go looks like: SIGTERM ignored, by a child of its group too.
void be_stubborn() {
  const char* s = std::getenv("FAKE_DAEMON_STUBBORN");
  if (!s || std::strcmp(s, "1") != 0) return;
  ::signal(SIGTERM, SIG_IGN);
  if (::fork() == 0) {
    note_pid("child");
    while (true) ::pause();
  }
}

[[noreturn]] void serve(int fd, int status) {
  while (true) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[4096];
    auto n = ::recv(c, buf, sizeof buf, 0);
    std::string_view head(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string body = status != 200 ? "{}"
                       : head.find(" /engine/stop ") != std::string::npos
                           ? R"({"stopped":true})"
                           : R"({"status":"ok","version":"fake"})";
    std::string reply =
        "HTTP/1.1 " + std::to_string(status) +
        " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] auto m = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) {
    int fd = listen_on(std::atoi(argv[2]));
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  if (argc >= 2 && std::strcmp(argv[1], "daemon") == 0) {
    int port = 0;
    for (int i = 2; i + 1 < argc; ++i)
      if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    report(argc, argv);
    note_pid("daemon");
    be_stubborn();
    std::string mode = std::getenv("FAKE_DAEMON_MODE") ? std::getenv("FAKE_DAEMON_MODE") : "ok";
    if (mode == "exit") {
      std::fputs("fake daemon: reading the settings\nfake daemon: no model store\n", stderr);
      return 3;
    }
    if (mode == "silent")
      while (true) ::pause();
    if (mode.rfind("slow:", 0) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 5)));
    serve(listen_on(port), mode == "unhealthy" ? 503 : 200);
  }
  return 64;
}
