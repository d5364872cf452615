/*
 * Condenses a model directory's config.json into a ModelConfigSummary: architecture, type, context
 * length, quantization label, expert counts and whether the weights are 4-bit. The label is
 * refined in a fixed order: quantization_config, then the compressed-tensors groups, then
 * expert_dtype, and last a side file for mixed precision. Values of an unexpected JSON type are
 * mostly treated as absent, so a damaged config gives a thinner summary and not an error. Some
 * settings are looked up both at the root and in a nested text_config, and which place comes first
 * differs by setting.
 */
#include "models/config_summary.hpp"

#include <algorithm>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fit/file_read.hpp"
#include "fit/footprint.hpp"

namespace qb::models {
namespace {

using J = SortedJson;

// Accepts a null or non-object parent, so lookups can be nested without tests in between. The
// result points into the parsed document and is valid only while that document lives.
const J* member(const J* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const J* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<J> read_json_file(const std::filesystem::path& path) {
  auto text = fit::read_regular_file(path);
  if (!text) return std::nullopt;
  auto parsed = parse_json_strict(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The candidate of one compressed-tensors group, with its bit width.
struct Candidate {
  std::string label;
  std::uint64_t bits;
};

std::optional<Candidate> group_candidate(const J& group) {
  const J* weights = member(&group, "weights");
  if (!weights || !weights->is_object()) return std::nullopt;
  const J* bits = member(weights, "num_bits");
  // Only an unsigned integer counts: a width written as "4" or 4.0 gives no candidate.
  if (!bits || !bits->is_number_unsigned()) return std::nullopt;
  auto b = bits->get<std::uint64_t>();
  auto type = text_of(member(weights, "type"));
  // A group without a type counts as integer, so 8 bits alone gives INT8.
  bool is_float = type && type->size() == 5 && text::iequals_ascii(*type, "float");
  const J* gs = member(weights, "group_size");
  std::optional<std::uint64_t> group_size;
  if (gs && gs->is_number_unsigned()) group_size = gs->get<std::uint64_t>();
  if (b == 8) return Candidate{is_float ? "FP8" : "INT8", b};
  if (b == 4) {
    if (!is_float) return Candidate{"INT4", b};
    // An absent group_size equals neither number, so such a float group ends up as plain FP4.
    if (group_size == 16u) return Candidate{"NVFP4", b};
    if (group_size == 32u) return Candidate{"MXFP4", b};
    return Candidate{"FP4", b};
  }
  return std::nullopt;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The label a per-layer side file names, or none (the label stays MIXED_PRECISION).
std::optional<std::string> mixed_precision_label(const std::filesystem::path& dir) {
  auto side = read_json_file(dir / "hf_quant_config.json");
  if (!side || !side->is_object()) return std::nullopt;
  const J* layers = member(member(&*side, "quantization"), "quantized_layers");
  if (!layers || !layers->is_object()) return std::nullopt;
  std::optional<std::string> choice;
  for (auto it = layers->begin(); it != layers->end(); ++it) {
    if (contains(it.key(), "experts")) {
      // If this layer names no quant_algo, choice stays empty and the vote below decides.
      choice = text_of(member(&it.value(), "quant_algo"));
      break;  // only the first "experts" layer is tried directly
    }
  }
  if (!choice) {
    std::vector<std::pair<std::string, std::size_t>> counts;  // in first-met order
    for (auto it = layers->begin(); it != layers->end(); ++it) {
      const std::string& name = it.key();
      // Only feed-forward and expert layers vote; attention layers and the like do not affect the
      // label.
      if (!contains(name, "mlp") && !contains(name, "ffn") && !contains(name, "feed_forward") &&
          !contains(name, "experts")) {
        continue;
      }
      auto algo = text_of(member(&it.value(), "quant_algo"));
      if (!algo) continue;
      auto found = std::find_if(counts.begin(), counts.end(),
                                [&](const auto& c) { return c.first == *algo; });
      if (found == counts.end()) {
        counts.emplace_back(*algo, 1);
      } else {
        ++found->second;
      }
    }
    std::size_t best = 0;
    for (const auto& [algo, n] : counts) {
      // With counts A 2, B 3, C 3 in first-met order, A is taken, then B, then C, which stays.
      if (n >= best) {  // ties: the text first met last
        best = n;
        choice = algo;
      }
    }
  }
  if (!choice) return std::nullopt;
  // Keeps the part before the first underscore: "nvfp4_awq" becomes "NVFP4". Without an
  // underscore, find gives npos and the whole text is kept.
  return text::to_upper(choice->substr(0, choice->find('_')));
}

std::optional<std::uint64_t> positive_count(const J* obj, const std::vector<const char*>& keys) {
  for (const char* k : keys) {
    const J* v = member(obj, k);
    // A zero or wrongly typed value does not end the search; the next key is tried.
    if (v && v->is_number_unsigned() && v->get<std::uint64_t>() > 0) {
      return v->get<std::uint64_t>();
    }
  }
  return std::nullopt;
}

}  // namespace

ModelConfigSummary read_model_config(const std::filesystem::path& dir) {
  ModelConfigSummary out;
  auto parsed = read_json_file(dir / "config.json");
  if (!parsed) return out;
  // moe is set to false here because the file did parse; when it cannot be read or parsed, the
  // whole summary keeps its defaults.
  if (!parsed->is_object()) {
    out.moe = false;
    return out;
  }
  const J* root = &*parsed;
  // Here text_config counts only when it is an object.
  const J* tc = member(root, "text_config");
  if (tc && !tc->is_object()) tc = nullptr;

  if (const J* archs = member(root, "architectures");
      archs && archs->is_array() && !archs->empty()) {
    out.arch = text_of(&(*archs)[0]);
  }

  // Presence at the root decides, not type: a root model_type that is not a string gives none,
  // without a look into text_config.
  if (const J* mt = member(root, "model_type")) {
    out.model_type = text_of(mt);
  } else {
    out.model_type = text_of(member(tc, "model_type"));
  }

  // Here text_config comes first, the reverse of model_type. An unusable value found there is not
  // replaced by the root's.
  const J* mpe = member(tc, "max_position_embeddings");
  if (!mpe) mpe = member(root, "max_position_embeddings");
  if (mpe && mpe->is_number_unsigned()) out.ctx = mpe->get<std::uint64_t>();

  std::optional<std::string> label;
  const J* qc = member(root, "quantization_config");
  if (qc && qc->is_object()) {
    const J* base = member(qc, "quant_algo");
    // quant_method is consulted only when quant_algo is absent; a quant_algo of another type
    // leaves the label empty.
    if (!base) base = member(qc, "quant_method");
    if (auto t = text_of(base)) label = text::to_upper(*t);
  }
  if (label == "COMPRESSED-TENSORS") {
    const J* groups = member(qc, "config_groups");
    if (groups && groups->is_object()) {
      std::optional<Candidate> chosen;
      for (const auto& g : *groups) {
        auto c = group_candidate(g);
        // The lowest bit width wins and the first group wins a tie: an 8-bit INT8 group followed
        // by a 4-bit NVFP4 group gives NVFP4. With no candidate the label stays
        // COMPRESSED-TENSORS.
        if (c && (!chosen || c->bits < chosen->bits)) chosen = std::move(c);
      }
      if (chosen) label = chosen->label;
    }
  }
  auto expert_dtype = text_of(member(root, "expert_dtype"));
  // Replaces whatever was found above. It has to come before the mixed-precision test, since
  // expert_dtype itself may carry that value.
  if (expert_dtype) label = text::to_upper(*expert_dtype);
  if (label == "MIXED_PRECISION") {
    if (auto mp = mixed_precision_label(dir)) label = std::move(mp);
  }
  out.quant = label;

  static const std::vector<const char*> kExperts = {"num_experts", "num_local_experts",
                                                    "n_routed_experts"};
  static const std::vector<const char*> kActive = {"num_experts_per_tok", "top_k_experts",
                                                   "experts_per_token", "num_experts_per_token",
                                                   "n_activated_experts"};
  // Total and active counts are searched separately, so one may come from text_config and the
  // other from the root.
  auto e = positive_count(tc, kExperts);
  if (!e) e = positive_count(root, kExperts);
  auto a = positive_count(tc, kActive);
  if (!a) a = positive_count(root, kActive);
  out.moe = e.has_value() || a.has_value();
  // 8 active of 256 experts gives 0.03125. Requiring active to be no larger than total keeps the
  // ratio above 0 and at most 1.
  if (e && a && *a <= *e) out.active_ratio = static_cast<double>(*a) / static_cast<double>(*e);

  bool four = label && fit::is_4bit_label(*label);
  // The text is tested again because the side file may have replaced the label taken from it.
  if (!four && expert_dtype) four = fit::is_4bit_label(*expert_dtype);
  if (!four && qc && qc->is_object()) {
    const J* groups = member(qc, "config_groups");
    if (groups && groups->is_object()) {
      for (const auto& g : *groups) {
        const J* bits = member(member(&g, "weights"), "num_bits");
        // One 4-bit group is enough, even if the label came from elsewhere, such as an
        // expert_dtype of "fp8".
        if (bits && bits->is_number_unsigned() && bits->get<std::uint64_t>() == 4) {
          four = true;
          break;
        }
      }
    }
  }
  out.four_bit = four;
  return out;
}

bool is_convertible_model(const std::filesystem::path& dir) {
  // Reads and parses the config again on each call; nothing is cached here.
  return is_convertible(read_model_config(dir));
}

}  // namespace qb::models
