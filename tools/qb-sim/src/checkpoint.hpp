// Safetensors headers, the converted-checkpoint index, the `qb checkpoint` converter child and
// `qb sim seed-models`.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qbsim {

struct TensorSpec {
  std::string name;
  std::string dtype;
  std::vector<uint64_t> shape;
  uint64_t bytes = 0;
};

bool is_expert_tensor(const std::string& name);
// Tensors of every *.safetensors file of dir, files in name order.
std::expected<std::vector<TensorSpec>, std::string> read_safetensors_dir(const std::string& dir);
// Writes a header and leaves the data as a hole (sparse file).
bool write_safetensors(const std::string& path, const std::vector<TensorSpec>& tensors);
// `quillberg_weight.json`: dense tensors as they are, expert tensors grouped into banks.
nlohmann::ordered_json build_qbw_index(const std::vector<TensorSpec>& tensors);

int run_checkpoint_command(const std::vector<std::string>& args);
int run_seed_models_command(const std::vector<std::string>& args);

}  // namespace qbsim
