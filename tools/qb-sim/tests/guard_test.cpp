// What the daemon refuses before it reads a body: foreign Host headers (DNS rebinding),
// requests without the token, cross-site "simple" POSTs, and bodies over its limit.
#include <cstdio>

#include "fixture.hpp"

namespace simtest {
namespace {

using json = nlohmann::json;

// Chunk sizes go over the wire in bare hexadecimal, so 255 becomes "ff" with no 0x in front. A
// 64-bit size needs at most 16 digits and the terminator, which fits the buffer.
std::string fmt_hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

class GuardTest : public SimTest {
 protected:
  // A head that promises `length` body bytes and sends none of them.
  Response promise_body(const std::string& target, size_t length, const HeaderList& headers) {
    // The Host is one the daemon accepts, so a refusal comes from the token or the length and not
    // from the Host check.
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nContent-Type: application/json\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return send_raw(port, req, 5000);
  }
  size_t journal_entries(const std::string& path) {
    return get(port, "/_sim/journal?path=" + path).json()["entries"].size();
  }
};

TEST_F(GuardTest, TokenIsCheckedBeforeTheBodyIsReadOrJournalled) {
  start_daemon("tok");
  // 60u << 20 is 62,914,560 bytes, none of which follow. send_raw reads until the peer closes or
  // 5000 ms pass, so staying under 3000 ms means that the daemon both answered and closed early.
  auto r = promise_body("/engine/start", 60u << 20, {});
  EXPECT_EQ(r.status, 401);
  EXPECT_LT(r.elapsed_ms, 3000) << "the daemon waited for a body it should not read";
  EXPECT_EQ(journal_entries("/engine/start"), 0u);
  // With the token, the same request is read and journalled.
  EXPECT_EQ(post(port, "/engine/stop", json::object(), {{"X-QB-Token", "tok"}}).status, 200);
  EXPECT_EQ(journal_entries("/engine/stop"), 1u);
}

TEST_F(GuardTest, BodiesOverTheLimitGet413) {
  start_daemon("tok");
  // One byte over is the smallest length to refuse, and the token is sent so that a 401 can't come
  // first.
  auto r = promise_body("/engine/start", qbsim::Daemon::kMaxBody + 1, {{"X-QB-Token", "tok"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_LT(r.elapsed_ms, 3000);
  // A whole body over the limit, sent at once: the answer still arrives (no reset).
  std::string big(qbsim::Daemon::kMaxBody + 1000, ' ');
  EXPECT_EQ(http(port, "POST", "/engine/stop", big, {{"X-QB-Token", "tok"}}).status, 413);
  // Chunked bodies count too.
  std::string chunked = "POST /engine/stop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nX-QB-Token: tok\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n" +
                        fmt_hex(qbsim::Daemon::kMaxBody + 1) + "\r\n";
  // Only the chunk's size line is sent and no chunk data, so the refusal has to rest on the
  // announced size.
  EXPECT_EQ(send_raw(port, chunked, 5000).status, 413);
  EXPECT_EQ(journal_entries("/engine/stop"), 0u);
  EXPECT_EQ(post(port, "/engine/stop", json::object(), {{"X-QB-Token", "tok"}}).status, 200);
}

TEST_F(GuardTest, PostsMustBeJson) {
  start_daemon();
  // The empty string stands for a request with no Content-Type header at all.
  const char* refused[] = {"text/plain", "text/plain;charset=UTF-8",
                           "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                           ""};
  for (const char* ct : refused) {
    for (const char* path : {"/shutdown", "/engine/start", "/_sim/crash"}) {
      std::string req = std::string("POST ") + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                        (*ct ? std::string("Content-Type: ") + ct + "\r\n" : "") +
                        "Content-Length: 2\r\n\r\n{}";
      EXPECT_EQ(send_raw(port, req, 5000).status, 415) << path << " " << ct;
    }
  }
  // A wait of zero only asks for the present state: the refused posts to /shutdown must not have
  // made the daemon quit.
  EXPECT_FALSE(daemon->wait_for_quit(std::chrono::milliseconds(0)));
  EXPECT_EQ(get(port, "/engine/status").json()["running"], false);
  EXPECT_EQ(http(port, "POST", "/engine/stop", "{}",
                 {{"Content-Type", "Application/JSON; charset=utf-8"}})
                .status,
            200);
}

TEST_F(GuardTest, HostMustBeALoopbackNameWithThePort) {
  start_daemon();
  std::string p = std::to_string(port);
  struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, 200}, {"localhost:" + p, 200},    {"LOCALHOST:" + p, 200},
      {"[::1]:" + p, 200},     {"evil.example:" + p, 403}, {"127.0.0.1.evil.example:" + p, 403},
      {"127.0.0.1", 403},      {"127.0.0.1:1", 403},       {"localhost:" + p + "0", 403},
      {"[::1]", 403},          {"127.0.0.1:+" + p, 403}};
  for (auto& c : cases)
    EXPECT_EQ(get(port, "/health", {{"Host", c.host}}).status, c.status) << c.host;
  // Sent raw because http adds a Host header when the caller gives none.
  std::string no_host = "GET /health HTTP/1.1\r\n\r\n";
  EXPECT_EQ(send_raw(port, no_host, 5000).status, 403);
  // The rebinding page's stop request does nothing.
  EXPECT_EQ(http(port, "POST", "/shutdown", "{}", {{"Host", "evil.example:" + p}}).status, 403);
  EXPECT_FALSE(daemon->wait_for_quit(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace simtest
