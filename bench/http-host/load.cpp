// Load on a running quillberg-http-host, loopback only:
//   qb-bench-http-load --port P --token T [--clients 50] [--calls 200] [--streams 0]
//                      [--slow 0] [--timeout-ms 5000]
// Opens --streams event streams and --slow unauthenticated sockets that send one byte every
// two seconds, keeps them open, then has --clients keep-alive clients make --calls
// system_info calls each. Prints one line: throughput, p50, p99, failures.
//   qb-bench-http-load --bare-server BYTES
// The HTTP library's own answer, for the floor: a plain server of the library on a free
// loopback port answers POST /api/cmd/system_info with BYTES of JSON at once, and prints
// "listening on http://127.0.0.1:PORT/" as the host does.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  int port = 0;
  std::string token;
  int clients = 50;
  int calls = 200;
  int streams = 0;
  int slow = 0;
  int timeout_ms = 5000;
};

int connect_loopback(int port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, timeout_ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of the answer's first line, 0 when none came in time.
int read_status(int fd, int timeout_ms) {
  std::string got;
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return 0;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.size() < 12 || got.rfind("HTTP/1.", 0) != 0) return 0;
  return std::atoi(got.c_str() + 9);
}

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int bare_server(std::size_t bytes) {
  httplib::Server svr;
  svr.set_tcp_nodelay(true);
  std::string body = "{\"pad\":\"" + std::string(bytes > 12 ? bytes - 12 : 0, 'x') + "\"}";
  svr.Post("/api/cmd/system_info", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  fmt::print("listening on http://127.0.0.1:{}/\n", port);
  std::fflush(stdout);
  return svr.listen_after_bind() ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare-server") {
    return bare_server(static_cast<std::size_t>(std::atol(argv[2])));
  }
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--port")
      a.port = std::atoi(v.c_str());
    else if (k == "--token")
      a.token = v;
    else if (k == "--clients")
      a.clients = std::clamp(std::atoi(v.c_str()), 1, 500);
    else if (k == "--calls")
      a.calls = std::clamp(std::atoi(v.c_str()), 1, 100000);
    else if (k == "--streams")
      a.streams = std::clamp(std::atoi(v.c_str()), 0, 1000);
    else if (k == "--slow")
      a.slow = std::clamp(std::atoi(v.c_str()), 0, 1000);
    else if (k == "--timeout-ms")
      a.timeout_ms = std::clamp(std::atoi(v.c_str()), 100, 60000);
    else {
      fmt::print(stderr, "unknown option {}\n", k);
      return 2;
    }
  }
  if (a.port <= 0 || a.port > 65535) {
    fmt::print(stderr, "--port is required\n");
    return 2;
  }
  const std::string host_header = fmt::format("127.0.0.1:{}", a.port);

  // Event streams, opened one after another; each counts by the status it was answered.
  std::vector<int> held;
  int streams_ok = 0, streams_refused = 0, streams_unanswered = 0;
  for (int i = 0; i < a.streams; ++i) {
    int fd = connect_loopback(a.port, 1000);
    if (fd < 0) {
      ++streams_unanswered;
      continue;
    }
    std::string req = fmt::format(
        "GET /api/events HTTP/1.1\r\nHost: {}\r\nX-Quillberg-Token: {}\r\n"
        "Accept: text/event-stream\r\n\r\n",
        host_header, a.token);
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    int status = read_status(fd, 150);
    if (status == 200)
      ++streams_ok;
    else if (status != 0)
      ++streams_refused;
    else
      ++streams_unanswered;
    held.push_back(fd);
  }

  // Slow unauthenticated sockets: a request line that never ends.
  std::atomic<bool> stop{false};
  std::vector<int> slow;
  for (int i = 0; i < a.slow; ++i) {
    int fd = connect_loopback(a.port, 1000);
    if (fd >= 0) slow.push_back(fd);
  }
  std::thread drip([&] {
    const std::string line = "GET / HTTP/1.1\r\nX-Pad: ";
    std::size_t at = 0;
    while (!stop) {
      for (int fd : slow) (void)!::send(fd, line.data() + at % line.size(), 1, MSG_NOSIGNAL);
      ++at;
      for (int t = 0; t < 20 && !stop; ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  if (!slow.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::mutex mu;
  std::vector<double> lat_ms;
  lat_ms.reserve(static_cast<std::size_t>(a.clients) * static_cast<std::size_t>(a.calls));
  std::atomic<int> failures{0};
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < a.clients; ++c) {
    workers.emplace_back([&] {
      httplib::Client cl("127.0.0.1", a.port);
      cl.set_keep_alive(true);
      cl.set_tcp_nodelay(true);
      cl.set_connection_timeout(a.timeout_ms / 1000, (a.timeout_ms % 1000) * 1000);
      cl.set_read_timeout(a.timeout_ms / 1000, (a.timeout_ms % 1000) * 1000);
      const httplib::Headers h = {{"X-Quillberg-Token", a.token}};
      std::vector<double> mine;
      for (int i = 0; i < a.calls; ++i) {
        auto s = Clock::now();
        auto r = cl.Post("/api/cmd/system_info", h, "{}", "application/json");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
        if (!r || r->status != 200) {
          ++failures;
          // A host that does not answer is not asked again and again for the full count.
          if (!r && failures > a.clients * 3) return;
          continue;
        }
        mine.push_back(ms);
      }
      std::lock_guard lk(mu);
      lat_ms.insert(lat_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& w : workers) w.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  drip.join();
  for (int fd : held) ::close(fd);
  for (int fd : slow) ::close(fd);

  std::size_t answered = lat_ms.size();
  double p50 = percentile(lat_ms, 0.50);
  double p99 = percentile(lat_ms, 0.99);
  fmt::print(
      "clients {} x calls {}: {} answered, {} failed, {:.0f} calls/s, p50 {:.2f} ms, p99 {:.2f} "
      "ms",
      a.clients, a.calls, answered, failures.load(), static_cast<double>(answered) / secs, p50,
      p99);
  if (a.streams > 0)
    fmt::print("; event streams: {} open, {} refused, {} unanswered", streams_ok, streams_refused,
               streams_unanswered);
  if (a.slow > 0) fmt::print("; slow sockets: {}", slow.size());
  fmt::print("\n");
  return failures > 0 ? 1 : 0;
}
