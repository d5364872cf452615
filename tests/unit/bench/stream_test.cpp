// The daemon's bench event stream, read from scripted lines.
#include <gtest/gtest.h>

#include "bench/bench.hpp"

// Scripts name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace qb::bench;
using qb::Json;
using qb::SortedJson;

// What the fake transport plays back. The tests fill it by position, so the order of the fields
// matters.
struct Script {
  long status = 200;
  std::vector<std::string> lines;
  std::optional<std::string> end_error;  // the transport's text at the end
  bool no_status = false;                // fails before any answer
};

// All that one call leaves behind: its outcome, the events passed to the sink and the request
// body.
struct Run {
  std::expected<BenchProfile, std::string> result;
  std::vector<std::string> events;
  SortedJson body;
};

// Plays the script through a DaemonBench whose run_stream is a lambda, so bench_bw_blocking runs
// in full without a network.
Run run(const Script& s, std::vector<std::string> args = {"--gpu", "GPU-1"}) {
  // The empty error only fills the slot until the real outcome replaces it below.
  Run out{std::unexpected(std::string()), {}, {}};
  DaemonBench d;
  // When either callback returns false the transport stops and still reports success, so
  // bench_bw_blocking has to remember for itself why it stopped.
  d.run_stream = [&](const SortedJson& body, const std::function<bool(long)>& on_status,
                     const std::function<bool(std::string_view)>& on_line)
      -> std::expected<void, std::string> {
    out.body = body;
    // A script with no_status must also set end_error, which is read here unchecked.
    if (s.no_status) return std::unexpected(*s.end_error);
    if (!on_status(s.status)) return {};
    for (const auto& l : s.lines)
      if (!on_line(l)) return {};
    if (s.end_error) return std::unexpected(*s.end_error);
    return {};
  };
  EventSink sink = [&](std::string_view name, const Json& payload) {
    out.events.push_back(std::string(name) + " " + qb::dump_json(payload));
  };
  out.result = bench_bw_blocking(d, args, sink);
  return out;
}

const std::string kResult = R"(data: {"host":"h","threshold":1.0})";

TEST(BenchStream, ProgressInOrderThenResult) {
  // Data before the first event line is ignored. An event name is trimmed and stays in force
  // across blank lines, so the array after the gap is still progress, and its trailing carriage
  // return does no harm. The record without a label and the line with no space after "data:" are
  // dropped, which leaves two events. The number under "other" does not disturb the result already
  // held.
  auto r = run(
      {200,
       {": comment", "", "data: {\"before\":\"any event\"}", "event: progress",
        R"(data: {"done":1,"total":3,"label":"cpu stream read"})", "", "data: [2,3,\"pcie h2d\"]\r",
        R"(data: {"done":3,"total":3})", R"(data:{"done":9,"total":9,"label":"no space"})",
        "event:  result  ", kResult, "event: other", "data: 5"}});
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->host, "h");
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          R"(bench-progress {"done":1,"total":3,"label":"cpu stream read"})",
                          R"(bench-progress {"done":2,"total":3,"label":"pcie h2d"})"}));
  EXPECT_EQ(qb::dump_json(r.body), R"({"args":["--gpu","GPU-1"]})");
}

TEST(BenchStream, Outcomes) {
  // A later result replaces an earlier one, and an error after a result still fails the run. Data
  // must be JSON even under an unknown event name. The wording tells when the transport failed:
  // before a good status it is a failed request, afterwards a read error.
  struct Case {
    const char* name;
    Script script;
    std::string want;  // "host:<h>" for a result, else the error text (a prefix)
  } cases[] = {
      {"two results: the second wins",
       {200, {"event: result", R"(data: {"host":"one"})", R"(data: {"host":"two"})"}},
       "host:two"},
      {"result then error",
       {200, {"event: result", kResult, "event: error", R"(data: {"message":"late fault"})"}},
       "late fault"},
      {"error without a message", {200, {"event: error", "data: {}"}}, "bench failed"},
      {"no result",
       {200, {"event: progress", "data: [1,2,\"a\"]"}},
       "bench stream ended without a result"},
      {"not JSON under any event",
       {200, {"event: whatever", "data: notjson"}},
       "bad bench SSE data: "},
      {"invalid UTF-8",
       {200, {"event: progress", "data: {\"label\":\"\xff\"}"}},
       "bench stream read error: "},
      {"dropped mid-stream",
       {200, {"event: progress", "data: [1,2,\"a\"]"}, std::string("connection reset")},
       "bench stream read error: connection reset"},
      {"error status", {500, {"event: result", kResult}}, "bench request failed: "},
      {"refused",
       {200, {}, std::string("Couldn't connect to server"), true},
       "bench request failed: Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.script);
    if (c.want.starts_with("host:")) {
      ASSERT_TRUE(r.result) << r.result.error();
      // Skips the five characters of "host:".
      EXPECT_EQ(r.result->host, c.want.substr(5));
    } else {
      ASSERT_FALSE(r.result);
      EXPECT_TRUE(r.result.error().starts_with(c.want)) << r.result.error();
    }
  }
}

TEST(BenchStream, ProfileFromTheDaemon) {
  DaemonBench d;
  std::expected<SortedJson, std::string> answer = SortedJson(nullptr);
  // Captures answer by reference, so assigning to it below changes the next reply without building
  // d again.
  d.get_profile = [&] { return answer; };
  // JSON null stands for no profile, which is a success with an empty optional.
  auto none = bench_profile_blocking(d);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  answer = SortedJson::parse("[1]");  // not null: a default profile
  EXPECT_EQ((*bench_profile_blocking(d))->threshold, 2.0);
  // The transport's error text comes through unchanged.
  answer = std::unexpected(std::string("daemon 404: nothing"));
  EXPECT_EQ(bench_profile_blocking(d).error(), "daemon 404: nothing");
}

}  // namespace
