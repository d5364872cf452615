#pragma once
// The memory-bandwidth bench: the last profile and new runs, through the engine daemon
// (whose two endpoints app/ binds to its client) or, without one, the qb tool as a child.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/events.hpp"
#include "common/json.hpp"

namespace qb::bench {

// Emits an event by name with its payload (any thread).
using EventSink = qb::EventSink;

inline constexpr std::string_view kProgressEvent = "bench-progress";

struct BenchProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string label;
};

struct BenchRec {
  std::string model;
  std::string format;
  std::optional<double> cpu_gbs;
  std::optional<double> pcie_gbs;
  std::optional<double> ratio;
  std::string backend = "offload";
};

struct BenchProfile {
  std::string host;
  std::string gpu;
  std::optional<std::string> uuid;
  std::optional<std::string> timestamp;
  double cpu_stream_gbs = 0.0;
  double pcie_h2d_gbs = 0.0;
  double pcie_d2h_gbs = 0.0;
  double threshold = 2.0;
  std::vector<BenchRec> recs;
};

Json to_json(const BenchProgress& p);
Json to_json(const BenchProfile& p);

// Never fails: members missing or of the wrong type take their defaults.
BenchProfile parse_bench_profile(const SortedJson& doc);
// Appends one row per kernel of an object value, in ascending kernel name order.
void parse_bench_recs(std::vector<BenchRec>& out, std::string_view model, const SortedJson& v);

// A progress record as an object {done, total, label} or a [done, total, label] array.
std::optional<BenchProgress> read_bench_progress(const SortedJson& v);
// "QBBENCH done total label" (the label may hold spaces, or be empty).
std::optional<BenchProgress> parse_progress_line(std::string_view line);

void emit_bench_progress(const EventSink& sink, const BenchProgress& p);
// A value that does not read as progress is dropped.
void forward_bench_progress(const EventSink& sink, const SortedJson& v);

// $XDG_CACHE_HOME/quillberg, else home_dir()/.cache/quillberg.
std::filesystem::path bench_cache_dir();
// The newest *.json of benchbw/, else benchbw.json; none when there is no profile.
std::expected<std::optional<BenchProfile>, std::string> load_latest_bench_profile();

using ProgressFn = std::function<void(const BenchProgress&)>;
// `qb bench bw args...` with QUILLBERG_BENCH_PROGRESS=1; its profile file is the result.
std::expected<BenchProfile, std::string> run_local_bench(const std::vector<std::string>& args,
                                                         const ProgressFn& progress);

// The daemon's two bench endpoints, bound to a client by app/.
struct DaemonBench {
  // GET /bench/profile: the answer as JSON, or the daemon client's error text.
  std::function<std::expected<SortedJson, std::string>()> get_profile;
  // POST /bench/run with the body, read as a stream: on_status once, then each line (false
  // stops). The error is the transport's text.
  std::function<std::expected<void, std::string>(
      const SortedJson& body, const std::function<bool(long)>& on_status,
      const std::function<bool(std::string_view)>& on_line)>
      run_stream;
};

std::expected<std::optional<SortedJson>, std::string> daemon_bench_profile(const DaemonBench& d);
std::expected<SortedJson, std::string> daemon_bench_run(
    const DaemonBench& d, const std::vector<std::string>& args,
    const std::function<void(const SortedJson&)>& progress);

// The command bodies (run on the blocking pool).
std::expected<std::optional<BenchProfile>, std::string> bench_profile_blocking(
    const std::optional<DaemonBench>& daemon);
std::expected<BenchProfile, std::string> bench_bw_blocking(const std::optional<DaemonBench>& daemon,
                                                           const std::vector<std::string>& args,
                                                           const EventSink& sink);

}  // namespace qb::bench
