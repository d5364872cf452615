/*
 * Runs a simulated model server: it speaks the HTTP API of an inference engine with generated
 * replies, timed pauses and failures chosen by knobs, but runs no model. run_serve_command parses
 * the arguments, takes the model's numbers from its config, listens, and starts threads for the
 * load phases, the stdin commands and an optional crash, while the main thread waits for a
 * shutdown signal. Requests enter at Engine::handle, which tries preflight, control calls and
 * faults before the chat path or the route table. A ChatTurn carries a chat through reading,
 * planning, delivery and accounting. Counters, request log, scripts and geometry are guarded by
 * Engine::mu; ready, stopping and busy are atomics.
 */
#include "engine.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench.hpp"
#include "chat.hpp"
#include "http.hpp"
#include "util.hpp"

namespace qbsim {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The GPU line depends on QBSIM_HELP_GPU, so a program that probes the help text can be shown
// different spellings of the option. A value other than the three below leaves the line out.
void print_serve_help() {
  std::string mode = Knobs::global().get_or("QBSIM_HELP_GPU", "yes");
  std::string gpu_line;
  if (mode == "yes") gpu_line = "  --gpu GPU_UUIDS   comma-separated GPU UUIDs\n";
  if (mode == "gpus") gpu_line = "  --gpus GPU_UUIDS  comma-separated GPU UUIDs\n";
  if (mode == "equals") gpu_line = "  --gpu=GPU_UUIDS   comma-separated GPU UUIDs\n";
  std::printf(
      "usage: qb serve --model PATH --port N [options]\n\n"
      "options:\n"
      "  --model PATH      model directory or .gguf file\n"
      "  --port N          port to listen on\n"
      "  --host HOST       address to bind (default 127.0.0.1)\n"
      "  --moe-backend M   offload | gpu\n"
      "  --max-running-requests N\n"
      "  --memory-ratio R  share of GPU memory to use\n"
      "  --moe-cpu-threads N\n"
      "  --cors-origins O  comma-separated allowed origins\n"
      "%s",
      gpu_line.c_str());
}

namespace {

// Held for the whole line, so that lines from the request, loader and crash threads do not mix.
std::mutex g_out_mu;
void log_line(const std::string& line) {
  std::lock_guard lk(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once because stdout is fully buffered when it is a pipe, and a reader of the log
  // would otherwise see the lines late.
  std::fflush(stdout);
}

// The defaults stand for a single model file, for a directory without a readable config, and for
// config keys that are missing.
struct ModelInfo {
  std::string path, id;
  bool moe = false;
  // One of "full", "hybrid_swa" or "hybrid_linear"; init_geometry turns on the sliding window or
  // mamba fields by it.
  std::string attn = "full";
  uint64_t ctx = 32768;
  int layers = 24, num_experts = 0, num_moe_layers = 0;
  uint64_t kv_per_token = 98304, moe_per_expert = 0;
  uint64_t total_bytes = 0, expert_bytes = 0;
  json sampling = {{"temperature", 0.7}, {"top_k", 20}, {"top_p", 0.8}};
};

// Adds up the regular files directly in the directory. stat follows symbolic links, so a linked
// file counts with its target's size; subdirectories are not entered, and a directory that cannot
// be opened gives 0.
uint64_t dir_bytes(const std::string& dir) {
  uint64_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        n += static_cast<uint64_t>(st.st_size);
    }
    ::closedir(d);
  }
  return n;
}

// A regular file yields just its size and name. For a directory the two JSON files refine the
// defaults, and a parse error is swallowed, so a broken config still gives a usable model.
ModelInfo read_model(const std::string& path) {
  ModelInfo m;
  m.path = path;
  m.id = path_basename(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    m.total_bytes = static_cast<uint64_t>(st.st_size);
  } else {
    m.total_bytes = dir_bytes(path);
    if (auto t = read_file(path + "/config.json")) {
      try {
        json c = json::parse(*t);
        // Some configs nest the language model's settings under text_config. That object is
        // searched first and the outer one second.
        json tc = c.contains("text_config") && c["text_config"].is_object() ? c["text_config"] : c;
        // A key that is absent or not an integer in both objects gives the default d, so a null or
        // a string in the config does no harm.
        auto num = [&](const char* k, long long d) {
          if (tc.contains(k) && tc[k].is_number_integer()) return tc[k].get<long long>();
          if (c.contains(k) && c[k].is_number_integer()) return c[k].get<long long>();
          return d;
        };
        m.ctx = static_cast<uint64_t>(num("max_position_embeddings", 32768));
        m.layers = static_cast<int>(num("num_hidden_layers", 24));
        // The calls nest from the inside out: num_experts wins, then num_local_experts, then
        // n_routed_experts. If none is present the count is 0 and the model is treated as dense.
        m.num_experts = static_cast<int>(
            num("num_experts", num("num_local_experts", num("n_routed_experts", 0))));
        m.moe = m.num_experts > 0;
        m.num_moe_layers = m.moe ? m.layers : 0;
        long long hidden = num("hidden_size", 2048);
        long long heads = num("num_attention_heads", 16);
        long long kv = num("num_key_value_heads", heads);
        // Without an explicit head_dim it is hidden / heads, for example 2048 / 16 = 128. The test
        // on heads avoids a division by zero.
        long long head_dim = num("head_dim", heads > 0 ? hidden / heads : 128);
        // The product is taken in long long, since kv and head_dim have that type. With 24 layers,
        // 16 heads and a head size of 128 it is 196608 bytes per token.
        m.kv_per_token = static_cast<uint64_t>(2 * m.layers * kv * head_dim * 2);
        long long moe_inter = num("moe_intermediate_size", 768);
        // With a hidden size of 2048 and an expert size of 768 this gives 9437184 bytes. A dense
        // model keeps 0.
        if (m.moe) m.moe_per_expert = static_cast<uint64_t>(3 * hidden * moe_inter * 2);
        if (tc.contains("layer_types") && tc["layer_types"].is_array()) {
          // The order of the layers does not matter: linear attention overwrites what was found
          // before, while sliding attention replaces only "full".
          for (auto& l : tc["layer_types"]) {
            if (l == "linear_attention") m.attn = "hybrid_linear";
            if (l == "sliding_attention" && m.attn == "full") m.attn = "hybrid_swa";
          }
        }
      } catch (const std::exception&) {
      }
    }
    if (auto t = read_file(path + "/generation_config.json")) {
      try {
        json g = json::parse(*t);
        // A value that is not a number leaves the default sampling entry in place.
        for (const char* k : {"temperature", "top_k", "top_p"})
          if (g.contains(k) && g[k].is_number()) m.sampling[k] = g[k];
      } catch (const std::exception&) {
      }
    }
  }
  // Applied after the config so that the knob wins. A knob that does not parse gives 32768, not
  // the config's value.
  if (auto c = Knobs::global().get("QBSIM_CTX"))
    m.ctx = static_cast<uint64_t>(parse_ll(*c).value_or(32768));
  // Multiplying before dividing keeps the integer result exact to the byte: 1000 bytes give 700.
  m.expert_bytes = m.moe ? m.total_bytes * 7 / 10 : 0;
  return m;
}

struct RequestEntry {
  json j;
};

struct ScriptedReply {
  json spec;
};

// What an entry of /v1/requests says beyond the method, path, status and duration.
struct EntryFacts {
  // Left unset, the token counts are omitted from the log entry, which keeps "not known" apart
  // from a real 0.
  std::optional<uint64_t> prompt, completion;
  bool stream = false;
  std::string error;
  std::string model;
};

// Declared ahead because Engine's methods take it by reference, while its own definition needs the
// finished Engine.
struct ChatTurn;

// Holds the state of one simulated engine. run_serve_command fills in the model, ids and origins
// before the server listens. What request threads change later is under mu, which is not
// recursive: a method that locks it must not be called by code that already holds it.
class Engine {
 public:
  ModelInfo model;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> cors;
  std::vector<std::string> gpus;
  std::string instance_id;
  std::string state_file;
  // Base for both the uptime in stats() and the load progress in health().
  Clock::time_point started = Clock::now();
  // Already scaled when run_serve_command sets it, so the loader and health() use it as it is.
  long long load_ms = 3000;
  std::atomic<bool> ready{false};
  std::atomic<bool> stopping{false};
  // Counts chats being delivered. The if_idle test in rebuild and the drain loop at shutdown
  // depend on it.
  std::atomic<int> busy{0};
  bool control = false;
  FaultBook faults;

  std::mutex mu;
  uint64_t prompt_total = 0, completion_total = 0, completed = 0;
  // chat_account trims both to the latest 200 samples, so the percentile and the mean follow
  // recent traffic.
  std::deque<double> durations_ms, ttfts_ms;
  double decode_tps = 0;
  uint64_t last_tokens = 0;
  std::deque<json> requests;   // entries of /v1/requests
  uint64_t requests_base = 0;  // cursor of requests.front()
  // The latest 50 POST bodies, for a test to read back through /_sim/bodies.
  std::deque<json> bodies;
  // Replies queued through /_sim/chat, used up first in, first out, one per chat.
  std::deque<json> scripts;
  json geometry;
  json health_override;  // null: computed
  // Null when nothing is going on. Once stopping is set, health() reports "stopping" in its place.
  json maintenance_override;
  // "ok" lets a rebuild go ahead; the other values that rebuild() knows make it fail in a chosen
  // way.
  std::string rebuild_mode = "ok";

  // Must run after read_model, because it copies the context size, expert counts and attention
  // kind. A later change of model.ctx through configure does not reach the limits stored here.
  void init_geometry() {
    bool swa = model.attn == "hybrid_swa";
    bool mamba = model.attn == "hybrid_linear";
    // Maps each gear to the chat_template_kwargs a client should send for it; chat_plan reads the
    // same two keys back.
    json reasoning = {{"gears", {"off", "low", "high"}},
                      {"default", "low"},
                      {"kwargs",
                       {{"off", {{"enable_thinking", false}}},
                        {"low", {{"enable_thinking", true}, {"reasoning_effort", "low"}}},
                        {"high", {{"enable_thinking", true}, {"reasoning_effort", "high"}}}}}};
    // Features the model lacks are given as zero or null. The expert limit is experts times
    // layers, so 64 experts in 24 layers allow 1536, and a dense model allows 0.
    geometry = {
        {"page_size", 16},
        {"num_pages", 512},
        {"moe_cache_size", model.moe ? 32 : 0},
        {"num_mamba_slots", mamba ? 16 : 0},
        {"swa_page_size", swa ? json(16) : json(nullptr)},
        {"swa_full_tokens_ratio", swa ? 0.25 : 0.0},
        {"num_swa_pages", swa ? 128 : 0},
        {"num_experts", model.num_experts},
        {"num_moe_layers", model.num_moe_layers},
        {"limits",
         {{"kv_tokens", {{"min", 1024}, {"max", model.ctx}}},
          {"moe_experts",
           {{"min", model.moe ? 8 : 0},
            {"max", model.num_experts * std::max(1, model.num_moe_layers)}}},
          {"mamba_slots", {{"min", 1}, {"max", 64}}},
          {"swa_tokens", {{"min", 1024}, {"max", model.ctx}}}}},
        {"unit_bytes",
         {{"kv_per_token", model.kv_per_token},
          {"moe_per_expert", model.moe_per_expert},
          {"mamba_per_slot", mamba ? 8388608 : 0},
          {"swa_per_token", swa ? model.kv_per_token : 0}}},
        {"cache_budget_bytes", Knobs::global().get_int("QBSIM_CACHE_BUDGET_BYTES", 8589934592LL)},
        {"reasoning", reasoning}};
  }

  bool loading() const { return !ready; }

  json health() {
    std::lock_guard lk(mu);
    json j = {{"instance_id", instance_id},
              {"version", Knobs::global().get_or("QBSIM_VERSION", "0.2.0")},
              {"maintenance", stopping ? json("stopping") : maintenance_override}};
    // An override from /_sim/config is laid over the three base fields and ends the answer, so
    // status, phase and progress appear only if the override holds them.
    if (health_override.is_object()) {
      for (auto& [k, v] : health_override.items()) j[k] = v;
      return j;
    }
    if (ready) {
      j["status"] = "ok";
      return j;
    }
    // The share of the load time that has passed. The floor of 1 ms avoids a division by zero when
    // loading is set to take no time, and the cap holds it at 1 until ready is set.
    double f =
        std::min(1.0, std::chrono::duration<double, std::milli>(Clock::now() - started).count() /
                          std::max(1.0, static_cast<double>(load_ms)));
    // The limits follow the loader thread's steps of 0.45, 0.35 and 0.2. With 3000 ms, a
    // mixture-of-experts model shows weights until 1350 ms, expert banks until 2400 ms, then
    // warmup; a dense one shows weights until 2400 ms.
    std::string phase =
        f < 0.45 ? "weights"
                 : (f < 0.8 && model.moe ? "expert_banks" : (f < 0.8 ? "weights" : "warmup"));
    j["status"] = "loading";
    j["phase"] = phase;
    // All bytes count as loaded when warmup starts at 0.8, so a share of 0.4 reports half of them.
    j["progress"] = {{"done_bytes", static_cast<uint64_t>(static_cast<double>(model.total_bytes) *
                                                          std::min(1.0, f / 0.8))},
                     {"total_bytes", model.total_bytes}};
    j["message"] = nullptr;
    return j;
  }

  void write_state() {  // caller holds mu
    json j = {{"instance_id", instance_id},
              {"model_id", model.id},
              {"prompt_tokens_total", prompt_total},
              {"completion_tokens_total", completion_total}};
    // An empty path turns the state file off. Otherwise it is rewritten at start and after each
    // accounted chat.
    if (!state_file.empty()) write_file_atomic(state_file, j.dump());
  }

  // Nearest-rank percentile. The samples come by value because sorting must not disturb the order
  // of arrival. Ten samples at 0.95 give ceil(9.5) - 1 = 9, the largest; an empty list gives 0.
  static double percentile(std::deque<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t idx = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(idx, v.size() - 1)];
  }

  json stats() {
    std::lock_guard lk(mu);
    double ttft = 0;
    for (double t : ttfts_ms) ttft += t;
    if (!ttfts_ms.empty()) ttft /= static_cast<double>(ttfts_ms.size());
    long long page = geometry.value("page_size", 16);
    long long pages = geometry.value("num_pages", 512);
    // Rounds the last chat's tokens up to whole pages: 100 tokens in pages of 16 use 7. The result
    // is capped at the pages there are, and a configured page size of 0 is divided as 1.
    long long used = std::min<long long>(
        pages, static_cast<long long>((last_tokens + page - 1) / std::max(1LL, page)));
    json g = json::array();
    for (auto& u : gpus) g.push_back({{"uuid", u}});
    return {{"model",
             {{"id", model.id},
              {"ctx", model.ctx},
              {"sampling", model.sampling},
              {"moe", model.moe},
              {"attn", model.attn}}},
            {"instance_id", instance_id},
            {"uptime_s",
             std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()},
            {"requests",
             {{"prompt_tokens_total", prompt_total},
              {"completion_tokens_total", completion_total},
              {"completed", completed},
              {"p95_ms", percentile(durations_ms, 0.95)},
              {"ttft_mean_ms", ttft}}},
            {"throughput", {{"decode_tps", decode_tps}}},
            {"vram_bytes", Knobs::global().get_int("QBSIM_VRAM_BYTES", 6442450944LL)},
            {"kv", {{"used_pages", used}, {"total_pages", pages}, {"page_size", page}}},
            {"gpus", g}};
  }

  void record_request(const std::string& method, const std::string& path, int status, double ms,
                      std::optional<uint64_t> pt, std::optional<uint64_t> ct, bool stream,
                      const std::string& error, const std::string& model_name) {
    json e = {{"ts", iso_now()},
              {"status", status},
              {"method", method},
              {"path", path},
              {"model", model_name.empty() ? json(nullptr) : json(model_name)},
              {"duration_ms", static_cast<long long>(ms)},
              {"stream", stream}};
    if (pt) e["prompt_tokens"] = *pt;
    if (ct) e["completion_tokens"] = *ct;
    if (!error.empty()) e["error"] = error;
    // The entry is built before locking, so other requests wait just for the insertion.
    std::lock_guard lk(mu);
    requests.push_back(e);
    // Moving the base along with each dropped entry keeps the cursors of the others unchanged:
    // after entry 10001 the front has cursor 1.
    while (requests.size() > 10000) {
      requests.pop_front();
      ++requests_base;
    }
  }

  // Built while the Engine is constructed. The handlers capture this, so the object must stay
  // where it is.
  Routes api = api_routes();
  Routes control_table = control_routes();

  void handle(Request& r, Conn& c);
  Routes api_routes();
  Routes control_routes();
  void log_access(const Request& r, const Conn& c);
  void finish_entry(const Request& r, const Conn& c, Clock::time_point t0, const EntryFacts& f);
  void list_requests(Request& r, Conn& c);
  void messages(Request& r, Conn& c);
  void responses(Request& r, Conn& c);
  void chat(Request& r, Conn& c, Clock::time_point t0);
  bool chat_read(Request& r, Conn& c, ChatTurn& t);
  void chat_plan(ChatTurn& t);
  json chat_usage(const ChatTurn& t) const;
  void chat_stream(Conn& c, ChatTurn& t, Clock::time_point t0);
  void chat_whole(Conn& c, ChatTurn& t, Clock::time_point t0);
  void chat_account(const ChatTurn& t, Clock::time_point t0, Clock::time_point decode_start);
  void control_api(Request& r, Conn& c);
  void configure(Conn& c, const json& b);
  void rebuild(Request& r, Conn& c);
};

Headers cors_headers(const Engine& e, const Request& r) {
  // Only the origins given with --cors-origins (or "*") may read answers; without the flag no
  // page of any other origin can.
  Headers h;
  auto origin = r.header("Origin");
  if (!origin) return h;
  bool ok = std::find(e.cors.begin(), e.cors.end(), *origin) != e.cors.end() ||
            std::find(e.cors.begin(), e.cors.end(), "*") != e.cors.end();
  if (ok) {
    // Names the caller's own origin even when "*" is configured. The answer then differs by
    // origin, and Vary tells caches to keep the variants apart.
    h.emplace_back("Access-Control-Allow-Origin", *origin);
    h.emplace_back("Vary", "Origin");
  }
  return h;
}

json openai_error(const std::string& msg, const std::string& code,
                  const std::string& type = "invalid_request_error") {
  return {{"error", {{"message", msg}, {"type", type}, {"code", code}}}};
}

// Requests a monitor repeats all the time. They reach the log output but not /v1/requests, where
// they would crowd out the real work.
bool is_polling(const std::string& method, const std::string& path) {
  return method == "GET" && (path == "/health" || path == "/v1/stats" || path == "/v1/requests" ||
                             path == "/v1/cache/status" || path == "/v1");
}

// The order of the branches matters: preflight and control calls return early, so they are neither
// saved in bodies nor hit by faults nor recorded. The clock is read first, so a recorded duration
// includes the time spent in faults.
void Engine::handle(Request& r, Conn& c) {
  auto t0 = Clock::now();
  // Set before any branch answers, so that error answers get the headers too and a browser page
  // can read them.
  c.always_headers = cors_headers(*this, r);
  // The preflight gets 204 for any origin; for one that is not listed the Allow headers are left
  // out, and the browser then refuses the real request.
  if (r.method == "OPTIONS") {
    Headers allow;
    if (!c.always_headers.empty())
      allow = {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
               {"Access-Control-Allow-Headers", "content-type"},
               {"Access-Control-Max-Age", "600"}};
    c.respond(204, "", "", allow);
    return;
  }
  if (starts_with(r.path, "/_sim/")) {
    // Unless QBSIM_CONTROL is 1 and the peer is on loopback, the control paths answer as if they
    // did not exist.
    if (!control || !r.peer_loopback)
      c.respond_json(404, {{"detail", "not found"}});
    else
      control_api(r, c);
    return;
  }
  if (r.method == "POST") {
    std::lock_guard lk(mu);
    // Saved before the faults are tried, so a request that is made to fail still shows up. The
    // body is cleaned because dumping a JSON string that is not valid UTF-8 throws.
    bodies.push_back({{"path", r.path}, {"body", sanitize_utf8(r.body)}});
    while (bodies.size() > 50) bodies.pop_front();
  }
  bool faulted = false;
  // When apply_fault returns true the request is finished and the normal handling is skipped.
  // Otherwise the fault has been taken and the request still gets its usual answer.
  if (auto f = faults.take(r.method, r.path); f && apply_fault(*f, c)) faulted = true;
  if (!faulted && r.method == "POST" && r.path == "/v1/chat/completions")
    return chat(r, c, t0);  // records its own entry (tokens, stream, error)
  if (!faulted && !api.dispatch(r, c))
    c.respond_json(404, openai_error("no route for " + r.method + " " + r.path, "not_found"));
  if (is_polling(r.method, r.path))
    log_access(r, c);
  else
    finish_entry(r, c, t0, {});
}

void Engine::log_access(const Request& r, const Conn& c) {
  log_line("INFO:     " + r.peer + " - \"" + r.method + " " + r.target + " HTTP/1.1\" " +
           std::to_string(c.status()));
}

// Call it after the answer has been given: it reads the status from the connection and stops the
// clock here.
void Engine::finish_entry(const Request& r, const Conn& c, Clock::time_point t0,
                          const EntryFacts& f) {
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  log_access(r, c);
  record_request(r.method, r.path, c.status(), ms, f.prompt, f.completion, f.stream, f.error,
                 f.model);
}

Routes Engine::api_routes() {
  Routes t;
  t.add("GET", "/health", [this](Request&, Conn& c) { c.respond_json(200, health()); })
      .add("GET", "/v1/stats", [this](Request&, Conn& c) { c.respond_json(200, stats()); })
      .add("GET", "/v1/requests", [this](Request& r, Conn& c) { list_requests(r, c); })
      .add("GET", "/v1/cache/status",
           [this](Request&, Conn& c) {
             // Locks here because it reads geometry directly. The handlers for health and stats do
             // not, since those methods lock mu themselves and a second lock would hang.
             std::lock_guard lk(mu);
             c.respond_json(200, {{"status", ready ? "ready" : "loading"}, {"geometry", geometry}});
           })
      .add("POST", "/v1/cache/rebuild", [this](Request& r, Conn& c) { rebuild(r, c); })
      .add("GET", "/v1/models",
           [this](Request&, Conn& c) {
             c.respond_json(200, {{"object", "list"},
                                  {"data", json::array({{{"id", model.id},
                                                         {"object", "model"},
                                                         {"owned_by", "quillberg"},
                                                         {"max_model_len", model.ctx}}})}});
           })
      .add("GET", "/v1",
           [](Request&, Conn& c) {
             c.respond_json(200, {{"object", "api"},
                                  {"endpoints",
                                   {"/v1/chat/completions", "/v1/messages", "/v1/responses",
                                    "/v1/models", "/v1/embeddings"}}});
           })
      .add("POST", "/v1/messages", [this](Request& r, Conn& c) { messages(r, c); })
      .add("POST", "/v1/responses", [this](Request& r, Conn& c) { responses(r, c); })
      .add("POST", "/v1/embeddings", [this](Request&, Conn& c) {
        // The same eight numbers whatever the input, from 0 to 0.875 in steps of an eighth, which
        // floating point holds exactly.
        json v = json::array();
        for (int i = 0; i < 8; ++i) v.push_back(0.125 * i);
        c.respond_json(
            200,
            {{"object", "list"},
             {"data", json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", v}}})},
             {"model", model.id}});
      });
  return t;
}

// Pages through the log by cursor. With the base at 50, 200 entries held, since 10 and limit 100,
// it returns cursors 50 to 149 and next_cursor 150.
void Engine::list_requests(Request& r, Conn& c) {
  // A missing, unreadable or negative cursor starts from the oldest entry held.
  uint64_t since = static_cast<uint64_t>(std::max(0LL, parse_ll(r.query["since"]).value_or(0)));
  long long limit = std::clamp(parse_ll(r.query["limit"]).value_or(100), 1LL, 1000LL);
  json entries = json::array();
  uint64_t next;
  {
    std::lock_guard lk(mu);
    uint64_t end = requests_base + requests.size();
    uint64_t from = std::max(since, requests_base);
    if (since > end) from = end;  // a cursor from before a restart: nothing, next_cursor shows it
    // With nothing new the client gets its own position back and can poll with it again.
    next = from;
    for (uint64_t i = from; i < end && static_cast<long long>(entries.size()) < limit; ++i) {
      entries.push_back(requests[i - requests_base]);
      next = i + 1;
    }
    if (since > end) next = end;
  }
  c.respond_json(200, {{"entries", entries}, {"next_cursor", next}});
}

void Engine::messages(Request& r, Conn& c) {
  // With exceptions off, a body that does not parse becomes a discarded value, which is not an
  // object, so it is handled like an empty message list. The reply adds nothing to the engine's
  // token totals.
  json b = json::parse(r.body, nullptr, false);
  json msgs = b.is_object() ? b.value("messages", json::array()) : json::array();
  auto reply = generate_reply(msgs, model.id, "");
  c.respond_json(200, {{"id", "msg_" + random_hex(8)},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", model.id},
                       {"content", json::array({{{"type", "text"}, {"text", reply.content}}})},
                       {"stop_reason", "end_turn"},
                       {"usage",
                        {{"input_tokens", count_prompt_tokens(msgs)},
                         {"output_tokens", count_tokens(reply.content)}}}});
}

void Engine::responses(Request& r, Conn& c) {
  json b = json::parse(r.body, nullptr, false);
  // An input that is not a plain string, such as a list of items, is replaced by an empty one.
  std::string input = b.is_object() && b.contains("input") && b["input"].is_string()
                          ? b["input"].get<std::string>()
                          : "";
  auto reply = generate_reply(json::array({{{"role", "user"}, {"content", input}}}), model.id, "");
  c.respond_json(
      200, {{"id", "resp_" + random_hex(8)},
            {"object", "response"},
            {"model", model.id},
            {"status", "completed"},
            {"output", json::array({{{"type", "message"},
                                     {"role", "assistant"},
                                     {"content", json::array({{{"type", "output_text"},
                                                               {"text", reply.content}}})}}})}});
}

// The modes that force a failure come before the body check, so they work with any body. A
// successful rebuild has three steps: announce maintenance, wait, then change the geometry.
void Engine::rebuild(Request& r, Conn& c) {
  std::string mode;
  {
    std::lock_guard lk(mu);
    // Copied out so the lock is not held through the answers and the sleep below.
    mode = rebuild_mode;
  }
  if (mode == "drop") return c.drop();
  if (mode == "409") return c.respond_json(409, {{"status", "busy"}, {"error", "engine is busy"}});
  if (mode == "503-busy")
    return c.respond_json(503, {{"status", "busy"}, {"error", "requests are being served"}});
  // The forced mode and an engine that really is loading give the same answer.
  if (mode == "loading" || loading())
    return c.respond_json(503, {{"status", "loading"}, {"error", "model is still loading"}});
  if (mode == "504")
    return c.respond_json(504, {{"status", "timeout"}, {"error", "rebuild timed out"}});
  if (mode == "timeout-body")
    return c.respond_json(500,
                          {{"status", "timeout"}, {"error", "rebuild timed out waiting for idle"}});
  if (mode == "engine-error")
    return c.respond_json(500, {{"status", "error"},
                                {"error", "CUDA error: out of memory while resizing the cache"}});
  json b = json::parse(r.body, nullptr, false);
  if (!b.is_object() || !b.contains("num_pages") || !b["num_pages"].is_number_integer() ||
      b["num_pages"].get<long long>() < 1)
    return c.respond_json(400,
                          {{"status", "error"}, {"error", "num_pages must be a positive integer"}});
  // Only a caller that asks for if_idle is turned away by running chats; without it the rebuild
  // goes on beside them.
  if (busy > 0 && b.value("mode", "") == "if_idle")
    return c.respond_json(409, {{"status", "busy"}, {"error", "engine is serving requests"}});
  {
    std::lock_guard lk(mu);
    // health() shows this during the sleep, which works only because the lock is released in
    // between.
    maintenance_override = "rebuilding";
  }
  log_line("INFO: rebuilding caches");
  sleep_scaled(Knobs::global().get_int("QBSIM_REBUILD_MS", 300));
  std::lock_guard lk(mu);
  // Just these sizes can change, and a value that is not a number is skipped. The page size and
  // the limits stay as they were.
  for (const char* k :
       {"num_pages", "moe_cache_size", "num_mamba_slots", "num_swa_pages", "swa_full_tokens_ratio"})
    if (b.contains(k) && b[k].is_number()) geometry[k] = b[k];
  // Cleared under the same lock as the new sizes, before the answer, so a client that has its
  // answer no longer sees the maintenance state.
  maintenance_override = nullptr;
  c.respond_json(200, {{"status", "ok"}, {"geometry", geometry}});
}

// One server-sent event. The blank line ends it, and the dump holds no raw newline that could
// split it.
std::string sse(const json& j) {
  return "data: " + j.dump() + "\n\n";
}

// One chat completion as it goes through its steps: read the request, refuse what cannot be
// served, plan the tokens, deliver them (streamed or whole), account for them.
struct ChatTurn {
  json body;
  json script;  // a queued scripted reply, or null
  EntryFacts facts;
  uint64_t prompt = 0;
  std::vector<std::string> reasoning, content;
  std::string finish = "stop";
  std::string id = "chatcmpl-" + random_hex(8);
  long long created = static_cast<long long>(unix_ms() / 1000);
  // Counts tokens actually delivered, which can be fewer than planned if the client leaves.
  uint64_t produced = 0;
  // Milliseconds from the start of the request to the first token; -1 until there is one, so a
  // chat without tokens adds no sample.
  double ttft = -1;

  // Also false while script is null, so the code can ask for a key without first checking for a
  // script.
  bool scripted(const char* key) const { return script.is_object() && script.contains(key); }
  std::string model_name(const Engine& e) const {
    return facts.model.empty() ? e.model.id : facts.model;
  }
};

// Steps that answer the request themselves return false.
bool Engine::chat_read(Request& r, Conn& c, ChatTurn& t) {
  t.body = json::parse(r.body, nullptr, false);
  const json& b = t.body;
  if (!b.is_object() || !b.contains("messages") || !b["messages"].is_array()) {
    t.facts.error = "messages must be an array";
    c.respond_json(400, openai_error(t.facts.error, "invalid_request"));
    return false;
  }
  t.facts.model =
      b.contains("model") && b["model"].is_string() ? b["model"].get<std::string>() : "";
  t.facts.stream = b.value("stream", false);
  // Tested before the script queue, so a chat refused during loading does not use up a scripted
  // reply.
  if (loading()) {
    t.facts.error = "model is still loading";
    c.respond_json(503, openai_error(t.facts.error, "model_loading", "server_error"));
    return false;
  }
  {
    // Taken out under the lock, so two chats at once cannot get the same script.
    std::lock_guard lk(mu);
    if (!scripts.empty()) {
      t.script = scripts.front();
      scripts.pop_front();
    }
  }
  // A scripted status ends the turn before the prompt is counted. A body given as a string goes
  // out unchanged, which lets a test send text that is not JSON; other values are dumped.
  if (t.scripted("status")) {
    t.facts.error = "scripted error";
    json body = t.script.value(
        "body", openai_error("simulated engine error", "server_error", "server_error"));
    c.respond(t.script["status"].get<int>(), "application/json",
              body.is_string() ? body.get<std::string>() : body.dump());
    return false;
  }
  t.prompt = count_prompt_tokens(b["messages"]);
  t.facts.prompt = t.prompt;
  // A prompt exactly as long as the context passes. It leaves a budget of 0, so the reply is cut
  // to nothing with the reason "length".
  if (t.prompt > model.ctx) {
    t.facts.error = "This model's maximum context length is " + std::to_string(model.ctx) +
                    " tokens, but the prompt has " + std::to_string(t.prompt) +
                    " tokens (context_length_exceeded): the engine can serve at most " +
                    std::to_string(model.ctx) + " tokens.";
    t.facts.completion = 0;
    c.respond_json(400, openai_error(t.facts.error, "context_length_exceeded"));
    return false;
  }
  return true;
}

// Decides every token before the first is sent, in fixed order: reply or script, length budget,
// stop texts, scripted finish reason. It relies on chat_read having checked that messages is an
// array.
void Engine::chat_plan(ChatTurn& t) {
  const json& b = t.body;
  std::string effort;
  if (b.contains("chat_template_kwargs") && b["chat_template_kwargs"].is_object()) {
    auto& k = b["chat_template_kwargs"];
    // Thinking switched on without a named effort means "medium". Switched off, the effort stays
    // empty whatever reasoning_effort says.
    if (k.value("enable_thinking", false))
      effort = k.contains("reasoning_effort") && k["reasoning_effort"].is_string()
                   ? k["reasoning_effort"].get<std::string>()
                   : "medium";
  }
  auto reply = generate_reply(b["messages"], model.id, effort);
  t.reasoning = tokenize(reply.reasoning);
  t.content = tokenize(reply.content);
  if (t.script.is_object()) {
    // A string is cut into tokens as usual, while an array gives the exact pieces, one per
    // streamed chunk.
    auto pieces = [](const json& v) {
      std::vector<std::string> out;
      if (v.is_string()) out = tokenize(v.get<std::string>());
      if (v.is_array())
        for (auto& x : v) out.push_back(x.get<std::string>());
      return out;
    };
    // Both lists are replaced, so a script with just content removes the generated reasoning too.
    t.content = pieces(t.script.value("content", json("")));
    t.reasoning = pieces(t.script.value("reasoning", json("")));
  }
  // Depends on chat_read having refused prompts over the context size; an unsigned difference
  // below zero would become a huge budget.
  uint64_t budget = model.ctx - t.prompt;
  if (b.contains("max_tokens") && b["max_tokens"].is_number_integer() &&
      b["max_tokens"].get<long long>() >= 0)
    budget = std::min<uint64_t>(budget, b["max_tokens"].get<uint64_t>());
  // Reasoning uses the budget first. With a budget of 10, 6 reasoning and 8 content tokens keep 6
  // and 4; 12 reasoning tokens are cut to 10 and the content is emptied.
  if (t.reasoning.size() + t.content.size() > budget) {
    t.finish = "length";
    size_t keep = budget;
    if (t.reasoning.size() >= keep) {
      t.reasoning.resize(keep);
      t.content.clear();
    } else {
      t.content.resize(keep - t.reasoning.size());
    }
  }
  // Searches the text joined so far, so a stop text spread over several tokens is found. The token
  // that completes it and those after it are dropped; reasoning is not searched.
  if (b.contains("stop") && b["stop"].is_array()) {
    std::string text;
    for (size_t i = 0; i < t.content.size(); ++i) {
      text += t.content[i];
      bool hit = false;
      for (auto& s : b["stop"])
        if (s.is_string() && !s.get<std::string>().empty() &&
            text.find(s.get<std::string>()) != std::string::npos)
          hit = true;
      if (hit) {
        t.content.resize(i);
        // Replaces a "length" set above, since the reply now ends at the stop text.
        t.finish = "stop";
        break;
      }
    }
  }
  if (t.scripted("finish_reason")) t.finish = t.script["finish_reason"].get<std::string>();
}

// The pause before each token: the knob's scaled time, or a script's literal delay.
static std::function<void()> token_pause(const ChatTurn& t) {
  if (t.scripted("delay_ms")) {
    long long literal = t.script.value("delay_ms", 0LL);
    // Captured by value, because the returned function outlives this call.
    return [literal] { sleep_ms(literal); };
  }
  long long token_ms = Knobs::global().get_int("QBSIM_TOKEN_MS", 20);
  return [token_ms] { sleep_scaled(token_ms); };
}

json Engine::chat_usage(const ChatTurn& t) const {
  // A scripted usage object goes out as it is and may disagree with the tokens sent. The computed
  // one is right only after delivery, when produced is final.
  if (t.scripted("usage") && t.script["usage"].is_object()) return t.script["usage"];
  return json{{"prompt_tokens", t.prompt},
              {"completion_tokens", t.produced},
              {"total_tokens", t.prompt + t.produced}};
}

// alive turns false at the first failed write, and later steps then send nothing. Whatever the
// outcome, produced holds the tokens written, for chat_account to add up.
void Engine::chat_stream(Conn& c, ChatTurn& t, Clock::time_point t0) {
  auto pause = token_pause(t);
  auto chunk = [&](json delta, json fin) {
    return sse(
        {{"id", t.id},
         {"object", "chat.completion.chunk"},
         {"created", t.created},
         {"model", t.model_name(*this)},
         {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", fin}}})}});
  };
  bool alive = c.start_stream(200, "text/event-stream", {{"X-Accel-Buffering", "no"}});
  // The opening chunk carries the role and no token. It goes out before the first pause and does
  // not count as the first token.
  alive = alive && c.write_raw(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  // Reasoning goes out before content; which list is being walked decides the key of the delta.
  for (auto* list : {&t.reasoning, &t.content}) {
    bool is_reasoning = list == &t.reasoning;
    for (auto& tok : *list) {
      if (!alive) break;
      pause();
      if (t.ttft < 0) t.ttft = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      alive = c.write_raw(chunk({{is_reasoning ? "reasoning_content" : "content", tok}}, nullptr));
      // A token whose write failed is not counted.
      if (alive) ++t.produced;
    }
  }
  // Waits in polls of 50 ms so that a client that leaves ends the wait early. A hang_ms of 200
  // allows at most four polls.
  if (alive && t.scripted("hang_ms")) {
    for (long long waited = 0; waited < t.script["hang_ms"].get<long long>() && !c.peer_closed(50);
         waited += 50) {
    }
    alive = !c.peer_closed();
  }
  // The error arrives as an event inside a stream that began with status 200, and neither a finish
  // chunk nor [DONE] follows it.
  if (alive && t.scripted("error")) {
    json e = t.script["error"];
    t.facts.error = e.value("message", "error");
    c.write_raw(sse({{"error", e}}));
  } else if (alive && t.script.is_object() && t.script.value("drop", false)) {
    c.drop();
  } else if (alive) {
    // The closing order is what clients expect: a chunk with an empty delta and the finish reason,
    // then usage if it was asked for, then [DONE].
    c.write_raw(chunk(json::object(), t.finish));
    const json& b = t.body;
    bool include = b.contains("stream_options") && b["stream_options"].is_object() &&
                   b["stream_options"].value("include_usage", false);
    if (include)
      c.write_raw(sse({{"id", t.id},
                       {"object", "chat.completion.chunk"},
                       {"created", t.created},
                       {"model", t.model_name(*this)},
                       {"choices", json::array()},
                       {"usage", chat_usage(t)}}));
    c.write_raw("data: [DONE]\n\n");
  } else {
    t.facts.error = "client disconnected";
  }
}

void Engine::chat_whole(Conn& c, ChatTurn& t, Clock::time_point t0) {
  auto pause = token_pause(t);
  // Spends the same time per token as streaming before anything is sent, so ttft here is when the
  // first token would have been ready, not when the client saw it.
  for (size_t i = 0; i < t.reasoning.size() + t.content.size(); ++i) {
    pause();
    if (t.ttft < 0) t.ttft = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++t.produced;
  }
  std::string content, reasoning;
  for (auto& tok : t.content) content += tok;
  for (auto& tok : t.reasoning) reasoning += tok;
  json msg = {{"role", "assistant"}, {"content", content}};
  if (!reasoning.empty()) msg["reasoning_content"] = reasoning;
  // Comes after the pauses, so the request takes its full time before the 500, and its tokens
  // still enter the totals.
  if (t.scripted("error")) {
    t.facts.error = t.script["error"].value("message", "error");
    c.respond_json(500, {{"error", t.script["error"]}});
    return;
  }
  c.respond_json(
      200,
      {{"id", t.id},
       {"object", "chat.completion"},
       {"created", t.created},
       {"model", t.model_name(*this)},
       {"choices", json::array({{{"index", 0}, {"message", msg}, {"finish_reason", t.finish}}})},
       {"usage", chat_usage(t)}});
}

// Reached by each chat that was delivered, also one broken off or ended by a scripted error. Chats
// that chat_read refused do not get here.
void Engine::chat_account(const ChatTurn& t, Clock::time_point t0, Clock::time_point decode_start) {
  // Measured before locking, so waiting for mu does not lower the decode rate.
  double decode_s = std::chrono::duration<double>(Clock::now() - decode_start).count();
  std::lock_guard lk(mu);
  prompt_total += t.prompt;
  completion_total += t.produced;
  ++completed;
  last_tokens = t.prompt + t.produced;
  durations_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  if (t.ttft >= 0) ttfts_ms.push_back(t.ttft);
  while (durations_ms.size() > 200) durations_ms.pop_front();
  while (ttfts_ms.size() > 200) ttfts_ms.pop_front();
  // Rounded to one decimal: 50 tokens in 1.2 s give 41.7. A chat without tokens leaves the
  // previous rate standing.
  if (decode_s > 0 && t.produced > 0)
    decode_tps = std::round(static_cast<double>(t.produced) / decode_s * 10) / 10;
  // Written under the lock, as write_state requires, so the file's totals belong together.
  write_state();
}

void Engine::chat(Request& r, Conn& c, Clock::time_point t0) {
  ChatTurn t;
  // A refused chat is logged with its error but changes no totals.
  if (!chat_read(r, c, t)) return finish_entry(r, c, t0, t.facts);
  chat_plan(t);
  busy++;
  auto decode_start = Clock::now();
  if (t.facts.stream)
    chat_stream(c, t, t0);
  else
    chat_whole(c, t, t0);
  // Lowered as soon as delivery ends; the shutdown drain and an if_idle rebuild may then go ahead.
  busy--;
  t.facts.completion = t.produced;
  chat_account(t, t0, decode_start);
  finish_entry(r, c, t0, t.facts);
}

void Engine::control_api(Request& r, Conn& c) {
  if (!control_table.dispatch(r, c)) c.respond_json(404, {{"detail", "unknown control endpoint"}});
}

Routes Engine::control_routes() {
  // Each control call takes an optional JSON body and runs under the engine's lock.
  using BodyFn = std::function<void(Conn&, const json&)>;
  auto locked = [this](BodyFn fn) {
    return [this, fn = std::move(fn)](Request& r, Conn& c) {
      // A call without a body gets an empty object, so the handlers can read their keys with
      // defaults.
      json b = r.body.empty() ? json::object() : json::parse(r.body, nullptr, false);
      if (b.is_discarded()) return c.respond_json(400, {{"detail", "body is not JSON"}});
      // Handlers run with mu held and must not call health(), stats() or record_request(), which
      // lock it again.
      std::lock_guard lk(mu);
      fn(c, b);
    };
  };
  Routes t;
  t.add("GET", "/_sim/bodies", locked([this](Conn& c, const json&) {
          json arr = json::array();
          for (auto& x : bodies) arr.push_back(x);
          c.respond_json(200, {{"bodies", arr}});
        }))
      .add("POST", "/_sim/chat", locked([this](Conn& c, const json& b) {
             for (auto& x : b.value("replies", json::array())) scripts.push_back(x);
             c.respond_json(200, {{"queued", scripts.size()}});
           }))
      .add("POST", "/_sim/requests", locked([this](Conn& c, const json& b) {
             // Imitates the log of a restarted engine: cursors begin at 0 again, so a client's old
             // cursor lies past the end.
             if (b.value("restart", false)) {
               requests.clear();
               requests_base = 0;
             }
             // Pushed directly, because record_request would lock mu a second time. The durations
             // run 100, 101, 102 and so on, which tells the entries apart.
             for (long long i = 0; i < b.value("add", 0LL); ++i) {
               requests.push_back({{"ts", iso_now()},
                                   {"status", 200},
                                   {"method", "POST"},
                                   {"path", "/v1/chat/completions"},
                                   {"model", model.id},
                                   {"duration_ms", 100 + i},
                                   {"prompt_tokens", 10},
                                   {"completion_tokens", 20},
                                   {"stream", true}});
             }
             c.respond_json(200, {{"next_cursor", requests_base + requests.size()}});
           }))
      .add("POST", "/_sim/faults", locked([this](Conn& c, const json& b) {
             // Clearing comes before adding, so one call can replace the whole set.
             if (b.contains("clear"))
               faults.clear(b["clear"].is_string() ? b["clear"].get<std::string>() : "");
             if (b.contains("faults"))
               if (auto res = faults.add_from_json(b["faults"]); !res)
                 return c.respond_json(400, {{"detail", res.error()}});
             c.respond_json(200, faults.describe());
           }))
      .add("POST", "/_sim/config", locked([this](Conn& c, const json& b) { configure(c, b); }))
      .add("GET", "/_sim/state", locked([this](Conn& c, const json&) {
             c.respond_json(200, {{"instance_id", instance_id},
                                  {"ready", ready.load()},
                                  {"busy", busy.load()},
                                  {"prompt_tokens_total", prompt_total},
                                  {"completion_tokens_total", completion_total},
                                  {"cors", cors},
                                  {"host", host},
                                  {"port", port}});
           }));
  return t;
}

// Caller holds mu.
void Engine::configure(Conn& c, const json& b) {
  // A merge patch changes the keys it names and keeps the others; a null value removes its key,
  // after which stats() falls back to its defaults for page size and count.
  if (b.contains("geometry") && b["geometry"].is_object()) geometry.merge_patch(b["geometry"]);
  if (b.contains("reasoning")) geometry["reasoning"] = b["reasoning"];
  if (b.contains("gpus") && b["gpus"].is_array()) {
    gpus.clear();
    for (auto& g : b["gpus"]) gpus.push_back(g.get<std::string>());
  }
  if (b.contains("rebuild")) rebuild_mode = b["rebuild"].get<std::string>();
  // Sending null brings back the computed health answer.
  if (b.contains("health")) health_override = b["health"];
  if (b.contains("maintenance")) maintenance_override = b["maintenance"];
  // Takes effect on the limit and token budget of later chats, and on what stats and the model
  // list report.
  if (b.contains("ctx")) model.ctx = b["ctx"].get<uint64_t>();
  c.respond_json(200, {{"geometry", geometry}, {"rebuild", rebuild_mode}});
}

// Ends the process from any thread. A code of zero or more is the exit code; a negative one means
// death by that signal, so -9 dies by signal 9 and the parent sees a signal in the wait status.
[[noreturn]] void die(int code, const std::string& why) {
  if (!why.empty()) log_line(why);
  std::fflush(stdout);
  std::fflush(stderr);
  if (code < 0) {
    int sig = -code;
    sigset_t s;
    sigemptyset(&s);
    // SIGTERM and SIGINT are blocked in all threads here, so without unblocking and the default
    // action the raised signal would stay pending.
    sigaddset(&s, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  // _exit runs no destructors, which matters while other threads still use the engine. 128 is
  // reached only if the signal did not end the process.
  _exit(code < 0 ? 128 : code);
}

// Prints an out-of-memory error and a worker's exit before leaving with code 1, so the cause can
// be told from the log and not from the code.
void oom_death() {
  log_line(
      "ERROR: torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB (GPU 0; 23.6 "
      "GiB total capacity)");
  log_line("Process quillberg-worker-0 exited with exit code 1");
  die(1, "");
}

// Sleeps until the process group is killed; bounded like every other wait.
[[noreturn]] void idle_child(const char* name, bool spawn_grandchild) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, name);
  // The grandchild passes false, which stops the recursion after one level. It sets its own
  // parent-death signal on entry, because fork does not hand that setting down.
  if (spawn_grandchild) {
    pid_t g = ::fork();
    if (g == 0) idle_child("qb-engine-aux", false);
  }
  for (int i = 0; i < 86400; ++i) ::sleep(1);
  _exit(0);
}

}  // namespace

// Returns 0 for help, 2 for bad usage and 1 when the engine cannot start. Once it serves it does
// not return but leaves through _exit, since the detached threads and the server hold references
// to the local Engine.
int run_serve_command(const std::vector<std::string>& args) {
  for (auto& a : args)
    if (a == "--help" || a == "-h") {
      std::string mode = Knobs::global().get_or("QBSIM_HELP_GPU", "yes");
      // "exit:3" makes the help call fail with code 3 and print nothing; an unreadable number
      // gives 2.
      if (starts_with(mode, "exit:")) return static_cast<int>(parse_ll(mode.substr(5)).value_or(2));
      print_serve_help();
      return 0;
    }
  // SIGTERM is taken synchronously by the main thread: block it before any thread starts.
  sigset_t term;
  // Threads inherit this mask, and sigtimedwait at the end can take the signals reliably only
  // while they are blocked everywhere.
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

  Engine e;
  std::string model_path, port_text, host = "127.0.0.1";
  std::vector<std::string> cors;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the following argument as the value. A flag at the very end leaves its variable
    // unchanged.
    auto next = [&](std::string& out) {
      if (i + 1 < args.size()) out = args[++i];
    };
    if (a == "--model")
      next(model_path);
    else if (a == "--port")
      next(port_text);
    else if (a == "--host")
      next(host);
    else if (starts_with(a, "--host="))
      host = a.substr(7);
    else if (a == "--cors-origins" || starts_with(a, "--cors-origins=")) {
      std::string v;
      if (a == "--cors-origins")
        next(v);
      else
        v = a.substr(15);
      // Origins from repeated flags add up, whereas a repeated --gpu replaces the earlier list.
      for (auto& o : split(v, ','))
        if (!trim(o).empty()) cors.push_back(trim(o));
    } else if (a == "--gpu" || starts_with(a, "--gpu=")) {
      std::string v;
      if (a == "--gpu")
        next(v);
      else
        v = a.substr(6);
      e.gpus.clear();
      for (auto& g : split(v, ','))
        if (!trim(g).empty()) e.gpus.push_back(trim(g));
    } else if (a == "--moe-backend" || a == "--max-running-requests" || a == "--memory-ratio" ||
               a == "--moe-cpu-threads") {
      std::string v;
      next(v);
      // These options are accepted and logged but change nothing in the simulation.
      log_line("INFO: " + a.substr(2) + " = " + v);
    } else {
      log_line("WARNING: ignoring unknown argument " + a);
    }
  }
  if (host.empty()) host = "127.0.0.1";
  auto port = parse_ll(port_text);
  // Port 0 is allowed and lets the system choose; the real port is read back after listening.
  if (model_path.empty() || !port || *port < 0 || *port > 65535) {
    log_line("ERROR: usage: qb serve --model PATH --port N [options]");
    return 2;
  }
  struct stat st {};
  if (::stat(model_path.c_str(), &st) != 0) {
    log_line("ERROR: model path not found: " + model_path);
    return 1;
  }
  if (!is_loopback_host(host) && !nonloopback_allowed()) {
    log_line("ERROR: refusing to listen on non-loopback host " + host);
    return 1;
  }
  if (e.gpus.empty()) e.gpus = configured_gpus();
  e.model = read_model(model_path);
  e.host = host;
  e.cors = cors;
  // Without the knob each start gets a fresh random id, by which a client can notice a restart.
  e.instance_id = Knobs::global().get_or("QBSIM_INSTANCE_ID", "inst-" + random_hex(8));
  e.state_file = Knobs::global().get_or("QBSIM_ENGINE_STATE_FILE", "");
  e.load_ms = scaled(Knobs::global().get_int("QBSIM_LOAD_MS", 3000)).count();
  e.control = Knobs::global().get_or("QBSIM_CONTROL", "") == "1";
  e.init_geometry();
  {
    std::lock_guard lk(e.mu);
    // Puts the new instance id and zero totals in the state file before the first request can
    // arrive.
    e.write_state();
  }
  log_line("INFO: Quillberg engine " + Knobs::global().get_or("QBSIM_VERSION", "0.2.0") +
           " (simulator) starting");
  log_line("INFO: model " + model_path + " (" + e.model.id + "), context " +
           std::to_string(e.model.ctx) + " tokens");
  auto server = HttpServer::listen(host, static_cast<uint16_t>(*port),
                                   [&e](Request& r, Conn& c) { e.handle(r, c); });
  if (!server) {
    log_line("ERROR: " + server.error());
    return 1;
  }
  e.port = (*server)->port();
  // Lingering child: keeps the listening socket for QBSIM_LINGER_MS after the engine has gone.
  if (long long linger = Knobs::global().get_int("QBSIM_LINGER_MS", 0); linger > 0) {
    long long ms = scaled(linger).count();
    pid_t p = ::fork();
    if (p == 0) {
      // SIGUSR1 is blocked and also set as the parent-death signal, so the engine's end wakes the
      // wait below instead of killing this child. The wait is limited to a day.
      sigset_t usr;
      sigemptyset(&usr);
      sigaddset(&usr, SIGUSR1);
      ::pthread_sigmask(SIG_BLOCK, &usr, nullptr);
      ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
      timespec day{86400, 0};
      ::sigtimedwait(&usr, nullptr, &day);
      // Splits the time into seconds and nanoseconds: 1500 ms become 1 s and 500000000 ns.
      timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
      ::nanosleep(&t, nullptr);
      _exit(0);
    }
  }
  long long nchildren = std::clamp(Knobs::global().get_int("QBSIM_ENGINE_CHILDREN", 0), 0LL, 16LL);
  for (long long i = 0; i < nchildren; ++i) {
    pid_t p = ::fork();
    // The child closes its inherited copy of the listening socket; otherwise it would keep the
    // port taken after the engine has gone.
    if (p == 0) {
      ::close((*server)->listen_fd());
      idle_child("qb-engine-worker", true);
    }
  }
  // Loader: phases, then ready.
  std::thread([&e] {
    // The three shares add up to 1 and must stay in step with the phase limits in health().
    auto step = [&](double share) {
      std::this_thread::sleep_for(std::chrono::milliseconds(
          static_cast<long long>(static_cast<double>(e.load_ms) * share)));
    };
    log_line("INFO: Loading weights (" + std::to_string(e.model.total_bytes) + " bytes)");
    step(0.45);
    if (e.model.moe)
      log_line("INFO: Loading expert banks (" + std::to_string(e.model.num_experts) +
               " experts per layer)");
    step(0.35);
    log_line("INFO: Warming up kernels");
    step(0.2);
    // Set before the log line, so whoever reads that line and sends a chat is not told that the
    // model is loading.
    e.ready = true;
    log_line("INFO: API server is ready to serve on " + e.host + ":" + std::to_string(e.port));
  }).detach();
  // Self-inflicted death: QBSIM_ENGINE_CRASH_AFTER_MS=t[:code|:sigN|:oom].
  if (auto crash = Knobs::global().get("QBSIM_ENGINE_CRASH_AFTER_MS")) {
    // "500:sig9" dies by signal 9 after a scaled 500 ms, "500:3" exits with code 3, "500:oom"
    // plays the out-of-memory end, and "500" alone exits with 1.
    auto parts = split(*crash, ':');
    long long t = parse_ll(parts[0]).value_or(0);
    std::string how = parts.size() > 1 ? parts[1] : "1";
    std::thread([t, how] {
      sleep_scaled(t);
      if (how == "oom") oom_death();
      if (starts_with(how, "sig"))
        die(-static_cast<int>(parse_ll(how.substr(3)).value_or(9)),
            "ERROR: engine crashed (simulated)");
      die(static_cast<int>(parse_ll(how).value_or(1)), "ERROR: engine crashed (simulated)");
    }).detach();
  }
  // The daemon's private command channel on stdin: "exit N", "oom", "signal N".
  // Raw reads: a stdio lock held by a blocked reader would stall the final flush.
  std::thread([] {
    std::string buf;
    char chunk[256];
    for (;;) {
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of input or a read error ends this thread alone; the engine goes on serving.
      if (n <= 0) return;
      // A command may arrive in pieces, so the bytes are kept until a newline completes it.
      buf.append(chunk, static_cast<size_t>(n));
      auto nl = buf.find('\n');
      if (nl == std::string::npos) continue;
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      auto w = split(trim(line), ' ');
      if (w[0] == "oom") oom_death();
      if (w[0] == "exit" && w.size() > 1)
        die(static_cast<int>(parse_ll(w[1]).value_or(1)),
            "ERROR: engine exiting with code " + w[1] + " (simulated)");
      if (w[0] == "signal" && w.size() > 1) die(-static_cast<int>(parse_ll(w[1]).value_or(9)), "");
    }
  }).detach();
  // Wait for SIGTERM, bounded (a week), then drain.
  timespec chunk{3600, 0};
  for (int i = 0; i < 24 * 7; ++i) {
    // A timeout or an interruption returns -1 and uses up one of the 168 hourly rounds.
    if (::sigtimedwait(&term, nullptr, &chunk) > 0) break;
  }
  // From here health() reports "stopping", while requests are still answered during the drain.
  e.stopping = true;
  log_line("INFO: Received shutdown signal; draining requests");
  // The drain time is waited out in full even when idle. Running chats can extend it by up to 30
  // seconds, so a drain of 1000 ms ends after 31 s at the latest.
  auto drain_until = Clock::now() + scaled(Knobs::global().get_int("QBSIM_DRAIN_MS", 1000));
  while (Clock::now() < drain_until ||
         (e.busy > 0 && Clock::now() < drain_until + std::chrono::seconds(30)))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  log_line("INFO: Shutdown complete");
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace qbsim
