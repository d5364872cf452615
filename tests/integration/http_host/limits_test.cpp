// The host's access and limits against hostile local callers: tokens, the listen address,
// body sizes, long-lived and slow connections, deep JSON, blocking targets.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/run.hpp"
#include "common/timings.hpp"
#include "connection.hpp"
#include "http_face.hpp"
#include "platform/env.hpp"

namespace qb::httphost {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct TempHome {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qb-http-limits-" + std::to_string(getpid()));
  platform::ScopedEnv home{"HOME", root.string()};
  platform::ScopedEnv cfg{"XDG_CONFIG_HOME", (root / "cfg").string()};
  platform::ScopedEnv data{"XDG_DATA_HOME", (root / "data").string()};
  platform::ScopedEnv url{"QUILLBERG_DAEMON_URL", "http://127.0.0.1:9"};
  platform::ScopedEnv qb{"QUILLBERG_QB_BIN", (root / "no-qb").string()};
  TempHome() { std::filesystem::create_directories(root); }
  ~TempHome() { std::filesystem::remove_all(root); }
};

// The real back end behind a host on its own thread, with the options a test tunes.
struct Host {
  TempHome home;
  std::unique_ptr<HttpFaceHandle> face;
  std::thread thread;
  int port = 0;

  explicit Host(std::function<void(Options&)> tune = {}) {
    std::promise<int> bound;
    Options o;
    o.token = "T";
    if (tune) tune(o);
    o.on_listening = [&](int p) { bound.set_value(p); };
    face = make_http_face(o);
    auto spec = app::assemble(*face, {});
    thread = std::thread([this, s = std::move(spec)]() mutable { face->run(std::move(s)); });
    port = bound.get_future().get();
  }
  ~Host() {
    face->stop();
    thread.join();
    // The back end's start-up (the engine launch) may still report on its own thread after
    // a short test, even while the process ends: the face stays alive for it, never destroyed
    // (a static list would be torn down at exit under that thread).
    static std::mutex mu;
    static auto* retired = new std::vector<std::unique_ptr<HttpFaceHandle>>;
    std::lock_guard lk(mu);
    retired->push_back(std::move(face));
  }
  httplib::Client client(std::chrono::seconds read_timeout = std::chrono::seconds(5)) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(read_timeout);
    c.set_connection_timeout(2, 0);
    return c;
  }
  httplib::Result call(const std::string& name, const std::string& body = "{}",
                       std::chrono::seconds read_timeout = std::chrono::seconds(5)) const {
    return client(read_timeout)
        .Post("/api/cmd/" + name, {{"X-Quillberg-Token", "T"}}, body, "application/json");
  }
};

// A raw loopback socket, for what a well-behaved client would never send.
struct Raw {
  int fd = -1;
  explicit Raw(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view s) const {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Bytes until the text appears, the peer closes or the time is up.
  std::string read_until(std::string_view end, std::chrono::milliseconds within) const {
    std::string got;
    auto until = Clock::now() + within;
    while (got.find(end) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // True if the host has closed its end by now.
  bool closed() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    char buf[256];
    return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK) <= 0;
  }
  // True once the host has closed its end.
  bool closed_within(std::chrono::milliseconds within) const {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char buf[256];
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
      }
    }
    return false;
  }
};

std::string events_request(int port) {
  return fmt::format(
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillberg-Token: T\r\n\r\n", port);
}

TEST(HostToken, ChosenFromTheFirstSourceAndNeverEmpty) {
  TempHome home;
  auto file = [&](const std::string& name, const std::string& text, mode_t mode) {
    auto p = home.root / name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  };
  auto good = file("good", "from-file\nsecond line\n", 0600);
  auto wide = file("wide", "from-file\n", 0644);
  auto empty = file("empty", "\n", 0600);
  auto foreign = file("foreign", "from-file\n", 0600);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  EXPECT_EQ(choose_token("flag", good, "env").value().token, "flag");
  EXPECT_EQ(choose_token(std::nullopt, good, "env").value().token, "from-file");
  EXPECT_EQ(choose_token(std::nullopt, std::nullopt, "env").value().token, "env");
  EXPECT_FALSE(choose_token("flag", std::nullopt, std::nullopt).value().generated);

  struct Bad {
    std::optional<std::string> flag;
    std::optional<std::filesystem::path> file;
    std::optional<std::string> env;
    std::string error;
  } bad[] = {
      {"", std::nullopt, std::nullopt, "--token: a token is"},
      {"has space", std::nullopt, std::nullopt, "--token: a token is"},
      {std::nullopt, std::nullopt, "", "QUILLBERG_HOST_TOKEN: a token is"},
      {std::nullopt, wide, std::nullopt, "readable by others (mode 0644; make it 0600)"},
      {std::nullopt, empty, std::nullopt, "--token-file: a token is"},
      {std::nullopt, home.root, std::nullopt, "not a regular file"},
      {std::nullopt, home.root / "missing", std::nullopt, "No such file or directory"},
  };
  for (const auto& b : bad) {
    auto r = choose_token(b.flag, b.file, b.env);
    ASSERT_FALSE(r) << b.error;
    EXPECT_NE(r.error().find(b.error), std::string::npos) << r.error();
  }
  if (::geteuid() == 0) {
    auto r = choose_token(std::nullopt, foreign, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not owned by this user"), std::string::npos) << r.error();
  }

  auto a = choose_token(std::nullopt, std::nullopt, std::nullopt).value();
  auto b = choose_token(std::nullopt, std::nullopt, std::nullopt).value();
  EXPECT_TRUE(a.generated);
  EXPECT_EQ(a.token.size(), 64u);
  EXPECT_NE(a.token, b.token);
}

TEST(HostToken, NoTokenNoHost) {
  TempHome home;
  Options o;
  o.on_listening = [](int) { ADD_FAILURE() << "listened without a token"; };
  auto face = make_http_face(o);
  EXPECT_EQ(face->run(app::assemble(*face, {})), 1);
}

TEST(HostListen, PortIsDigitsInRange) {
  EXPECT_EQ(parse_listen("127.0.0.1:0").value(), (std::pair<std::string, int>{"127.0.0.1", 0}));
  EXPECT_EQ(parse_listen("localhost:65535").value().second, 65535);
  for (const char* bad :
       {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:abc", "127.0.0.1:", "127.0.0.1:-1",
        "127.0.0.1:+80", "127.0.0.1: 80", "127.0.0.1:0x50", "127.0.0.1:0000080", "127.0.0.1"}) {
    EXPECT_FALSE(parse_listen(bad)) << bad;
  }
  EXPECT_EQ(parse_listen("127.0.0.1:abc").error(),
            "--listen: the port must be a number from 0 to 65535, not \"abc\"");
}

TEST(HostLimits, BodyAboveTheLimitIsRefusedBeforeItIsRead) {
  Host host([](Options& o) { o.max_body = 1024; });
  Raw s(host.port);
  // Only the head is sent: the answer must not wait for the body.
  ASSERT_TRUE(
      s.send(fmt::format("POST /api/cmd/save_usage HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                         "X-Quillberg-Token: T\r\nContent-Type: application/json\r\n"
                         "Content-Length: 209715200\r\n\r\n",
                         host.port)));
  auto got = s.read_until("bytes", 3s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  EXPECT_NE(got.find("request body larger than 1024 bytes"), std::string::npos) << got;
  EXPECT_TRUE(s.closed_within(2s));

  auto ok = host.call("save_usage", R"({"json":"{}"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto big = host.call("save_usage", R"({"json":")" + std::string(2000, 'x') + "\"}");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

// Bodies without a length (chunked, or up to the connection's end) count against the same
// limit as they arrive: the answer comes as soon as the limit is passed, the rest unsent.
TEST(HostLimits, BodiesWithoutALengthAreCountedAsTheyArrive) {
  Host host([](Options& o) { o.max_body = 1024; });
  auto head = [&](const std::string& path, const std::string& framing) {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillberg-Token: T\r\n"
        "Content-Type: application/json\r\n{}\r\n",
        path, host.port, framing);
  };
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 600, std::string(600, ' '));
  struct Case {
    const char* name;
    std::string sent;  // never the end of the body
    const char* status;
    const char* text;
  } cases[] = {
      {"chunked", head("/api/cmd/save_usage", "Transfer-Encoding: chunked\r\n") + chunk + chunk,
       "HTTP/1.1 413", "request body larger than 1024 bytes"},
      {"no length", head("/api/cmd/save_usage", "") + std::string(1200, ' '), "HTTP/1.1 413",
       "request body larger than 1024 bytes"},
      {"chunked elsewhere", head("/index.html", "Transfer-Encoding: chunked\r\n") + chunk,
       "HTTP/1.1 404", "not found"},
  };
  for (const auto& c : cases) {
    Raw s(host.port);
    ASSERT_TRUE(s.send(c.sent)) << c.name;
    auto got = s.read_until(c.text, 3s);
    EXPECT_TRUE(got.starts_with(c.status)) << c.name << ": " << got;
    EXPECT_NE(got.find(c.text), std::string::npos) << c.name << ": " << got;
    EXPECT_TRUE(s.closed_within(2s)) << c.name;
  }

  // A chunked body within the limit is a command like any other.
  Raw s(host.port);
  const std::string body = R"({"json":"{}"})";
  ASSERT_TRUE(s.send(head("/api/cmd/save_usage", "Transfer-Encoding: chunked\r\n") +
                     fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body)));
  EXPECT_TRUE(s.read_until("\r\n", 3s).starts_with("HTTP/1.1 200"));
}

// Sockets that never send the token hold at most the cap of threads: past it the oldest is
// closed, and commands answer at once even beside more such sockets than there are threads.
TEST(HostLimits, ConnectionsWithoutTheTokenAreCapped) {
  // The cap, not the head deadline, must end them: without the cap the calls below would wait
  // for a silent socket's deadline to free a thread.
  Timings t;
  t.host_request_head = 60s;
  ScopedTimings long_head(t);
  Host host([](Options& o) { o.max_unauthenticated = 16; });
  std::vector<std::unique_ptr<Raw>> silent;
  for (int i = 0; i < kMaxConnectionThreads + 88; ++i) {
    silent.push_back(std::make_unique<Raw>(host.port));
    ASSERT_GE(silent.back()->fd, 0) << i;
    ASSERT_TRUE(silent.back()->send("GET / HTTP/1.1\r\nX-Pad: a")) << i;
  }
  // The host may still be taking the silent sockets in when the first call comes: a loaded
  // machine takes seconds for that, far less than the head deadline.
  const auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) {
    auto r = host.call("system_info", "{}", 40s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(Clock::now() - t0, t.host_request_head / 2);
  // The oldest are closed; the newest still wait for their head. Which are the newest is the
  // order the host's threads took them in, not the order they were opened, so the check counts
  // them: the cap holds, and it keeps what it took last, less at most one that made room for a
  // call (the calls come one at a time).
  EXPECT_TRUE(silent.front()->closed_within(5s));
  auto open_count = [&] {
    return std::count_if(silent.begin(), silent.end(), [](const auto& s) { return !s->closed(); });
  };
  const auto until = Clock::now() + 5s;
  while (open_count() > 16 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  const auto open = open_count();
  EXPECT_LE(open, 16);
  EXPECT_GE(open, 15);
}

// A thread that took its connection early may reach the list late on a busy machine; the
// connection is still the older one, so it is the one to go, not a newer caller's.
TEST(HostLimits, CapGoesByAcceptanceOrderNotThreadStart) {
  struct Pair {
    int ours = -1, peer = -1;
    Pair() {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0)
        ours = fds[0], peer = fds[1];
    }
    ~Pair() {
      for (int fd : {ours, peer})
        if (fd >= 0) ::close(fd);
    }
    // The list shuts down the side it holds; the peer then reads the end.
    bool shut() const {
      pollfd p{peer, POLLIN, 0};
      char c;
      return ::poll(&p, 1, 0) == 1 && ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
  };
  struct Case {
    const char* name;
    std::vector<std::uint64_t> entering;  // acceptance order of each, in the order they enter
    std::vector<bool> shut;               // which end up shut down, cap 2
  };
  const Case cases[] = {
      {"in order", {1, 2, 3}, {true, false, false}},
      {"an older one late", {2, 3, 1}, {false, false, true}},
      {"a newer one early", {3, 1, 2}, {false, true, false}},
      {"two late", {3, 4, 1, 2}, {false, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingConnections pending(2);
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<Connection>> conns;
    for (auto accepted : c.entering) {
      pairs.push_back(std::make_unique<Pair>());
      ASSERT_GE(pairs.back()->ours, 0);
      conns.push_back(std::make_unique<Connection>());
      conns.back()->fd = pairs.back()->ours;
      conns.back()->accepted = accepted;
      pending.enter(*conns.back());
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i]->shut(), c.shut[i]) << i;
    for (auto& conn : conns) pending.leave(*conn);
  }
}

TEST(HostLimits, KeptAliveRequestsAreNotDelayed) {
  Host host;
  Raw s(host.port);
  const std::string req = fmt::format(
      "POST /api/cmd/system_info HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillberg-Token: T\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
      host.port);
  // One warm-up, then ten on the same connection: with Nagle each waited ~40 ms.
  ASSERT_TRUE(s.send(req));
  ASSERT_NE(s.read_until("1919}", 3s).find("200 OK"), std::string::npos);
  std::vector<Clock::duration> took;
  for (int i = 0; i < 11; ++i) {
    auto t0 = Clock::now();
    ASSERT_TRUE(s.send(req));
    auto got = s.read_until("1919}", 3s);
    ASSERT_NE(got.find("200 OK"), std::string::npos) << got;
    took.push_back(Clock::now() - t0);
  }
  // The median, so a busy machine's odd slow call does not count.
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[5], 25ms);
}

// The answers' status codes on a raw connection, up to n complete answers (each head and
// its Content-Length of body) or the host's close.
std::vector<int> statuses(const Raw& s, std::size_t n, std::chrono::milliseconds within) {
  std::vector<int> out;
  std::string got;
  const auto until = Clock::now() + within;
  while (out.size() < n) {
    const auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto head = got.substr(0, head_end);
      std::size_t len = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        len = std::stoul(head.substr(at + 16));
      }
      if (got.size() >= head_end + 4 + len) {
        out.push_back(std::stoi(head.substr(9, 3)));
        got.erase(0, head_end + 4 + len);
        continue;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{s.fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[4096];
    const ssize_t r = ::recv(s.fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Request heads are read in blocks, not a byte per call: whatever follows a head (its body,
// the next request) must reach the request it belongs to, however the bytes are cut into
// segments.
TEST(HostReads, HeadsBodiesAndPipelinedRequestsWhateverTheSegments) {
  Host host;
  auto request = [&](std::string_view body, std::string extra = {}) {
    return fmt::format(
        "POST /api/cmd/save_usage HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillberg-Token: T\r\n{}"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        host.port, extra, body.size(), body);
  };
  const std::string good = request(R"({"json":"{}"})");
  // A wrong argument type is refused with 400: a body cut or shifted by the read shows.
  const std::string bad = request(R"({"json":5})");
  std::string filler;
  for (int i = 0; filler.size() < 7000; ++i)
    filler += fmt::format("X-Filler-{}: {}\r\n", i, std::string(80, 'f'));
  const std::string big_head = request(R"({"json":"{}"})", filler);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // each sent on its own, after the host read the last
    std::vector<int> want;
  };
  const std::vector<Case> cases = {
      {"head and body in one segment", {good}, {200}},
      {"head split inside a line", {good.substr(0, 7), good.substr(7, 40), good.substr(47)}, {200}},
      {"head split before its blank line",
       {good.substr(0, good.find("\r\n\r\n") + 2), good.substr(good.find("\r\n\r\n") + 2)},
       {200}},
      {"body split from its head",
       {good.substr(0, good.find("\r\n\r\n") + 4), good.substr(good.find("\r\n\r\n") + 4)},
       {200}},
      {"two requests in one segment", {good + bad}, {200, 400}},
      {"three requests, the last one cut",
       {bad + good + good.substr(0, 30), good.substr(30)},
       {400, 200, 200}},
      {"a head longer than one read block", {big_head + good}, {200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw s(host.port);
    ASSERT_GE(s.fd, 0);
    for (const auto& p : c.pieces) {
      ASSERT_TRUE(s.send(p));
      // A pause, so the next piece arrives as a segment of its own.
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(statuses(s, c.want.size(), 3s), c.want);
  }
}

// A head past the limits (a line too long, a head of many short lines far beyond any real
// client's) is refused at most once and its connection closed; the host still answers others.
TEST(HostReads, OversizedHeadIsRefused) {
  Host host;
  for (const auto& extra : {"X-Long: " + std::string(20000, 'a') + "\r\n", [] {
                              std::string many;
                              for (int i = 0; many.size() < 200000; ++i) {
                                many += fmt::format("X-{}: v\r\n", i);
                              }
                              return many;
                            }()}) {
    Raw s(host.port);
    ASSERT_TRUE(s.send(fmt::format(
        "POST /api/cmd/save_usage HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quillberg-Token: T\r\n{}"
        "Content-Length: 2\r\n\r\n{{}}",
        host.port, extra)));
    // One refusal at most: the rest of the head is no request of its own.
    const auto got = statuses(s, 2, 3s);
    ASSERT_LE(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_TRUE(got[0] >= 400 && got[0] < 500) << got[0];
    }
    EXPECT_TRUE(s.closed_within(3s));
  }
  auto ok = host.call("save_usage", R"({"json":"{}"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(HostLimits, CommandsAnsweredBesideManyStreamsAndSlowSockets) {
  Timings t;
  t.host_request_head = 400ms;
  ScopedTimings short_head(t);
  Host host([](Options& o) { o.max_event_streams = 8; });
  // More streams than the cap: the ones past it are refused at once.
  std::vector<std::unique_ptr<Raw>> streams;
  int open = 0, refused = 0;
  for (int i = 0; i < 80; ++i) {
    auto s = std::make_unique<Raw>(host.port);
    ASSERT_TRUE(s->send(events_request(host.port)));
    auto head = s->read_until("\r\n", 3s);
    if (head.starts_with("HTTP/1.1 200")) ++open;
    if (head.starts_with("HTTP/1.1 429")) {
      ++refused;
      auto all = head + s->read_until("per token", 1s);
      EXPECT_NE(all.find("too many event streams: at most 8 per token"), std::string::npos) << all;
    }
    streams.push_back(std::move(s));
  }
  EXPECT_EQ(open, 8);
  EXPECT_EQ(refused, 72);

  // Slow unauthenticated sockets, a byte at a time.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 80; ++i) slow.push_back(std::make_unique<Raw>(host.port));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string line = "GET / HTTP/1.1\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (std::size_t i = 0; !stop && i < line.size(); ++i) {
      for (auto& s : slow) s->send(std::string_view(line).substr(i, 1));
      std::this_thread::sleep_for(50ms);
    }
  });
  auto t0 = Clock::now();
  for (int i = 0; i < 20; ++i) {
    auto r = host.call("system_info");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(Clock::now() - t0, 3s);
  // A head that does not arrive in time ends the connection.
  EXPECT_TRUE(slow.front()->closed_within(2s));
  stop = true;
  drip.join();
}

TEST(HostLimits, GoneStreamClientsAreNoticedWithinSeconds) {
  Host host([](Options& o) { o.max_event_streams = 2; });
  auto a = std::make_unique<Raw>(host.port);
  Raw b(host.port);
  ASSERT_TRUE(a->send(events_request(host.port)));
  ASSERT_TRUE(b.send(events_request(host.port)));
  ASSERT_TRUE(a->read_until("\r\n", 3s).starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(b.read_until("\r\n", 3s).starts_with("HTTP/1.1 200"));
  a.reset();  // the client goes away without a word
  auto until = Clock::now() + 3s;
  bool reopened = false;
  while (!reopened && Clock::now() < until) {
    Raw c(host.port);
    c.send(events_request(host.port));
    reopened = c.read_until("\r\n", 1s).starts_with("HTTP/1.1 200");
    if (!reopened) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(reopened);
}

TEST(HostLimits, DeeplyNestedArgumentsAreRefusedAndTheHostLives) {
  Host host;
  std::string labels = R"({"labels":{"show":)" + std::string(5000, '[') + "1" +
                       std::string(5000, ']') + R"(,"stopDaemon":"b","quit":"c","forceQuit":"d"}})";
  auto r = host.call("set_tray_labels", labels);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("JSON nested deeper than 256 levels"), std::string::npos) << r->body;

  // The settings text nests inside a string: the store refuses it and writes nothing.
  std::string deep = std::string(12000, '[') + std::string(12000, ']');
  auto s = host.call("save_settings", Json{{"json", deep}}.dump());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 500);
  EXPECT_NE(s->body.find("invalid settings document: JSON nested deeper"), std::string::npos)
      << s->body;
  EXPECT_FALSE(std::filesystem::exists(host.home.root / "cfg" / "quillberg" / "desktop.json"));
  auto alive = host.call("system_info");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
}

TEST(HostLimits, SaveTextFileRefusesAFifoWithoutBlocking) {
  Host host;
  auto fifo = host.home.root / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto t0 = Clock::now();
  auto r = host.call("save_text_file", Json{{"path", fifo.string()}, {"contents", "x"}}.dump());
  ASSERT_TRUE(r);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("failed to write " + fifo.string() + ": not a regular file"),
            std::string::npos)
      << r->body;
  auto dev = host.call("save_text_file", R"({"path":"/dev/null","contents":"x"})");
  ASSERT_TRUE(dev);
  EXPECT_NE(dev->body.find("not a regular file"), std::string::npos) << dev->body;
  auto file = host.home.root / "export.md";
  std::ofstream(file) << "a much longer old text";
  auto ok = host.call("save_text_file", Json{{"path", file.string()}, {"contents", "new"}}.dump());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "new");
}

}  // namespace
}  // namespace qb::httphost
