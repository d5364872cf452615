// The estimate: memory footprint and parameter counts of a safetensors checkpoint from its
// config.json and the shard sums, and the KV cache of a 4096-token context.
#include <cmath>
#include <cstring>

#include "fit/file_read.hpp"
#include "fit/fit_internal.hpp"

namespace qb::fit {

using namespace internal;

namespace internal {

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing tests for overflow without causing it, and the zero test guards the division. For a =
  // 2^33 and b = 2^31 the quotient is 2^31 - 1, so b exceeds it and the result saturates instead
  // of wrapping to 0.
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool has_bom_or_nul(std::string_view text) {
  // The length is tested before the three bytes are indexed, and the casts matter where char is
  // signed. The mark counts only at the start, a NUL anywhere.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return true;
  }
  return std::memchr(text.data(), 0, text.size()) != nullptr;
}

// Which dtype wins: the largest total, on a tie the greater text.
std::optional<std::string> dominant(
    const std::map<std::string, std::uint64_t, std::less<>>& totals) {
  const std::string* best = nullptr;
  std::uint64_t best_total = 0;
  for (const auto& [dtype, total] : totals) {
    // The map runs in ascending key order, so >= hands a tie to the later key: with BF16 and F16
    // both at 10, F16 wins.
    if (!best || total >= best_total) {
      best = &dtype;
      best_total = total;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

ParamCount make_param_count(std::uint64_t total, std::uint64_t experts,
                            std::optional<double> ratio) {
  double p = static_cast<double>(total);
  ParamCount pc;
  pc.total_b = round_to(p / 1e9, 2);
  // Only the inactive share of the experts is taken off: a total of 10e9 with 8e9 in experts and a
  // ratio of 0.25 gives 10 - 0.75 * 8 = 4.0. Without a ratio, all parameters count as active.
  pc.active_b =
      ratio ? round_to((p - (1.0 - *ratio) * static_cast<double>(experts)) / 1e9, 2) : pc.total_b;
  return pc;
}

}  // namespace internal

namespace {

// Null means no such member or no object at all. A member whose value is JSON null still gives a
// pointer, so callers must check the kind.
const SortedJson* member(const SortedJson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> number(const SortedJson& obj, const char* key) {
  const SortedJson* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The footprint's configuration object: text_config when the root has that member at all.
const SortedJson* footprint_cfg(const SortedJson& root) {
  if (!root.is_object()) return nullptr;
  // A text_config of the wrong kind is returned too; the callers then refuse it and do not fall
  // back to the root.
  if (const SortedJson* tc = member(root, "text_config")) return tc;
  return &root;
}

}  // namespace

double round_to(double v, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

Json to_json(const FitEstimate& f) {
  Json j = Json::object();
  j["resident_gb"] = f.resident_gb;
  j["experts_gb"] = f.experts_gb;
  j["expert_layer_gb"] = f.expert_layer_gb;
  j["kv_4k_gb"] = f.kv_4k_gb;
  return j;
}

Json to_json(const ParamCount& p) {
  Json j = Json::object();
  j["total_b"] = p.total_b;
  j["active_b"] = p.active_b;
  return j;
}

// Multiplies a width per position by the positions held over all layers. With 32 layers, 32 heads,
// 8 key-value heads and a hidden size of 4096, d is 128 and p is 2 * 8 * 128 = 2048, so the result
// is 2 * 2048 * 32 * 4096 / 2^30 = 0.5.
std::optional<double> estimate_kv_cache_4k(const SortedJson& root) {
  const SortedJson* cfgp = footprint_cfg(root);
  if (!cfgp || !cfgp->is_object()) return std::nullopt;
  const SortedJson& cfg = *cfgp;
  auto layers = number(cfg, "num_hidden_layers");
  if (!layers) return std::nullopt;
  double w = 0;
  // A window above the context holds no more than 4096 positions. With no window given, w stays 0
  // and sliding layers add nothing.
  if (auto sw = number(cfg, "sliding_window")) w = std::min(*sw, 4096.0);
  double swa = 0, full = 0;
  const SortedJson* types = member(cfg, "layer_types");
  if (types && types->is_array()) {
    double linear = 0;
    for (const auto& t : *types) {
      if (t.is_string()) {
        const auto& s = t.get_ref<const std::string&>();
        if (s == "sliding_attention") swa += 1;
        if (s == "linear_attention") linear += 1;
      }
    }
    // Entries of other kinds, even non-strings, count as full attention. Six entries with four
    // sliding and one linear leave one full layer; the list's length is used here, not
    // num_hidden_layers.
    full = static_cast<double>(types->size()) - swa - linear;
  } else {
    full = *layers;
    auto interval = number(cfg, "full_attention_interval");
    // 48 layers at an interval of 4 give 12 full layers; the other 36 add nothing, as swa is 0 on
    // this path.
    if (interval && *interval > 0) full = std::floor(*layers / *interval);
  }
  double p = 0;
  auto rank = number(cfg, "kv_lora_rank");
  // A positive rank sets the width by itself, so the head counts may be absent on this path.
  if (rank && *rank > 0) {
    p = *rank + number(cfg, "qk_rope_head_dim").value_or(0.0);
  } else {
    auto h = number(cfg, "num_attention_heads");
    if (!h) return std::nullopt;
    auto kv = number(cfg, "num_key_value_heads");
    // A missing or zero key-value head count means one per attention head.
    double k = kv && *kv > 0 ? *kv : *h;
    double d = 0;
    if (auto hd = number(cfg, "head_dim")) {
      d = *hd;
    } else {
      auto hidden = number(cfg, "hidden_size");
      if (!hidden) return std::nullopt;
      d = *hidden / *h;
    }
    p = 2 * k * d;
  }
  double gib = 2 * p * (swa * w + full * 4096) / kGiB;
  // No heads and no head_dim divide by zero: no size rather than a non-number.
  if (!std::isfinite(gib)) return std::nullopt;
  return gib;
}

std::optional<SafetensorsEstimate> estimate_safetensors_footprint(
    const std::filesystem::path& dir, bool four_bit, std::optional<double> active_ratio,
    ShardMemo* memo) {
  auto text = read_regular_file(dir / "config.json");
  if (!text) return std::nullopt;
  auto root = parse_json_strict(*text);
  if (!root) return std::nullopt;
  const SortedJson* cfg = footprint_cfg(*root);
  if (!cfg || !cfg->is_object()) return std::nullopt;
  const SortedJson* nl = member(*cfg, "num_hidden_layers");
  // Stricter than the cache estimate, which accepts any number: 32.0 is refused here, as
  // add_shards needs an integer.
  if (!nl || !nl->is_number_unsigned()) return std::nullopt;
  std::uint64_t num_layers = nl->get<std::uint64_t>();

  auto files = collect_safetensors_files(dir);
  if (files.empty()) return std::nullopt;
  // Gives add_shards the same order whatever order the files were collected in; its last_layer
  // depends on it.
  std::sort(files.begin(), files.end());
  ShardTotals t;
  if (!add_shards(files, num_layers, four_bit, t, memo)) return std::nullopt;
  SafetensorsEstimate out;
  // Kept unrounded for the division below: 10.04 GiB over 4 layers gives 2.51, while the rounded
  // 10.0 would give 2.5.
  double experts_gib = static_cast<double>(t.experts) / kGiB;
  out.fit.resident_gb = round_to(static_cast<double>(t.resident) / kGiB, 2);
  out.fit.experts_gb = round_to(experts_gib, 1);
  out.fit.expert_layer_gb =
      t.expert_layers.empty()
          ? 0.0
          : round_to(experts_gib / static_cast<double>(t.expert_layers.size()), 2);
  auto kv = estimate_kv_cache_4k(*root);
  // An unknown cache size is shown as 0.0 and doesn't fail the estimate, unlike an unreadable
  // shard.
  out.fit.kv_4k_gb = kv ? round_to(*kv, 2) : 0.0;
  out.param_count = make_param_count(t.params, t.expert_params, active_ratio);
  if (auto d = dominant(t.dtype_bytes)) out.label = dtype_quant_label(*d);
  return out;
}

}  // namespace qb::fit
