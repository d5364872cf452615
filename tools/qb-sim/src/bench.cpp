/*
 * Simulates a memory bandwidth benchmark: nothing is measured, and the bandwidth figures in the
 * resulting JSON are fixed constants. The command walks the step labels, sleeping for a share of
 * the configured time at each, then builds a profile for the chosen GPU and stores it under the
 * cache folder. Knobs select the duration, the GPU list and the simulated failures.
 */
#include "bench.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "util.hpp"

namespace qbsim {

using json = nlohmann::json;

std::vector<std::string> configured_gpus() {
  std::vector<std::string> out;
  for (auto& g : split(Knobs::global().get_or("QBSIM_GPUS", ""), ','))
    if (!trim(g).empty()) out.push_back(trim(g));
  // This fallback keeps the list non-empty, which default_gpu_uuid() relies on when it calls
  // front().
  if (out.empty()) out.push_back("GPU-5e0f3a1c-7d2b-4c8e-9a61-0000000000a1");
  return out;
}

std::string default_gpu_uuid() {
  return configured_gpus().front();
}

std::string bench_gpu_from_args(const std::vector<std::string>& args) {
  // The bound i + 1 means a trailing --gpu without a value is ignored; the first complete pair
  // wins.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--gpu") return args[i + 1];
  return default_gpu_uuid();
}

const std::vector<std::string>& bench_steps() {
  static const std::vector<std::string> steps = {
      "cpu stream read",   "pcie linear h2d", "pcie linear d2h",  "bf16 cpu moe",
      "bf16 pcie gather",  "fp8 cpu moe",     "fp8 pcie gather",  "nvfp4 cpu moe",
      "nvfp4 pcie gather", "decode workload", "prefill workload", "summary"};
  return steps;
}

static json kernel(double cpu, double pcie) {
  // A ratio of 2.0 or more recommends offload: 38.5 / 12.1 is about 3.18 and gives offload, 41.2 /
  // 24.6 is about 1.67 and gives gpu. The profile repeats this limit as "threshold", so change
  // both together.
  double ratio = cpu / pcie;
  return {{"cpu_moe_gbs", cpu},
          {"pcie_gather_gbs", pcie},
          {"ratio", ratio},
          {"recommended", ratio >= 2.0 ? "offload" : "gpu"}};
}

json make_bench_profile(const std::string& gpu_uuid) {
  // Offering one byte less than the buffer keeps the last byte zero, so a cut-off host name is
  // still terminated.
  char host[256] = "localhost";
  ::gethostname(host, sizeof host - 1);
  json kernels = {
      {"bf16", kernel(38.5, 12.1)}, {"fp8", kernel(41.2, 24.6)}, {"nvfp4", kernel(44.0, 9.8)}};
  return {
      {"host", host},
      {"gpu",
       {{"name", Knobs::global().get_or("QBSIM_GPU_NAME", "NVIDIA GeForce RTX 4090")},
        {"uuid", gpu_uuid}}},
      {"timestamp", iso_now()},
      {"ceilings",
       {{"cpu_stream_read_gbs", 61.3},
        {"pcie_linear_h2d_gbs", 24.8},
        {"pcie_linear_d2h_gbs", 25.1}}},
      {"threshold", 2.0},
      {"dtype_kernels", kernels},
      {"workloads",
       {{"decode", {{"kernels", {{"bf16", kernel(36.0, 11.5)}, {"nvfp4", kernel(40.1, 21.0)}}}}},
        {"prefill", {{"kernels", {{"bf16", kernel(30.2, 22.4)}}}}}}}};
}

// `qb bench bw [--gpu <uuid>] [args]`: progress on stdout, the profile into the cache folder.
int run_bench_command(const std::vector<std::string>& args) {
  std::string mode = Knobs::global().get_or("QBSIM_BENCH", "ok");
  bool progress = Knobs::global().get_or("QUILLBERG_BENCH_PROGRESS", "") == "1";
  auto& steps = bench_steps();
  long long total_ms = Knobs::global().get_int("QBSIM_BENCH_MS", 3000);
  std::printf("qb bench bw: measuring memory bandwidth\n");
  std::fflush(stdout);
  for (size_t i = 0; i < steps.size(); ++i) {
    // By default 3000 ms over 12 steps gives 250 ms each.
    sleep_scaled(total_ms / static_cast<long long>(steps.size()));
    if (progress) {
      // Step 2 loses its total and label and step 3 gets a non-numeric index; the other steps stay
      // well formed.
      if (mode == "malformed-progress" && i == 1)
        std::printf("QBBENCH %zu\n", i + 1);
      else if (mode == "malformed-progress" && i == 2)
        std::printf("QBBENCH x%zu %zu %s\n", i + 1, steps.size(), steps[i].c_str());
      else
        std::printf("QBBENCH %zu %zu %s\n", i + 1, steps.size(), steps[i].c_str());
    }
    std::printf("  %s: done\n", steps[i].c_str());
    std::fflush(stdout);
  }
  // Tested after the loop, so a simulated failure still prints every step. A suffix that does not
  // parse as a number exits with 1.
  if (starts_with(mode, "fail:")) {
    std::printf("ERROR: bench failed: simulated failure\n");
    std::fflush(stdout);
    return static_cast<int>(parse_ll(mode.substr(5)).value_or(1));
  }
  if (mode == "noprofile") return 0;
  std::string cache;
  if (auto x = Knobs::global().get("XDG_CACHE_HOME"))
    cache = *x + "/quillberg";
  else
    cache = Knobs::global().get_or("HOME", "/tmp") + "/.cache/quillberg";
  std::string dir = cache + "/benchbw";
  if (!mkdirs(dir)) {
    std::printf("ERROR: cannot create %s\n", dir.c_str());
    return 3;
  }
  // In badjson mode the file is still written and the command still returns 0; only the content
  // cannot be parsed.
  std::string text = mode == "badjson" ? std::string("{not json")
                                       : make_bench_profile(bench_gpu_from_args(args)).dump(2);
  std::string file = dir + "/bench-" + std::to_string(unix_ms()) + ".json";
  if (!write_file_atomic(file, text)) {
    std::printf("ERROR: cannot write %s\n", file.c_str());
    return 3;
  }
  std::printf("profile written to %s\n", file.c_str());
  return 0;
}

}  // namespace qbsim
