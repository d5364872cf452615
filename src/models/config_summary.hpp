#pragma once
// What config.json (and hf_quant_config.json) say about a model directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The one model type the converter cannot take (compared case-sensitively).
inline constexpr std::string_view kUnconvertibleModelType = "qwen4_exp";
// Whether a checkpoint of this config can be converted: every type but the one above.
inline bool is_convertible(const ModelConfigSummary& s) {
  return s.model_type != kUnconvertibleModelType;
}

// Never fails: unreadable files and mistyped members leave facts absent.
ModelConfigSummary read_model_config(const std::filesystem::path& dir);
// is_convertible of the folder's config.json.
bool is_convertible_model(const std::filesystem::path& dir);

}  // namespace qb::models
