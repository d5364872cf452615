#pragma once
// What lies in the models directory: one record per recognised model entry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "fit/footprint.hpp"

namespace qb::models {

struct ScannedModel {
  std::string id;
  std::string name;
  std::string path;
  std::string format;  // "qbw", "gguf" or "safetensors"
  std::optional<std::string> arch;
  std::optional<std::string> quant;
  std::optional<std::uint64_t> ctx;
  std::uint64_t size_bytes = 0;
  bool imported = false;
  std::optional<fit::FitEstimate> fit;
  std::optional<bool> moe;
  std::optional<std::string> license;
  std::optional<fit::ParamCount> param_count;
  bool convertible = false;
};

// Every key always present, in record order (absent values as null).
Json to_json(const ScannedModel& m);
Json to_json(const std::vector<ScannedModel>& list);

// Sorted by name bytes (stable); an unlistable directory gives an empty list.
std::vector<ScannedModel> scan_models_dir(const std::filesystem::path& models_dir);
std::optional<ScannedModel> describe_model_entry(const std::filesystem::path& path,
                                                 std::string_view name);
std::optional<std::pair<std::filesystem::path, std::uint64_t>> find_largest_gguf(
    const std::filesystem::path& dir);
bool has_safetensors_file(const std::filesystem::path& dir);
bool looks_like_checkpoint(const std::filesystem::path& dir);
std::uint64_t dir_size_bytes(const std::filesystem::path& dir);
std::optional<std::string> gguf_quant_label(std::string_view stem);
bool is_gguf_quant_label(std::string_view text);

}  // namespace qb::models
