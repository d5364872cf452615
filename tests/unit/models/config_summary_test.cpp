/*
 * Writes small config.json files, some with an hf_quant_config.json beside them, and checks what
 * the reader makes of the folder. Most cases are rows of one table: each row's text goes into a
 * new temporary folder, read_model_config reads that folder, and the summary is compared field by
 * field with the one expected. Short builders supply the repeated JSON wrappers and the expected
 * summaries. The remaining tests cover config entries that are not regular files, upper-casing,
 * and the check for models that can be converted.
 */
#include "models/config_summary.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace qb::models {
namespace {

using qb::testing::TempDir;
using qb::testing::write_text;
namespace stdfs = std::filesystem;

// One case of the table. A config of nullopt means that no file is written, which differs from an
// empty or malformed one.
struct Row {
  const char* name;
  std::optional<std::string> config;
  ModelConfigSummary want;
  // Defaults to no side file, so just the mixed-precision rows that need one name it.
  std::optional<std::string> side = std::nullopt;  // hf_quant_config.json
};

// Builds an expected summary. The default moe is false, not unset: a config that was parsed but
// mentions no experts gives false, while one that is absent or cannot be parsed gives nullopt.
// Hence S() and S({}, std::nullopt) are different expectations.
ModelConfigSummary S(std::optional<std::string> quant = {}, std::optional<bool> moe = false,
                     bool four_bit = false) {
  ModelConfigSummary s;
  s.quant = std::move(quant);
  s.moe = moe;
  s.four_bit = four_bit;
  return s;
}

// Takes the summary by value and returns the edited copy, so a row can set one more field, such as
// ctx, inside the table's initializer.
ModelConfigSummary with(ModelConfigSummary s, auto fn) {
  fn(s);
  return s;
}

// The inner text is pasted in unchecked and must be a complete JSON value; the closing brace for
// the root is added here.
std::string qc(const std::string& inner) {
  return R"({"quantization_config":)" + inner + "}";
}

// Text for the side file, not for config.json. The argument is the complete value of
// quantized_layers, which lets a row pass "[]" to test a wrong type.
std::string mixed(const std::string& layers) {
  return R"({"quantization":{"quantized_layers":)" + layers + "}}";
}

// Compares each field on its own, so a failure names both the field and the row. The exact
// comparison of active_ratio holds because the expected ratios, 0.25 and 0.125, have exact binary
// forms.
void expect_summary(const ModelConfigSummary& got, const ModelConfigSummary& want,
                    const char* name) {
  EXPECT_EQ(got.ctx, want.ctx) << name;
  EXPECT_EQ(got.arch, want.arch) << name;
  EXPECT_EQ(got.model_type, want.model_type) << name;
  EXPECT_EQ(got.quant, want.quant) << name;
  EXPECT_EQ(got.active_ratio, want.active_ratio) << name;
  EXPECT_EQ(got.four_bit, want.four_bit) << name;
  EXPECT_EQ(got.moe, want.moe) << name;
}

TEST(ModelConfig, Table) {
  // Closed by the row's text plus one more brace.
  const std::string cg =
      R"({"quantization_config":{"quant_method":"compressed-tensors","config_groups":)";
  // For compressed tensors the group with the fewest bits decides: 4-bit float with group size 16
  // beats 8-bit float and gives NVFP4. Equal widths go to the first key in sorted order, so "a"
  // (INT8) wins though "b" is written first. For MIXED_PRECISION the side file decides: an experts
  // layer first, otherwise the most frequent text among the feed-forward layers, cut at "_". With
  // two FP8 and two W4A16_AWQ layers, the text first met later wins and becomes W4A16. Without a
  // usable layer, MIXED_PRECISION stays. Expert counts give a ratio when it makes sense: 2 of 8 is
  // 0.25, while 16 of 8 sets moe alone.
  const Row rows[] = {
      {"absent", std::nullopt, S({}, std::nullopt)},
      {"malformed", "{", S({}, std::nullopt)},
      {"BOM", "\xEF\xBB\xBF{}", S({}, std::nullopt)},
      {"NUL and junk", std::string("{\"a\":1}\0junk", 12), S({}, std::nullopt)},
      {"invalid UTF-8", "{\"model_type\":\"\xFF\"}", S({}, std::nullopt)},
      {"array root", "[1, 2]", S()},
      {"arch", R"({"architectures":["LlamaForCausalLM"]})",
       with(S(), [](auto& s) { s.arch = "LlamaForCausalLM"; })},
      {"arch empty", R"({"architectures":[]})", S()},
      {"arch not text", R"({"architectures":[1]})", S()},
      {"arch as text", R"({"architectures":"Llama"})", S()},
      {"model_type null, no fallback",
       R"({"model_type":null,"text_config":{"model_type":"llama"}})", S()},
      {"model_type from text_config", R"({"text_config":{"model_type":"llama"}})",
       with(S(), [](auto& s) { s.model_type = "llama"; })},
      {"text_config not an object", R"({"text_config":"x","max_position_embeddings":7})",
       with(S(), [](auto& s) { s.ctx = 7; })},
      {"ctx from text_config",
       R"({"text_config":{"max_position_embeddings":131072},"max_position_embeddings":4096})",
       with(S(), [](auto& s) { s.ctx = 131072; })},
      {"ctx fractional in text_config",
       R"({"text_config":{"max_position_embeddings":131072.0},"max_position_embeddings":4096})",
       S()},
      {"ctx zero", R"({"max_position_embeddings":0})", with(S(), [](auto& s) { s.ctx = 0; })},
      {"ctx max", R"({"max_position_embeddings":18446744073709551615})",
       with(S(), [](auto& s) { s.ctx = UINT64_MAX; })},
      {"ctx past max", R"({"max_position_embeddings":18446744073709551616})", S()},
      {"ctx negative", R"({"max_position_embeddings":-1})", S()},
      {"ctx text", R"({"max_position_embeddings":"4096"})", S()},
      {"ctx exponent", R"({"max_position_embeddings":8e0})", S()},
      {"quant_algo", qc(R"({"quant_algo":"fp8"})"), S("FP8")},
      {"quant_method", qc(R"({"quant_method":"awq"})"), S("AWQ")},
      {"non-text quant_algo does not fall back", qc(R"({"quant_algo":5,"quant_method":"gptq"})"),
       S()},
      {"compressed groups, narrowest wins",
       cg +
           R"({"group_1":{"weights":{"num_bits":4,"type":"float","group_size":16}},"group_0":{"weights":{"num_bits":8,"type":"float"}}}})" +
           "}",
       S("NVFP4", false, true)},
      {"equal widths: first key wins",
       cg +
           R"({"b":{"weights":{"num_bits":8,"type":"float"}},"a":{"weights":{"num_bits":8,"type":"int"}}}})" +
           "}",
       S("INT8")},
      {"16-bit group", cg + R"({"g":{"weights":{"num_bits":16,"type":"float"}}}})" + "}",
       S("COMPRESSED-TENSORS")},
      {"gs32", cg + R"({"g":{"weights":{"num_bits":4,"type":"float","group_size":32}}}})" + "}",
       S("MXFP4", false, true)},
      {"no group size", cg + R"({"g":{"weights":{"num_bits":4,"type":"float"}}}})" + "}",
       S("FP4", false, true)},
      {"int4", cg + R"({"g":{"weights":{"num_bits":4,"type":"int"}}}})" + "}",
       S("INT4", false, true)},
      {"FLOAT is float", cg + R"({"g":{"weights":{"num_bits":8,"type":"FLOAT"}}}})" + "}",
       S("FP8")},
      {"float8 is not float", cg + R"({"g":{"weights":{"num_bits":8,"type":"float8"}}}})" + "}",
       S("INT8")},
      {"groups empty", cg + "{}}}", S("COMPRESSED-TENSORS")},
      {"groups array", cg + "[]}}", S("COMPRESSED-TENSORS")},
      {"method in mixed case",
       qc(R"({"quant_method":"Compressed-Tensors","config_groups":{"g":{"weights":{"num_bits":8,"type":"float"}}}})"),
       S("FP8")},
      {"expert_dtype overrides",
       R"({"quantization_config":{"quant_algo":"fp8"},"expert_dtype":"mxfp4"})",
       S("MXFP4", false, true)},
      {"4-bit group with another method",
       qc(R"({"quant_method":"awq","config_groups":{"g":{"weights":{"num_bits":4}}}})"),
       S("AWQ", false, true)},
      {"mixed: experts layer", qc(R"({"quant_algo":"MIXED_PRECISION"})"), S("NVFP4", false, true),
       mixed(
           R"({"model.layers.0.mlp.experts":{"quant_algo":"NVFP4"},"model.layers.0.self_attn":{"quant_algo":"FP8"}})")},
      {"mixed: tie goes to the text met later", qc(R"({"quant_algo":"MIXED_PRECISION"})"),
       S("W4A16"),
       mixed(
           R"({"a.mlp":{"quant_algo":"FP8"},"b.mlp":{"quant_algo":"W4A16_AWQ"},"c.mlp":{"quant_algo":"W4A16_AWQ"},"d.mlp":{"quant_algo":"FP8"}})")},
      {"mixed: first experts layer without text falls to counting",
       qc(R"({"quant_algo":"mixed_precision"})"), S("FP8"),
       mixed(
           R"({"a.experts":{"quant_algo":1},"b.experts":{"quant_algo":"nvfp4"},"c.ffn":{"quant_algo":"fp8"},"d.feed_forward":{"quant_algo":"fp8"}})")},
      {"mixed: choice cut at _", qc(R"({"quant_algo":"MIXED_PRECISION"})"), S("NVFP4", false, true),
       mixed(R"({"x.experts":{"quant_algo":"nvfp4_awq"}})")},
      {"mixed: no side file", qc(R"({"quant_algo":"MIXED_PRECISION"})"), S("MIXED_PRECISION")},
      {"mixed: malformed side file", qc(R"({"quant_algo":"MIXED_PRECISION"})"),
       S("MIXED_PRECISION"), "{"},
      {"mixed: side root array", qc(R"({"quant_algo":"MIXED_PRECISION"})"), S("MIXED_PRECISION"),
       "[]"},
      {"mixed: no quantization", qc(R"({"quant_algo":"MIXED_PRECISION"})"), S("MIXED_PRECISION"),
       "{}"},
      {"mixed: layers as array", qc(R"({"quant_algo":"MIXED_PRECISION"})"), S("MIXED_PRECISION"),
       mixed("[]")},
      {"mixed: no matching layers", qc(R"({"quant_algo":"MIXED_PRECISION"})"), S("MIXED_PRECISION"),
       mixed(R"({"attn":{"quant_algo":"FP8"}})")},
      {"experts: zero passed over", R"({"text_config":{"num_experts":0},"num_local_experts":128})",
       S({}, true)},
      {"experts with ratio", R"({"num_local_experts":8,"num_experts_per_tok":2})",
       with(S({}, true), [](auto& s) { s.active_ratio = 0.25; })},
      {"active alone", R"({"num_experts_per_tok":2})", S({}, true)},
      {"more active than experts", R"({"n_routed_experts":8,"top_k_experts":16})", S({}, true)},
      {"text_config first",
       R"({"text_config":{"num_experts":64,"n_activated_experts":8},"num_experts":8,"num_experts_per_tok":1})",
       with(S({}, true), [](auto& s) { s.active_ratio = 0.125; })},
      {"type qwen4_exp", R"({"model_type":"qwen4_exp"})",
       with(S(), [](auto& s) { s.model_type = "qwen4_exp"; })},
      {"text_config null has no effect", R"({"text_config":null,"max_position_embeddings":9})",
       with(S(), [](auto& s) { s.ctx = 9; })},
      {"last duplicate wins", R"({"model_type":"a","model_type":"b"})",
       with(S(), [](auto& s) { s.model_type = "b"; })},
  };
  for (const auto& r : rows) {
    // A new folder for each row, so a side file written for one row cannot change the result of
    // the next.
    TempDir t;
    if (r.config) write_text(t / "config.json", *r.config);
    if (r.side) write_text(t / "hf_quant_config.json", *r.side);
    // The comparison uses EXPECT checks, so one failing row does not hide the rows after it.
    expect_summary(read_model_config(t.path()), r.want, r.name);
  }
}

// A directory, a dangling link and a FIFO all carry the right name but hold no readable text. An
// unset moe is the sign that no config was read, since a parsed one would give at least false.
TEST(ModelConfig, UnreadableConfigs) {
  TempDir t;
  stdfs::create_directory(t / "config.json");
  EXPECT_EQ(read_model_config(t.path()).moe, std::nullopt);
  TempDir d;
  stdfs::create_symlink(d / "gone.json", d / "config.json");
  EXPECT_EQ(read_model_config(d.path()).moe, std::nullopt);
  TempDir f;
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The reader therefore has to notice the file type or open without blocking.
  ASSERT_EQ(::mkfifo((f / "config.json").c_str(), 0600), 0);
  EXPECT_EQ(read_model_config(f.path()).moe, std::nullopt);  // no hang on a FIFO
}

TEST(ModelConfig, UpperCaseIgnoresProcessLocale) {
  // Upper-casing is the root locale's: "i" stays "I" whatever locale the process uses.
  TempDir t;
  write_text(t / "config.json", qc(R"({"quant_algo":"mixed_precision_int4"})"));
  // The result keeps its underscores: the cut at "_" applies to a layer's text chosen from the
  // side file, not to the config's own quant_algo.
  EXPECT_EQ(read_model_config(t.path()).quant, "MIXED_PRECISION_INT4");
}

// Refusal needs the exact text qwen4_exp, at the root or in text_config. The match is
// case-sensitive, so Qwen4_exp passes, and a missing or malformed config also counts as
// convertible.
TEST(ModelConfig, Convertible) {
  struct Row {
    std::optional<std::string> config;
    bool convertible;
  };
  const Row rows[] = {{std::nullopt, true},
                      {R"({"model_type":"qwen4_exp"})", false},
                      {R"({"model_type":"Qwen4_exp"})", true},
                      {R"({"text_config":{"model_type":"qwen4_exp"}})", false},
                      {"{", true}};
  for (const auto& r : rows) {
    TempDir t;
    if (r.config) write_text(t / "config.json", *r.config);
    // Rows have no name, so the config text labels a failure, with "(none)" for the row that
    // writes no file.
    EXPECT_EQ(is_convertible_model(t.path()), r.convertible) << r.config.value_or("(none)");
  }
}

}  // namespace
}  // namespace qb::models
