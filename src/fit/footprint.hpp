#pragma once
// Parameter counts, quantisation labels and the memory footprint of a checkpoint, from
// metadata alone: the qbw index, or config.json plus the safetensors headers. Tensor data
// is never read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace qb::fit {

// GiB (2^30 bytes); rounded to 2, 1, 2 and 2 decimals.
struct FitEstimate {
  double resident_gb = 0;
  double experts_gb = 0;
  double expert_layer_gb = 0;
  double kv_4k_gb = 0;
};

// Billions (10^9), rounded to 2 decimals.
struct ParamCount {
  double total_b = 0;
  double active_b = 0;
};

struct QbwIndexSummary {
  std::optional<ParamCount> param_count;  // only when the counted total is above 0
  std::optional<std::string> label;
  bool experts_bank = false;
};

struct SafetensorsEstimate {
  FitEstimate fit;
  ParamCount param_count;
  std::optional<std::string> label;
};

Json to_json(const FitEstimate& f);
Json to_json(const ParamCount& p);

// quillberg_weight.json of dir; nothing when it cannot be read or is not JSON.
std::optional<QbwIndexSummary> read_qbw_index(const std::filesystem::path& dir,
                                              std::optional<double> active_ratio);
class ShardMemo;

// config.json plus every *.safetensors header of dir; all or nothing. With a memo, the shards
// it knows by their stamps are not read again.
std::optional<SafetensorsEstimate> estimate_safetensors_footprint(
    const std::filesystem::path& dir, bool four_bit, std::optional<double> active_ratio,
    ShardMemo* memo = nullptr);
// KV cache of a 4096-token context in GiB, unrounded; none also when the inputs would
// give a non-finite size (no heads and no head_dim).
std::optional<double> estimate_kv_cache_4k(const SortedJson& root);

std::vector<std::filesystem::path> collect_safetensors_files(const std::filesystem::path& dir);
bool is_safetensors_file(const std::filesystem::path& path);

std::optional<std::string> dtype_quant_label(std::string_view dtype);
bool is_4bit_label(std::string_view label);
int packed_params_per_element(std::string_view dtype, bool four_bit);
std::optional<std::uint64_t> shape_element_count(const SortedJson& shape);
std::optional<std::uint64_t> parse_layer_index(std::string_view name);
bool is_scale_tensor(std::string_view lower_name);

// Rounds half away from zero after scaling by 10^decimals.
double round_to(double v, int decimals);

// The per-tensor table of one safetensors header text (exposed for tests and the bench).
enum class TensorClass : std::uint8_t { Resident, Experts, Mtp, Ple, Vision };
TensorClass classify_tensor(std::string_view lower_name, std::uint64_t num_layers);

}  // namespace qb::fit
