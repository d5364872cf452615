// Shared rules, the KV-cache size and the qbw index.
#include "fit/footprint.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fit/file_read.hpp"
#include "fixtures.hpp"

namespace qb::fit {
namespace {

using qb::testing::TempDir;
using qb::testing::write_text;

// Both the short and the long spelling of a dtype map to one label. Matching covers the whole
// text, so "F16x" gets no label although it begins with "F16". Integer types, F64 and the empty
// string have none either.
TEST(FitRules, DtypeLabels) {
  struct Row {
    const char* dtype;
    std::optional<std::string> label;
  };
  const Row rows[] = {{"BF16", "BF16"},       {"bfloat16", "BF16"},   {"F16", "FP16"},
                      {"float16", "FP16"},    {"F16x", std::nullopt}, {"F8_E4M3", "FP8"},
                      {"float8_e5m2", "FP8"}, {"F32", "FP32"},        {"float32", "FP32"},
                      {"F64", std::nullopt},  {"U8", std::nullopt},   {"", std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(dtype_quant_label(r.dtype), r.label) << r.dtype;
}

// A byte-wide element counts as two parameters only when the model is known to be 4-bit, because
// each byte then carries two values. The flag alone is not enough: BF16 stays at one per element
// even with it set.
TEST(FitRules, FourBitAndPacking) {
  EXPECT_TRUE(is_4bit_label("nvfp4"));
  EXPECT_TRUE(is_4bit_label("W4A16_INT4"));
  EXPECT_FALSE(is_4bit_label("FP8"));
  EXPECT_EQ(packed_params_per_element("U8", true), 2);
  EXPECT_EQ(packed_params_per_element("uint8", true), 2);
  EXPECT_EQ(packed_params_per_element("I8", true), 2);
  EXPECT_EQ(packed_params_per_element("int8", true), 2);
  EXPECT_EQ(packed_params_per_element("U8", false), 1);
  EXPECT_EQ(packed_params_per_element("BF16", true), 1);
}

// The count is the product of the dimensions, so an empty shape gives 1 and a zero dimension gives
// 0. Anything that is not an array of non-negative integers yields nullopt, and so does a product
// too large for 64 bits. 4294967296 x 4294967296 is 2^64, one past the limit, while lowering one
// factor by 1 gives 2^64 - 2^32, which still fits.
TEST(FitRules, ShapeElementCount) {
  auto count = [](const char* text) { return shape_element_count(SortedJson::parse(text)); };
  EXPECT_EQ(count("[]"), 1u);
  EXPECT_EQ(count("[2, 3, 4]"), 24u);
  EXPECT_EQ(count("[0, 7]"), 0u);
  EXPECT_EQ(count("[-1, 4]"), std::nullopt);
  EXPECT_EQ(count("[2.0]"), std::nullopt);
  EXPECT_EQ(count("[4294967296, 4294967296]"), std::nullopt);  // past 2^64 - 1
  EXPECT_EQ(count("[4294967296, 4294967295]"), 18446744069414584320u);
  EXPECT_EQ(count("\"[1]\""), std::nullopt);
}

// The index is the run of digits between "layers." and the next '.', where "layers" must start the
// name or follow a '.'. The two kinds of failure differ: text that is not a number lets the search
// move on to a later "layers.", but a number past 2^64 - 1 ends it, so the later "layers.1." in
// that row is not used.
TEST(FitRules, LayerIndex) {
  EXPECT_EQ(parse_layer_index("model.layers.12.mlp"), 12u);
  EXPECT_EQ(parse_layer_index("layers.0.x"), 0u);
  EXPECT_EQ(parse_layer_index("model.sublayers.3.x"), std::nullopt);  // not after a '.'
  EXPECT_EQ(parse_layer_index("a.layers.x.layers.7.y"), 7u);          // first fails, search goes on
  EXPECT_EQ(parse_layer_index("a.layers.7"), std::nullopt);           // no '.' after the digits
  EXPECT_EQ(parse_layer_index("a.layers.99999999999999999999.x.layers.1.y"), std::nullopt);
  EXPECT_EQ(parse_layer_index("a.layers.18446744073709551615.x"), UINT64_MAX);
}

// The layer count takes part in the choice: layer 61 is an ordinary layer when the model has 62 (0
// to 61) and a prediction layer when it has 61. A shared expert stays Resident even when its name
// also contains "experts", so the shared test has to win over the expert one. "transformer.h.0"
// carries no "layers." index, so a count of 0 does not turn it into Mtp.
TEST(FitRules, ScaleTensorsAndClasses) {
  EXPECT_TRUE(is_scale_tensor("x.weight_scale"));
  EXPECT_TRUE(is_scale_tensor("x.global_amax"));
  EXPECT_FALSE(is_scale_tensor("x.weight"));
  struct Row {
    const char* name;
    std::uint64_t layers;
    TensorClass cls;
  };
  const Row rows[] = {
      {"model.layers.61.self_attn.q_proj.weight", 61, TensorClass::Mtp},
      {"model.layers.61.self_attn.q_proj.weight", 62, TensorClass::Resident},
      {"model.layers.3.mlp.experts.shared_expert.weight", 62, TensorClass::Resident},
      {"model.layers.3.mlp.experts.7.down_proj.weight", 62, TensorClass::Experts},
      {"model.layers.3.mlp.shared_experts.down_proj.weight", 62, TensorClass::Resident},
      {"model.visual.blocks.0.attn.qkv.weight", 62, TensorClass::Vision},
      {"mm_projector.weight", 62, TensorClass::Vision},
      {"transformer.h.0.attn.weight", 0, TensorClass::Resident},
      {"mtp.0.x", 62, TensorClass::Mtp},
      {"model.layers.0.nextn.x", 62, TensorClass::Mtp},
      {"model.ngram_embedding.weight", 62, TensorClass::Ple},
      {"language_model.model.layers.70.x", 62, TensorClass::Mtp},
      {"lm_head.weight", 62, TensorClass::Resident},
      {"audio_tower.x", 62, TensorClass::Vision},
  };
  for (const auto& r : rows) EXPECT_EQ(classify_tensor(r.name, r.layers), r.cls) << r.name;
}

// 0.625 x 100 is exactly 62.5, which rounds away from zero to 63 and gives 0.63; the negative case
// mirrors it. 0.04 x 10 is 0.4, which rounds to 0.
TEST(FitRules, RoundingMultipliesFirst) {
  EXPECT_DOUBLE_EQ(round_to(0.625, 2), 0.63);
  EXPECT_DOUBLE_EQ(round_to(0.04, 1), 0.0);
  EXPECT_DOUBLE_EQ(round_to(-0.625, 2), -0.63);
}

TEST(FitFiles, RegularFilesOnly) {
  TempDir t;
  write_text(t / "a.json", "{}");
  EXPECT_EQ(read_regular_file(t / "a.json"), "{}");
  // The limit cuts the text short; a longer file is not an error.
  EXPECT_EQ(read_regular_file(t / "a.json", 1), "{");
  EXPECT_EQ(read_regular_file(t.path()), std::nullopt);
  EXPECT_EQ(read_regular_file(t / "missing"), std::nullopt);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(t / "fifo"), std::nullopt);  // returns at once, no writer needed
  // A character device with no end: reading it to the end would never finish.
  EXPECT_EQ(read_regular_file("/dev/zero"), std::nullopt);
}

// KV cache of a 4096-token context.
TEST(FitKv, Table) {
  struct Row {
    const char* config;
    // nullopt means the config does not give enough to estimate from, which is not the same as a
    // size of zero.
    std::optional<double> gib;
  };
  // 30 sliding layers followed by 10 full ones; the last entry closes the array instead of adding
  // a comma.
  std::string types = "[";
  for (int i = 0; i < 40; ++i) {
    types += i < 30 ? "\"sliding_attention\"" : "\"full_attention\"";
    types += i < 39 ? "," : "]";
  }
  // The first row keeps a pointer into this string, so it must stay alive and unchanged until the
  // loop ends.
  std::string swa =
      R"({"num_hidden_layers":40,"layer_types":)" + types +
      R"(,"sliding_window":8192,"num_attention_heads":32,"num_key_value_heads":8,"head_dim":128})";
  // This comes to 2^29 bytes, or 0.5 GiB: each layer of this shape takes 1/64 GiB.
  const double full32 = 2.0 * 2 * 8 * 128 * 32 * 4096 / 1073741824.0;  // 32 layers, 8x128
  // A sliding layer holds the smaller of its window and the context: 8192 is cut to 4096, so all
  // 40 layers count in full and 40/64 gives 0.625. An interval of 4 leaves 8 of 32 layers. With
  // kv_lora_rank the size per token is 512 + 64 = 576, or 512 when the rope part is absent, and
  // the head count is not needed. A missing or zero num_key_value_heads falls back to
  // num_attention_heads, and a missing head_dim to 1024 / 8 = 128. A text_config member decides
  // alone, even when null.
  const Row rows[] = {
      {swa.c_str(), 0.625},
      {R"({"num_hidden_layers":10,"kv_lora_rank":512,"qk_rope_head_dim":64,"num_attention_heads":128})",
       2.0 * 576 * 10 * 4096 / 1073741824.0},
      {R"({"num_hidden_layers":10,"kv_lora_rank":512})", 2.0 * 512 * 10 * 4096 / 1073741824.0},
      {R"({"num_hidden_layers":32,"num_attention_heads":32,"num_key_value_heads":8,"head_dim":128})",
       full32},
      {R"({"num_hidden_layers":32,"full_attention_interval":4,"num_attention_heads":32,"num_key_value_heads":8,"head_dim":128})",
       full32 / 4},
      {R"({"num_hidden_layers":4,"layer_types":["linear_attention","linear_attention","full_attention","sliding_attention"],"num_attention_heads":1,"head_dim":1})",
       2.0 * 2 * (4096) / 1073741824.0},  // sliding with no window adds nothing
      {R"({"num_hidden_layers":1,"num_attention_heads":8,"hidden_size":1024})",
       2.0 * 2 * 8 * 128 * 4096 / 1073741824.0},
      {R"({"num_hidden_layers":1,"num_attention_heads":8,"num_key_value_heads":0,"head_dim":128})",
       2.0 * 2 * 8 * 128 * 4096 / 1073741824.0},
      {R"({"num_hidden_layers":1,"num_attention_heads":0,"hidden_size":1024})", std::nullopt},
      {R"({"num_hidden_layers":1,"num_attention_heads":0,"num_key_value_heads":8,"hidden_size":1024})",
       std::nullopt},
      {R"({"num_hidden_layers":1,"num_attention_heads":8})", std::nullopt},
      {R"({"num_hidden_layers":1})", std::nullopt},
      {R"({"num_hidden_layers":61.0,"num_attention_heads":1,"head_dim":1})",
       2.0 * 2 * 61 * 4096 / 1073741824.0},
      {R"({"text_config":null,"num_hidden_layers":1,"num_attention_heads":1,"head_dim":1})",
       std::nullopt},
      {R"({"text_config":{"num_hidden_layers":2,"num_attention_heads":1,"head_dim":1},"num_hidden_layers":1})",
       2.0 * 2 * 2 * 4096 / 1073741824.0},
      {"[1,2]", std::nullopt},
  };
  for (const auto& r : rows) {
    auto got = estimate_kv_cache_4k(SortedJson::parse(r.config));
    // This has to be an ASSERT: the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), r.gib.has_value()) << r.config;
    if (got) {
      EXPECT_NEAR(*got, *r.gib, 1e-12) << r.config;
    }
  }
}

// quillberg_weight.json.
struct QbwRow {
  const char* name;
  std::string text;
  // Share of the expert parameters that counts as active; without one, the rows expect active to
  // equal total.
  std::optional<double> ratio;
  // False when no index can be read at all; a document that parses but holds nothing useful is
  // still present.
  bool present;
  // In billions and rounded, so ten elements give 0.0, which differs from nullopt, where no tensor
  // was counted.
  std::optional<ParamCount> params;
  std::optional<std::string> label;
  bool experts_bank;
};

// Tensors add up to the parameter count and quant_format, when it names a known format, sets the
// label in place of the dominant dtype. Packing depends on quant_format wherever it stands in the
// text, so it cannot be settled while the tensors go by. An entry without a dtype still counts and
// can dominate: 2000000000 such elements outweigh ten of BF16 and leave no label. With the ratio
// 0.25, 1 + 4 gives a total of 5.0 and 1 + 4 x 0.25 an active count of 2.0. Scale tensors are left
// out whatever their case.
TEST(FitQbw, Table) {
  const QbwRow rows[] = {
      {"malformed", "{", {}, false, {}, {}, false},
      {"bom", "\xEF\xBB\xBF{}", {}, false, {}, {}, false},
      {"array root", "[]", {}, true, {}, {}, false},
      {"empty", "{}", {}, true, {}, {}, false},
      {"NONE: dominant by elements",
       R"({"quant_format":"NONE","tensors":[{"name":"a","dtype":"BF16","shape":[1000000000]},{"name":"b","dtype":"F32","shape":[10]}]})",
       {},
       true,
       ParamCount{1.0, 1.0},
       "BF16",
       false},
      {"mxfp4_moe packs U8",
       R"({"quant_format":"mxfp4_moe","tensors":[{"name":"a","dtype":"U8","shape":[1000000000]}]})",
       {},
       true,
       ParamCount{2.0, 2.0},
       "MXFP4",
       false},
      {"quant_format after tensors still packs",
       R"({"tensors":[{"name":"a","dtype":"U8","shape":[1000000000]}],"quant_format":"mxfp4"})",
       {},
       true,
       ParamCount{2.0, 2.0},
       "MXFP4",
       false},
      {"nvfp4_experts",
       R"({"quant_format":"nvfp4_experts","tensors":[]})",
       {},
       true,
       {},
       "NVFP4",
       false},
      {"quant_format 7",
       R"({"quant_format":7,"tensors":[{"name":"a","dtype":"U8","shape":[5]}]})",
       {},
       true,
       ParamCount{0.0, 0.0},
       std::nullopt,
       false},
      {"all scales",
       R"({"tensors":[{"name":"a.weight_scale","dtype":"F32","shape":[10]},{"name":"B.WEIGHT_SCALE","dtype":"F32","shape":[10]}]})",
       {},
       true,
       {},
       {},
       false},
      {"empty shape counts one, negative skipped",
       R"({"tensors":[{"name":"a","dtype":"BF16","shape":[]},{"name":"b","dtype":"F32","shape":[-1,5]}]})",
       {},
       true,
       ParamCount{0.0, 0.0},
       "BF16",
       false},
      {"non-string name, missing dtype",
       R"({"tensors":[{"name":5,"shape":[2000000000]},{"name":"x","dtype":"BF16","shape":[10]}]})",
       {},
       true,
       ParamCount{2.0, 2.0},
       std::nullopt,
       false},
      {"experts bank with a ratio",
       R"({"tensors":[{"name":"r","dtype":"BF16","shape":[1000000000]},{"name":"e","dtype":"BF16","kind":"experts_bank","shape":[4000000000]}],"counts":{"experts_bank":3}})",
       0.25, true, ParamCount{5.0, 2.0}, "BF16", true},
      {"counts 0", R"({"counts":{"experts_bank":0}})", {}, true, {}, {}, false},
      {"counts as an array", R"({"counts":[{"experts_bank":3}]})", {}, true, {}, {}, false},
      {"last tensors array counts",
       R"({"tensors":[{"name":"a","dtype":"BF16","shape":[9000000000]}],"tensors":[{"name":"a","dtype":"F16","shape":[1000000000]}]})",
       {},
       true,
       ParamCount{1.0, 1.0},
       "FP16",
       false},
      {"BF16 vs F16 tie: greater text",
       R"({"tensors":[{"name":"a","dtype":"BF16","shape":[10]},{"name":"b","dtype":"F16","shape":[10]}]})",
       {},
       true,
       ParamCount{0.0, 0.0},
       "FP16",
       false},
      {"entry not an object",
       R"({"tensors":[5,"x",[1],{"name":"a","dtype":"BF16","shape":[10,100000000]}]})",
       {},
       true,
       ParamCount{1.0, 1.0},
       "BF16",
       false},
  };
  for (const auto& r : rows) {
    // A new directory for each row, so no index is left over from the row before.
    TempDir t;
    write_text(t / "quillberg_weight.json", r.text);
    auto got = read_qbw_index(t.path(), r.ratio);
    ASSERT_EQ(got.has_value(), r.present) << r.name;
    // An expected absence was already checked above, and there is nothing further to compare.
    if (!got) continue;
    ASSERT_EQ(got->param_count.has_value(), r.params.has_value()) << r.name;
    if (r.params) {
      EXPECT_DOUBLE_EQ(got->param_count->total_b, r.params->total_b) << r.name;
      EXPECT_DOUBLE_EQ(got->param_count->active_b, r.params->active_b) << r.name;
    }
    EXPECT_EQ(got->label, r.label) << r.name;
    EXPECT_EQ(got->experts_bank, r.experts_bank) << r.name;
  }
}

// A missing index is an ordinary result, not an exception, and a directory bearing the index's
// name is treated the same way.
TEST(FitQbw, MissingOrNotAFile) {
  TempDir t;
  EXPECT_FALSE(read_qbw_index(t.path(), {}).has_value());
  std::filesystem::create_directory(t / "quillberg_weight.json");
  EXPECT_FALSE(read_qbw_index(t.path(), {}).has_value());
}

}  // namespace
}  // namespace qb::fit
