#pragma once
// What config.json (and hf_quant_config.json) say about a model directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qb::models {

struct ModelConfigSummary {
  std::optional<std::uint64_t> ctx;
  std::optional<std::string> arch;
  std::optional<std::string> model_type;
  std::optional<std::string> quant;  // upper case
  std::optional<double> active_ratio;
  bool four_bit = false;
  std::optional<bool> moe;  // absent only when config.json cannot be read or parsed
};

// Never fails: unreadable files and mistyped members leave facts absent.
ModelConfigSummary read_model_config(const std::filesystem::path& dir);
// False only for the model type "qwen4_exp" (case-sensitive).
bool is_convertible_model(const std::filesystem::path& dir);

}  // namespace qb::models
