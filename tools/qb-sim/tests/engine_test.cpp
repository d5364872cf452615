// The engine's page-facing API, driven as the page would.
#include <set>

#include "fixture.hpp"

namespace simtest {
namespace {

using json = nlohmann::json;

// Runs a `qb serve` process over HTTP and checks what comes back: load phases, CORS headers, whole
// and streamed chats, the request log, cache rebuilds and argument handling. A test normally calls
// serve(), which returns once /health answers at all, and then wait_ready() if it needs the model
// loaded. Requests go to the port kept in ep, with chat_body() building them and events() cutting
// a streamed reply into JSON chunks. The /_sim endpoints, switched on by serve(), script replies,
// failures and log entries.
class EngineTest : public SimTest {
 protected:
  void TearDown() override {
    // The process goes before the base class deletes the directory holding its model files. This
    // also runs after a test that never spawned engine, so kill_now() has to accept an untouched
    // Proc.
    engine.kill_now();
    SimTest::TearDown();
  }
  // Runs `qb serve` directly (as the daemon would) with the control API on.
  void serve(const std::string& model, std::vector<std::string> extra = {},
             std::vector<std::string> env = {}) {
    ep = free_port();
    std::vector<std::string> args = {"serve", "--model", models + "/" + model, "--port",
                                     std::to_string(ep)};
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("QBSIM_CONTROL=1");
    // Simulated durations shrink to a twentieth: a QBSIM_LOAD_MS of 120000 becomes 6 s of real
    // loading.
    env.push_back("QBSIM_TIME_SCALE=0.05");
    engine = spawn_qb(args, env);
    // A 200 here means only that the server is listening, since /health also answers 200 while the
    // model loads. A failed ASSERT leaves this helper but not the calling test.
    ASSERT_TRUE(wait_until([&] { return get(ep, "/health").status == 200; }));
  }
  void wait_ready() {
    // The default for value() keeps an object without a status field from throwing, so the poll
    // simply tries again.
    ASSERT_TRUE(wait_until([&] { return get(ep, "/health").json().value("status", "") == "ok"; }));
  }
  json chat_body(const std::string& text, bool stream, json extra = json::object()) {
    // The extra brace level around messages makes it an array holding one object; with one level
    // fewer it would become the object itself.
    json b = {{"model", "Demo Model NVFP4"}, {"messages", {{{"role", "user"}, {"content", text}}}},
              {"temperature", 0.7},          {"top_p", 0.95},
              {"max_tokens", 32768},         {"stream", stream}};
    // Asks for the closing chunk with token counts, which the streaming tests read.
    if (stream) b["stream_options"] = {{"include_usage", true}};
    // Entries in extra win: {"max_tokens", 3} replaces the 32768 above, and new keys are added.
    // Arrays are replaced whole, and a null would remove its key.
    b.merge_patch(extra);
    return b;
  }
  static std::vector<json> events(const std::string& raw) {
    std::vector<json> out;
    size_t pos = 0;
    // Searching for the prefix skips the response headers at the front of raw. For "data: {}\n\n"
    // at 0, end is 8 and the payload is the 2 characters from index 6. If the last blank line is
    // absent, end is npos, the payload runs to the end of the text and the loop then stops.
    while ((pos = raw.find("data: ", pos)) != std::string::npos) {
      size_t end = raw.find("\n\n", pos);
      std::string d = raw.substr(pos + 6, end - pos - 6);
      // The end marker is not JSON, so parsing it would throw.
      if (d != "[DONE]") out.push_back(json::parse(d));
      pos = end;
    }
    return out;
  }
  Proc engine;
  uint16_t ep = 0;
};

TEST_F(EngineTest, HealthLoadsInPhasesThenReady) {
  // 6 s: each phase lasts long enough to be seen even when a loaded machine starts the engine late.
  serve("Demo-MoE-2B-A0.4B", {}, {"QBSIM_LOAD_MS=120000"});
  std::set<std::string> phases;
  json h;
  ASSERT_TRUE(wait_until(
      [&] {
        h = get(ep, "/health").json();
        if (h["status"] == "loading") {
          // A set, because many polls see the same phase. It proves that each phase showed up, not
          // the order they came in.
          phases.insert(h["phase"].get<std::string>());
          EXPECT_LE(h["progress"]["done_bytes"].get<uint64_t>(),
                    h["progress"]["total_bytes"].get<uint64_t>());
          EXPECT_GT(h["progress"]["total_bytes"].get<uint64_t>(), 0u);
        }
        return h["status"] == "ok";
      },
      30000, 50));
  EXPECT_EQ(phases, (std::set<std::string>{"weights", "expert_banks", "warmup"}));
  EXPECT_EQ(h["version"], "0.2.0");
  EXPECT_EQ(h["maintenance"], nullptr);
  EXPECT_TRUE(h["instance_id"].is_string());
  EXPECT_EQ(post(ep, "/v1/chat/completions", chat_body("hi", false)).status, 200);
}

TEST_F(EngineTest, CorsForTheConfiguredOrigins) {
  serve("Demo-Dense-0.5B", {"--cors-origins", "quillberg://localhost,http://127.0.0.1:5173"});
  // The preflight a browser sends before a cross-origin JSON POST; it has to succeed before the
  // real request goes out.
  auto pre = http(ep, "OPTIONS", "/v1/chat/completions", "",
                  {{"Origin", "quillberg://localhost"},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(pre.status, 204);
  // The reply names just the origin that asked, not the whole comma-separated list from the flag.
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "quillberg://localhost");
  EXPECT_EQ(pre.headers["access-control-allow-methods"], "GET, POST, OPTIONS");
  EXPECT_EQ(pre.headers["access-control-allow-headers"], "content-type");
  EXPECT_EQ(get(ep, "/v1/stats", {{"Origin", "http://127.0.0.1:5173"}})
                .headers["access-control-allow-origin"],
            "http://127.0.0.1:5173");
  // Without this header a browser withholds the response from a page on that origin.
  EXPECT_EQ(get(ep, "/health", {{"Origin", "http://evil.example"}})
                .headers.count("access-control-allow-origin"),
            0u);
}

TEST_F(EngineTest, NoCorsHeadersWithoutTheFlag) {
  serve("Demo-Dense-0.5B");
  auto pre = http(ep, "OPTIONS", "/v1/chat/completions", "",
                  {{"Origin", "http://evil.example"},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(pre.status, 204);
  // rfind() with position 0 can match only at the start, so any result other than 0 means the name
  // lacks the prefix.
  for (auto& [name, value] : pre.headers)
    EXPECT_NE(name.rfind("access-control-", 0), 0u) << name << ": " << value;
  // "null" is what browsers send for opaque origins such as sandboxed frames. These requests still
  // get a 200; only the header is left out.
  for (const char* origin : {"http://evil.example", "quillberg://localhost", "null"}) {
    auto r = get(ep, "/v1/models", {{"Origin", origin}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u) << origin;
  }
}

TEST_F(EngineTest, StreamedChatWithReasoningUsageAndDone) {
  serve("Demo-Dense-0.5B");
  wait_ready();
  json kwargs = {
      {"chat_template_kwargs", {{"enable_thinking", true}, {"reasoning_effort", "high"}}}};
  // Reading ends at the marker together with its blank line. raw includes the response headers,
  // which the Content-Type check below depends on.
  std::string raw = read_stream(
      ep, "POST", "/v1/chat/completions", chat_body("show me a table", true, kwargs).dump(),
      [](const std::string& s) { return s.find("data: [DONE]\n\n") != std::string::npos; });
  EXPECT_NE(raw.find("Content-Type: text/event-stream"), std::string::npos);
  auto ev = events(raw);
  std::string content, reasoning, finish;
  json usage;
  bool reasoning_first = true, saw_content = false;
  for (auto& e : ev) {
    // The usage chunk has an empty choices array, so it must be handled before the code below
    // indexes choices[0].
    if (e.contains("usage")) {
      usage = e["usage"];
      EXPECT_EQ(e["choices"], json::array());
      continue;
    }
    auto& c = e["choices"][0];
    if (c["finish_reason"].is_string()) finish = c["finish_reason"];
    auto& d = c["delta"];
    if (d.contains("reasoning_content")) {
      reasoning += d["reasoning_content"].get<std::string>();
      if (saw_content) reasoning_first = false;
    }
    // An empty content string does not count as content, so one arriving ahead of the reasoning
    // leaves the order check alone.
    if (d.contains("content") && !d["content"].get<std::string>().empty()) {
      content += d["content"].get<std::string>();
      saw_content = true;
    }
  }
  EXPECT_TRUE(reasoning_first);
  EXPECT_FALSE(reasoning.empty());
  EXPECT_NE(content.find("| Aspect | Value |"), std::string::npos) << content;
  EXPECT_EQ(finish, "stop");
  ASSERT_TRUE(usage.is_object());
  // Totals per instance agree with /v1/stats.
  auto st = get(ep, "/v1/stats").json();
  // This engine has served a single chat, so its running totals must equal the usage of that one
  // reply.
  EXPECT_EQ(st["requests"]["prompt_tokens_total"], usage["prompt_tokens"]);
  EXPECT_EQ(st["requests"]["completion_tokens_total"], usage["completion_tokens"]);
  EXPECT_EQ(st["requests"]["completed"], 1);
  EXPECT_EQ(st["model"]["id"], "Demo-Dense-0.5B");
  EXPECT_EQ(st["model"]["ctx"], 32768);
  EXPECT_EQ(st["model"]["sampling"]["top_k"], 20);
  for (auto k : {"instance_id", "uptime_s", "throughput", "vram_bytes", "kv", "gpus"})
    EXPECT_TRUE(st.contains(k)) << k;
}

TEST_F(EngineTest, FinishReasonsAndContextOverflow) {
  serve("Demo-Dense-0.5B", {}, {"QBSIM_CTX=64"});
  wait_ready();
  // Six words are to be echoed but the limit is 3 tokens. Each echoed word counts as one token, so
  // the reply stops after "one two three" with reason "length".
  auto r = post(ep, "/v1/chat/completions",
                chat_body("/echo one two three four five six", false, {{"max_tokens", 3}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(r.json()["choices"][0]["message"]["content"], "one two three");
  EXPECT_EQ(r.json()["usage"]["completion_tokens"], 3);
  // The reply ends before the stop string, and the space in front of it goes too: "alpha beta",
  // not "alpha beta ".
  r = post(ep, "/v1/chat/completions",
           chat_body("/echo alpha beta STOP gamma", false, {{"stop", {"STOP"}}}));
  EXPECT_EQ(r.json()["choices"][0]["message"]["content"], "alpha beta");
  std::string longtext;
  for (int i = 0; i < 100; ++i) longtext += "word ";
  // A hundred words cannot fit a context of 64. The prompt is what overflows: the stop request
  // above also kept max_tokens at 32768 and was answered. Although a stream was asked for, the
  // error comes as a plain 400 with a JSON body.
  r = post(ep, "/v1/chat/completions", chat_body(longtext, true));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"]["code"], "context_length_exceeded");
  EXPECT_NE(r.json()["error"]["message"].get<std::string>().find("can serve at most"),
            std::string::npos);
}

TEST_F(EngineTest, ScriptedReplies) {
  serve("Demo-Dense-0.5B");
  wait_ready();
  // Replies are used up in order, one per chat request: the first streams to its end, the second
  // breaks off with an error after some content, and the third replaces the HTTP status and body.
  post(ep, "/_sim/chat",
       {{"replies",
         {{{"content", {"Hel", "lo"}},
           {"reasoning", {"hm"}},
           {"finish_reason", "length"},
           {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}},
          {{"content", {"part"}},
           {"error", {{"message", "boom"}, {"type", "server_error"}, {"code", "internal"}}}},
          {{"status", 500}, {"body", {{"error", "engine exploded"}}}}}}});
  auto until_done = [](const std::string& s) { return s.find("[DONE]") != std::string::npos; };
  auto ev = events(
      read_stream(ep, "POST", "/v1/chat/completions", chat_body("x", true).dump(), until_done));
  std::string content;
  for (auto& e : ev)
    if (!e["choices"].empty() && e["choices"][0]["delta"].contains("content"))
      content += e["choices"][0]["delta"]["content"].get<std::string>();
  EXPECT_EQ(content, "Hello");
  // events() drops the end marker, so the last element is the usage chunk, carrying the scripted
  // counts rather than real ones.
  EXPECT_EQ(ev.back()["usage"], json({{"prompt_tokens", 7}, {"completion_tokens", 3}}));
  // The predicate never ends the read, so anything sent after the error would also land in raw.
  // That is what gives the missing [DONE] below its meaning.
  std::string raw = read_stream(
      ep, "POST", "/v1/chat/completions", chat_body("x", true).dump(),
      [](const std::string&) { return false; }, 1000);
  // The keys are matched in alphabetical order, the order nlohmann::json dumps them in, although
  // the script lists message first.
  EXPECT_NE(raw.find("data: {\"error\":{\"code\":\"internal\",\"message\":\"boom\""),
            std::string::npos)
      << raw;
  EXPECT_EQ(raw.find("[DONE]"), std::string::npos);
  auto r = post(ep, "/v1/chat/completions", chat_body("x", false));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"engine exploded"})");
  // The last request bodies are kept for assertions.
  auto bodies = get(ep, "/_sim/bodies").json()["bodies"];
  // Each body is kept as a string of the raw request text, hence the second parse.
  EXPECT_EQ(json::parse(bodies.back()["body"].get<std::string>())["model"], "Demo Model NVFP4");
}

TEST_F(EngineTest, RequestLogCursorAddAndRestart) {
  serve("Demo-Dense-0.5B");
  wait_ready();
  get(ep, "/v1/stats");
  get(ep, "/v1/cache/status");
  post(ep, "/v1/chat/completions", chat_body("hello", false));
  auto r = get(ep, "/v1/requests?since=0&limit=100").json();
  ASSERT_EQ(r["entries"].size(), 1u) << "the page's polling is not logged";
  auto& e = r["entries"][0];
  EXPECT_EQ(e["path"], "/v1/chat/completions");
  EXPECT_EQ(e["model"], "Demo Model NVFP4");
  EXPECT_EQ(e["status"], 200);
  EXPECT_FALSE(e["stream"].get<bool>());
  EXPECT_GE(e["ts"].get<std::string>().size(), 19u);
  EXPECT_EQ(r["next_cursor"], 1);
  // One real entry plus 250 makes 251. From cursor 1 a page of 100 ends at 101, and from cursor
  // 201 just 50 entries are left.
  post(ep, "/_sim/requests", {{"add", 250}});
  EXPECT_EQ(get(ep, "/v1/requests?since=1&limit=100").json()["next_cursor"], 101);
  EXPECT_EQ(get(ep, "/v1/requests?since=201&limit=100").json()["entries"].size(), 50u);
  // After a restart the cursor is back at 0, lower than the 251 the client holds, which is how the
  // client can tell.
  post(ep, "/_sim/requests", {{"restart", true}});
  EXPECT_EQ(get(ep, "/v1/requests?since=251&limit=100").json()["next_cursor"], 0)
      << "below the cursor: restarted";
  // Access lines go to stdout, polling included (the page filters them).
  engine.wait_exit(200);
  EXPECT_NE(engine.output.find("\"GET /v1/stats HTTP/1.1\" 200"), std::string::npos);
}

TEST_F(EngineTest, CacheStatusAndRebuildBehaviours) {
  serve("Demo-MoE-2B-A0.4B");
  wait_ready();
  auto g = get(ep, "/v1/cache/status").json()["geometry"];
  for (auto k : {"page_size", "num_pages", "moe_cache_size", "num_mamba_slots", "swa_page_size",
                 "swa_full_tokens_ratio", "num_swa_pages", "num_experts", "num_moe_layers",
                 "limits", "unit_bytes", "cache_budget_bytes", "reasoning"})
    EXPECT_TRUE(g.contains(k)) << k;
  EXPECT_EQ(g["num_experts"], 16);
  EXPECT_EQ(g["reasoning"]["gears"], json({"off", "low", "high"}));
  EXPECT_GT(g["unit_bytes"]["moe_per_expert"].get<uint64_t>(), 0u);
  auto r = post(ep, "/v1/cache/rebuild",
                {{"num_pages", 640}, {"moe_cache_size", 48}, {"mode", "if_idle"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(get(ep, "/v1/cache/status").json()["geometry"]["num_pages"], 640);
  // A mode alone, with no size to change, is refused.
  EXPECT_EQ(post(ep, "/v1/cache/rebuild", {{"mode", "if_idle"}}).status, 400);
  // The status code alone does not identify the outcome: "busy" comes with both 409 and 503, and
  // 500 can mean "timeout" or "error". The body is therefore checked as well.
  struct Case {
    const char* mode;
    int status;
    const char* body_status;
  } cases[] = {
      {"409", 409, "busy"},    {"503-busy", 503, "busy"},        {"loading", 503, "loading"},
      {"504", 504, "timeout"}, {"timeout-body", 500, "timeout"}, {"engine-error", 500, "error"}};
  for (auto& c : cases) {
    // The setting stays until it is replaced, so each round overwrites the one before.
    post(ep, "/_sim/config", {{"rebuild", c.mode}});
    auto a = post(ep, "/v1/cache/rebuild", {{"num_pages", 1}, {"mode", "if_idle"}});
    EXPECT_EQ(a.status, c.status) << c.mode;
    EXPECT_EQ(a.json()["status"], c.body_status) << c.mode;
    EXPECT_TRUE(a.json()["error"].is_string()) << c.mode;
  }
  post(ep, "/_sim/config", {{"rebuild", "drop"}});
  // The connection ends without any HTTP status, which got_status tells apart from an error reply.
  EXPECT_FALSE(post(ep, "/v1/cache/rebuild", {{"num_pages", 1}}).got_status);
  post(ep, "/_sim/config",
       {{"geometry", {{"cache_budget_bytes", 123}}}, {"gpus", {"GPU-a", "GPU-b"}}});
  EXPECT_EQ(get(ep, "/v1/cache/status").json()["geometry"]["cache_budget_bytes"], 123);
  // The ids are configured as plain strings but reported as objects with a uuid field.
  EXPECT_EQ(get(ep, "/v1/stats").json()["gpus"], json({{{"uuid", "GPU-a"}}, {{"uuid", "GPU-b"}}}));
  post(ep, "/_sim/config", {{"health", {{"status", "error"}, {"message", "CUDA error"}}}});
  EXPECT_EQ(get(ep, "/health").json()["status"], "error");
}

TEST_F(EngineTest, GpuArgumentAndOutsideToolAddresses) {
  // --gpu takes a comma-separated list and yields one entry per id. The unknown flag must not stop
  // the start, so wait_ready() has to succeed despite it.
  serve("Demo-Dense-0.5B", {"--gpu", "GPU-1,GPU-2", "--unknown-flag"});
  wait_ready();
  EXPECT_EQ(get(ep, "/v1/stats").json()["gpus"], json({{{"uuid", "GPU-1"}}, {{"uuid", "GPU-2"}}}));
  EXPECT_EQ(get(ep, "/v1").status, 200);
  EXPECT_EQ(get(ep, "/v1/models").json()["data"][0]["id"], "Demo-Dense-0.5B");
  EXPECT_EQ(
      post(ep, "/v1/messages", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}}).status,
      200);
  EXPECT_EQ(post(ep, "/v1/responses", {{"input", "hi"}}).status, 200);
  engine.wait_exit(100);
  EXPECT_NE(engine.output.find("WARNING: ignoring unknown argument --unknown-flag"),
            std::string::npos);
}

TEST_F(EngineTest, RefusesNonLoopbackHosts) {
  ep = free_port();
  // run_qb() is used instead of serve() because the process is expected to exit by itself with an
  // error, so /health would never answer.
  auto [rc, out] = run_qb({"serve", "--model", models + "/Demo-Dense-0.5B", "--port",
                           std::to_string(ep), "--host", "192.168.1.5"});
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("non-loopback"), std::string::npos);
}

}  // namespace
}  // namespace simtest
