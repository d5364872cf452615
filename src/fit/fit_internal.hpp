#pragma once
// Internal to qb_fit: what the estimate, the tensor rules, the shard reader and the qbw index
// readers share.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"
#include "fit/file_read.hpp"
#include "fit/footprint.hpp"
#include "fit/shard_memo.hpp"

namespace qb::fit::internal {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr double kGiB = 1073741824.0;

// Saturating, so sums do not depend on grouping. Inline, as the readers below call it (and
// the two beside it) once or more per tensor.
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

inline bool has_ascii_upper(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (x & kHigh)
      return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    // Bytes below 0x80 never carry: the high bit marks >= 'A' and then <= 'Z'.
    if ((x + kOnes * (0x80 - 'A')) & ~(x + kOnes * (0x80 - 'Z' - 1)) & kHigh) return true;
  }
  for (; i < s.size(); ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') return true;
  }
  return false;
}

// One-byte dtypes (u8, i8, int8, uint8, any case).
inline bool is_byte_dtype(std::string_view dtype) {
  // Only 2, 4 and 5 bytes can match: most dtypes are refused by their length.
  switch (dtype.size()) {
    case 2:
      return text::iequals_ascii(dtype, "u8") || text::iequals_ascii(dtype, "i8");
    case 4:
      return text::iequals_ascii(dtype, "int8");
    case 5:
      return text::iequals_ascii(dtype, "uint8");
    default:
      return false;
  }
}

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
// All or nothing: false when any shard cannot be read. With a memo, a shard whose stamps it
// knows is not read.
bool add_shards(const std::vector<std::filesystem::path>& files, std::uint64_t num_layers,
                bool four_bit, ShardTotals& out, ShardMemo* memo = nullptr);

// A shard's sums with the two facts of config.json they were counted with.
struct KeptShard {
  std::uint64_t num_layers = 0;
  bool four_bit = false;
  ShardTotals totals;
};

}  // namespace qb::fit::internal

namespace qb::fit {

struct ShardMemo::Impl {
  std::shared_ptr<const ShardMemo> last;
  std::int64_t keep_before_ns = 0;
  mutable std::mutex mu;
  // Shared with the memos before and after, while the shard stays as it is.
  std::unordered_map<FileStamp, std::shared_ptr<const internal::KeptShard>, FileStampHash> kept;
  std::size_t reused = 0, read = 0;
};

}  // namespace qb::fit
