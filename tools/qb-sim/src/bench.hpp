// Bench profile documents, the daemon's bench stream and the local `qb bench bw`.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qbsim {

// The GPU the simulator pretends to have: first of QBSIM_GPUS, else a fixed demo UUID.
std::string default_gpu_uuid();
std::vector<std::string> configured_gpus();
// `--gpu <uuid>` anywhere in args picks the GPU; otherwise the default one.
std::string bench_gpu_from_args(const std::vector<std::string>& args);
nlohmann::json make_bench_profile(const std::string& gpu_uuid);
// The labels of the bench steps, in order.
const std::vector<std::string>& bench_steps();

int run_bench_command(const std::vector<std::string>& args);

}  // namespace qbsim
