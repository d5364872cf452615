// The safetensors footprint: header reading, classification, all-or-nothing, bytes read.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fit/footprint.hpp"
#include "fixtures.hpp"

namespace qb::fit {
namespace {

using qb::testing::le64;
using qb::testing::TempDir;
using qb::testing::write_bytes;
using qb::testing::write_safetensors;
using qb::testing::write_text;
namespace stdfs = std::filesystem;

// Layers 0 to 61 are ordinary ones here. There are no attention sizes, so the KV size is reported
// as 0.0 and the estimate still succeeds.
constexpr const char* kConfig = R"({"num_hidden_layers":62})";

// Makes one header member; the caller adds the braces and commas. The shape goes in as raw JSON,
// which lets a test pass an invalid one, and the name is not escaped. The byte range is
// independent of dtype and shape, so sizes and parameter counts can be set apart from each other.
std::string tensor(const std::string& name, const std::string& dtype, const std::string& shape,
                   std::uint64_t start, std::uint64_t end) {
  return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape +
         ",\"data_offsets\":[" + std::to_string(start) + "," + std::to_string(end) + "]}";
}

// Runs the estimate on a directory with a single shard. The file ends right after its header even
// when the offsets claim several GiB, so the result has to come from the header alone.
std::optional<SafetensorsEstimate> estimate_one(const std::string& header,
                                                const std::string& config = kConfig,
                                                bool four_bit = false,
                                                std::optional<double> ratio = {}) {
  TempDir t;
  write_text(t / "config.json", config);
  write_safetensors(t / "model.safetensors", header);
  return estimate_safetensors_footprint(t.path(), four_bit, ratio);
}

// The _gb fields are measured in this unit: a range from 0 to GiB counts as 1.0.
constexpr std::uint64_t GiB = 1ull << 30;

// One tensor or more for each class. The ranges all start at 0 and overlap, which does no harm
// because just the difference between end and start is used.
std::string classes_header() {
  std::string h = "{\"__metadata__\":{\"format\":\"pt\"},";
  h += tensor("model.layers.61.self_attn.q_proj.weight", "BF16", "[1000000000]", 0, GiB) + ",";
  h += tensor("model.layers.3.mlp.experts.shared_expert.weight", "BF16", "[1000000000]", 0, GiB) +
       ",";
  h += tensor("model.layers.3.mlp.experts.7.down_proj.weight", "BF16", "[2000000000]", 0, 2 * GiB) +
       ",";
  h += tensor("model.layers.4.mlp.experts.7.down_proj.weight", "BF16", "[2000000000]", 0, 2 * GiB) +
       ",";
  h += tensor("model.layers.3.mlp.experts.7.down_proj.weight_scale", "F32", "[1000000000]", 0,
              GiB / 2) +
       ",";
  h += tensor("model.visual.blocks.0.attn.qkv.weight", "BF16", "[5000000000]", 0, GiB) + ",";
  h += tensor("mm_projector.weight", "BF16", "[5000000000]", 0, GiB) + ",";
  h += tensor("transformer.h.0.attn.weight", "F16", "[1000000000]", 0, GiB) + ",";
  h += tensor("mtp.0.x", "BF16", "[5000000000]", 0, GiB) + ",";
  h += tensor("model.ngram_embedding.weight", "BF16", "[5000000000]", 0, GiB) + ",";
  h += tensor("model.norm.global_thing", "F32", "[1000000000]", 0, GiB / 2);
  h += "}";
  return h;
}

TEST(FitSafetensors, ClassesAndTotals) {
  auto est = estimate_one(classes_header(), R"({"num_hidden_layers":62})", false, 0.25);
  ASSERT_TRUE(est);
  EXPECT_DOUBLE_EQ(est->fit.resident_gb, 3.5);
  EXPECT_DOUBLE_EQ(est->fit.experts_gb, 4.5);
  EXPECT_DOUBLE_EQ(est->fit.expert_layer_gb, 2.25);
  EXPECT_DOUBLE_EQ(est->fit.kv_4k_gb, 0.0);
  EXPECT_DOUBLE_EQ(est->param_count.total_b, 7.0);
  EXPECT_DOUBLE_EQ(est->param_count.active_b, 4.0);
  EXPECT_EQ(est->label, "BF16");

  // With 61 layers, layer 61 becomes a prediction layer and counts nowhere.
  est = estimate_one(classes_header(), R"({"num_hidden_layers":61})", false, 0.25);
  ASSERT_TRUE(est);
  EXPECT_DOUBLE_EQ(est->fit.resident_gb, 2.5);
  EXPECT_DOUBLE_EQ(est->param_count.total_b, 6.0);
  EXPECT_DOUBLE_EQ(est->param_count.active_b, 3.0);
}

TEST(FitSafetensors, ParamsDtypesShapes) {
  std::string u8 = "{" + tensor("w", "U8", "[1000000000]", 0, 1) + "}";
  // The four_bit argument doubles U8 elements here, since a safetensors directory has no
  // quant_format to read it from.
  EXPECT_DOUBLE_EQ(estimate_one(u8, kConfig, true)->param_count.total_b, 2.0);
  EXPECT_DOUBLE_EQ(estimate_one(u8, kConfig, false)->param_count.total_b, 1.0);
  EXPECT_EQ(estimate_one(u8)->label, std::nullopt);

  // A missing dtype costs the label but not the estimate.
  auto no_dtype = estimate_one(R"({"w":{"shape":[3],"data_offsets":[0,10]}})");
  ASSERT_TRUE(no_dtype);
  EXPECT_EQ(no_dtype->label, std::nullopt);

  // Equal bytes: the greater dtype text wins, and "F16" sorts after "BF16".
  std::string tie =
      "{" + tensor("a", "BF16", "[1]", 0, 10) + "," + tensor("b", "F16", "[1]", 0, 10) + "}";
  EXPECT_EQ(estimate_one(tie)->label, "FP16");

  // Bytes decide the dtype here, not elements.
  std::string bytes =
      "{" + tensor("a", "BF16", "[1000]", 0, 10) + "," + tensor("b", "F32", "[1]", 0, 20) + "}";
  EXPECT_EQ(estimate_one(bytes)->label, "FP32");

  // The last two shapes have no element count, one for a negative dimension and one for overflow,
  // so they add 1 GiB each and no parameters. The first adds 2 bytes and one element, and both
  // vanish in the rounding.
  std::string shapes = "{" + tensor("a", "BF16", "[]", 0, 2) + "," +
                       tensor("b", "BF16", "[-1,4]", 0, GiB) + "," +
                       tensor("c", "BF16", "[4294967296,4294967296]", 0, GiB) + "}";
  auto s = estimate_one(shapes);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->fit.resident_gb, 2.0);  // bytes counted whatever the shape
  EXPECT_DOUBLE_EQ(s->param_count.total_b, 0.0);
  EXPECT_DOUBLE_EQ(s->param_count.active_b, 0.0);

  // A dense model with a KV size and unrounded expert maths.
  auto kv = estimate_one(
      "{" + tensor("lm_head.weight", "BF16", "[1]", 0, 2) + "}",
      R"({"num_hidden_layers":40,"num_attention_heads":32,"num_key_value_heads":8,"head_dim":128})");
  ASSERT_TRUE(kv);
  EXPECT_DOUBLE_EQ(kv->fit.kv_4k_gb, 0.63);  // 0.625, rounded half away from zero
  // No layer has experts, so the mean per layer must come out as 0 without a division by zero.
  EXPECT_DOUBLE_EQ(kv->fit.expert_layer_gb, 0.0);
}

// An invalid entry cannot be rejected as soon as it is met, because a later one of the same name
// may replace it. Validity is a matter for the values that remain at the end.
TEST(FitSafetensors, RepeatedNamesLastWins) {
  // The first entry of a name is invalid, the last one valid: the last counts.
  auto est = estimate_one(
      R"({"a":{"dtype":"BF16"},"a":{"dtype":"BF16","shape":[1],"data_offsets":[0,1073741824]}})");
  ASSERT_TRUE(est);
  EXPECT_DOUBLE_EQ(est->fit.resident_gb, 1.0);
  // Inside an entry, a repeated member's last value counts too.
  EXPECT_FALSE(estimate_one(R"({"a":{"data_offsets":[0,1],"data_offsets":[2,1]}})"));
}

TEST(FitSafetensors, HeaderBodies) {
  struct Row {
    const char* name;
    std::string header;
    // False for rows that bring their own filler up to 8 bytes, so the fixture's spaces do not get
    // mixed in.
    bool pad;
    bool ok;
  };
  // A header must be one UTF-8 JSON object with nothing but whitespace after it, so spaces pass as
  // filler and NUL bytes do not. Each entry needs data_offsets whose first two values are
  // non-negative integers in order; further values are ignored, whatever their type, and even -0
  // is refused. __metadata__ is not a tensor and may hold any of the JSON shapes tried here. The
  // NUL row gives its length explicitly, since a plain C string would stop after "{}".
  const Row rows[] = {
      {"empty object", "{}", true, true},
      {"space padding", "{}      ", false, true},
      {"array root", "[]", true, false},
      {"malformed", "{\"a\":", true, false},
      {"invalid UTF-8", "{\"a\xFF\":{\"data_offsets\":[0,1]}}", true, false},
      {"BOM", "\xEF\xBB\xBF{}", true, false},
      {"NUL padding", std::string("{}\0\0\0\0\0\0", 8), false, false},
      {"trailing text", "{} x", true, false},
      {"missing data_offsets", R"({"a":{"dtype":"F16","shape":[1]}})", true, false},
      {"end before start", R"({"a":{"data_offsets":[10,5]}})", true, false},
      {"one offset", R"({"a":{"data_offsets":[0]}})", true, false},
      {"extra offsets ignored", R"({"a":{"data_offsets":[0,10,99]}})", true, true},
      {"extra nested offset ignored", R"({"a":{"data_offsets":[0,10,[1,{"x":2}]]}})", true, true},
      {"float offset", R"({"a":{"data_offsets":[0.0,10]}})", true, false},
      {"negative offset", R"({"a":{"data_offsets":[-0,10]}})", true, false},
      {"entry not an object", R"({"a":5})", true, false},
      {"entry an array", R"({"a":[0,10]})", true, false},
      {"metadata as a string", R"({"__metadata__":"x","a":{"data_offsets":[0,10]}})", true, true},
      {"metadata as an array", R"({"__metadata__":[1,{"a":2}]})", true, true},
      {"unknown members skipped", R"({"a":{"x":{"y":[1,2]},"data_offsets":[0,10]}})", true, true},
  };
  for (const auto& r : rows) {
    TempDir t;
    write_text(t / "config.json", kConfig);
    write_safetensors(t / "m.safetensors", r.header, 0, r.pad);
    EXPECT_EQ(estimate_safetensors_footprint(t.path(), false, {}).has_value(), r.ok) << r.name;
  }
}

// The length field is checked against the file before the header is used. 536870912 is 512 x 1024
// x 1024, and here it fails because the file holds just two bytes after the field. The last row is
// the smallest valid case: 10 bytes in all, with no padding and no tensor data.
TEST(FitSafetensors, LengthField) {
  struct Row {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const Row rows[] = {
      {"zero", le64(0), false},
      {"over 512 MiB", le64(536870913), false},
      {"512 MiB in a short file", le64(536870912) + "{}", false},
      {"longer than the file", le64(100) + "{}", false},
      {"fewer than 8 bytes", std::string("\x02\0\0", 3), false},
      {"exact", le64(2) + "{}", true},
  };
  for (const auto& r : rows) {
    TempDir t;
    write_text(t / "config.json", kConfig);
    // Written raw, because write_safetensors would always work out a matching length.
    write_bytes(t / "m.safetensors", r.bytes);
    EXPECT_EQ(estimate_safetensors_footprint(t.path(), false, {}).has_value(), r.ok) << r.name;
  }
}

// The layer count must be a non-negative integer, as it decides which tensors are prediction
// layers. This is stricter than the KV estimate, which accepts 61.0. When text_config exists, the
// outer count is not a fallback, even if the inner object is empty.
TEST(FitSafetensors, ConfigRules) {
  struct Row {
    const char* config;
    bool ok;
  };
  const Row rows[] = {
      {R"({"num_hidden_layers":2})", true},
      {R"({"num_hidden_layers":61.0})", false},
      {R"({"num_hidden_layers":-1})", false},
      {R"({"text_config":null,"num_hidden_layers":2})", false},  // the member alone decides
      {R"({"text_config":{"num_hidden_layers":2}})", true},
      {R"({"text_config":{},"num_hidden_layers":2})", false},
      {"[1]", false},
      {"\xEF\xBB\xBF{\"num_hidden_layers\":2}", false},
  };
  for (const auto& r : rows) {
    TempDir t;
    write_text(t / "config.json", r.config);
    write_safetensors(t / "m.safetensors", "{}");
    EXPECT_EQ(estimate_safetensors_footprint(t.path(), false, {}).has_value(), r.ok) << r.config;
  }
  // Without a config.json a valid shard is not enough.
  TempDir none;
  write_safetensors(none / "m.safetensors", "{}");
  EXPECT_FALSE(estimate_safetensors_footprint(none.path(), false, {}));
}

// The suffix is matched without regard to case, but the name needs something before it, so
// ".safetensors" is left out, and "a.safetensors.part" ends differently. A link counts when it
// leads to a regular file. Directories and dangling links are passed over without failing the
// estimate.
TEST(FitSafetensors, FileSet) {
  // A separate tree, so the link's target is not itself found by the scan.
  TempDir outside;
  write_safetensors(outside / "real.safetensors", "{}");
  TempDir t;
  write_text(t / "config.json", kConfig);
  write_safetensors(t / "a.safetensors", "{}");
  write_safetensors(t / "b.SafeTensors", "{}");
  write_safetensors(t / "X.SAFETENSORS", "{}");
  write_safetensors(t / ".safetensors", "{}");
  write_safetensors(t / "a.safetensors.part", "{}");
  stdfs::create_directory(t / "x.safetensors");
  stdfs::create_symlink(outside / "real.safetensors", t / "link.safetensors");
  stdfs::create_symlink(outside / "gone.safetensors", t / "dangling.safetensors");
  auto files = collect_safetensors_files(t.path());
  // Directory order is unspecified. Sorting compares bytes, which puts the capital X before the
  // lower-case names.
  std::sort(files.begin(), files.end());
  std::vector<stdfs::path> want = {t / "X.SAFETENSORS", t / "a.safetensors", t / "b.SafeTensors",
                                   t / "link.safetensors"};
  EXPECT_EQ(files, want);
  EXPECT_TRUE(estimate_safetensors_footprint(t.path(), false, {}));

  // One bad shard spoils the whole checkpoint.
  write_bytes(t / "c.safetensors", le64(0));
  EXPECT_FALSE(estimate_safetensors_footprint(t.path(), false, {}));

  // No shard at all gives no estimate, unlike a shard with an empty header, which gives one.
  TempDir empty;
  write_text(empty / "config.json", kConfig);
  stdfs::create_directory(empty / "only.safetensors");
  EXPECT_FALSE(estimate_safetensors_footprint(empty.path(), false, {}));
}

// Each shard holds one expert tensor of 1/4 GiB in a layer of its own and one resident tensor of
// 1/8 GiB. Over 40 shards that makes 10.0 and 5.0, and 10.0 over 40 layers is 0.25 for each. The
// totals must not depend on the order in which shards finish.
TEST(FitSafetensors, ManyShardsReadInParallelGiveTheSameTotals) {
  TempDir t;
  write_text(t / "config.json", kConfig);
  for (int i = 0; i < 40; ++i) {
    std::string h = "{" +
                    tensor("model.layers." + std::to_string(i) + ".mlp.experts.0.w", "U8",
                           "[100000000]", 0, GiB / 4) +
                    "," +
                    tensor("lm_head.w" + std::to_string(i), "BF16", "[25000000]", 0, GiB / 8) + "}";
    // Adding 100 keeps the numbers at three digits, from s100 to s139.
    write_safetensors(t / ("s" + std::to_string(100 + i) + ".safetensors"), h);
  }
  auto est = estimate_safetensors_footprint(t.path(), true, 0.5);
  ASSERT_TRUE(est);
  EXPECT_DOUBLE_EQ(est->fit.resident_gb, 5.0);
  EXPECT_DOUBLE_EQ(est->fit.experts_gb, 10.0);
  EXPECT_DOUBLE_EQ(est->fit.expert_layer_gb, 0.25);
  EXPECT_DOUBLE_EQ(est->param_count.total_b, 9.0);   // 40 x (2 x 0.1 + 0.025)
  EXPECT_DOUBLE_EQ(est->param_count.active_b, 5.0);  // less half of the 8.0 of experts
  EXPECT_EQ(est->label, std::nullopt);               // U8 holds the most bytes and has no label

  // Replaces the shard made for i = 20, so the number of files stays at 40.
  write_bytes(t / "s120.safetensors", le64(0));  // one bad shard among many
  EXPECT_FALSE(estimate_safetensors_footprint(t.path(), true, 0.5));
}

// Bytes this process has taken in through read calls so far, from the kernel's own counter. It
// includes reads by other threads and those served from the page cache, so neither worker threads
// nor a warm cache hide anything. Returns 0 when the file or the key is missing.
std::uint64_t rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t v = 0;
  while (io >> key >> v) {
    if (key == "rchar:") return v;
  }
  return 0;
}

// Shows that the cost of an estimate follows the size of the headers, not of the shards. Each file
// is stretched to 5 GiB by a hole, so reading even a small part of the tensor data would far
// exceed the bound.
TEST(FitSafetensors, ReadsHeadersOnlyFromHugeSparseShards) {
  TempDir t;
  write_text(t / "config.json", kConfig);
  std::uint64_t header_bytes = 0;
  for (int shard = 0; shard < 4; ++shard) {
    std::string h = "{";
    for (int i = 0; i < 200; ++i) {
      if (i) h += ",";
      h += tensor(
          "model.layers." + std::to_string(i) + ".mlp.experts." + std::to_string(shard) + ".w",
          "BF16", "[1024,1024]", 0, 5 * GiB);
    }
    h += "}";
    // The returned value is the length field plus the padded header, exactly what has to be read
    // from each shard.
    header_bytes +=
        write_safetensors(t / ("model-0000" + std::to_string(shard) + ".safetensors"), h, 5 * GiB);
  }
  // Sampled after the fixtures are written and again right after the call, so the difference
  // covers the estimate and the second sample's own read of /proc.
  std::uint64_t before = rchar();
  auto est = estimate_safetensors_footprint(t.path(), false, {});
  std::uint64_t read = rchar() - before;
  ASSERT_TRUE(est);
  EXPECT_DOUBLE_EQ(est->fit.experts_gb, 4000.0);
  // The headers plus config.json, a few KiB of slack for /proc reads: never tensor data.
  EXPECT_GE(read, header_bytes);
  // The lower bound also catches a counter that could not be read, since the difference would then
  // be 0.
  EXPECT_LE(read, header_bytes + 8192) << "read " << read << " for " << header_bytes;
}

}  // namespace
}  // namespace qb::fit
