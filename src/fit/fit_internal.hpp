#pragma once
// Internal to qb_fit: what the estimate, the tensor rules, the shard reader and the qbw index
// reader share.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fit/footprint.hpp"
#include "fit/header_fast.hpp"

namespace qb::fit::internal {

using detail::sat_add;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr double kGiB = 1073741824.0;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b);
bool contains(std::string_view s, std::string_view part);
// A byte-order mark or a NUL byte: such a text is never a header or an index.
bool has_bom_or_nul(std::string_view text);
// Which dtype wins: the largest total, on a tie the greater text.
std::optional<std::string> dominant(
    const std::map<std::string, std::uint64_t, std::less<>>& totals);
ParamCount make_param_count(std::uint64_t total, std::uint64_t experts,
                            std::optional<double> ratio);

// Tensor classification (tensor_class.cpp). The substrings the class and scale rules test,
// found in one pass over the lower-cased name (the rules' answers are those of separate
// searches).
enum : unsigned {
  kMtp = 1,
  kNextn = 2,
  kNgram = 4,
  kExperts = 8,
  kShared = 16,
  kLanguageModel = 32,
  kScale = 64,
  kGlobal = 128,
};
unsigned name_facts(std::string_view lower_name);
TensorClass classify_with(std::string_view lower_name, unsigned facts, std::uint64_t num_layers);

// Shard reading (shard_read.cpp): the sums of every safetensors header of a checkpoint.
struct ShardTotals {
  std::uint64_t resident = 0, experts = 0, params = 0, expert_params = 0;
  std::set<std::uint64_t> expert_layers;
  std::optional<std::uint64_t> last_layer;  // the last one inserted
  std::map<std::string, std::uint64_t, std::less<>> dtype_bytes;
};
// All or nothing: false when any shard cannot be read.
bool add_shards(const std::vector<std::filesystem::path>& files, std::uint64_t num_layers,
                bool four_bit, ShardTotals& out);

}  // namespace qb::fit::internal
