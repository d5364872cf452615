/*
 * Builds small model libraries on disk and checks the list that scan_models_dir makes of them. One
 * test covers each kind of model and the entries that must be left out, another covers links,
 * order and odd names, and the rest call the helpers for labels, sizes and file search directly.
 * Records are looked up by the end of their path, and a few are compared as complete JSON to fix
 * key order, rounding and nulls. Large files are given only a logical size.
 */
#include "models/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures.hpp"

namespace qb::models {
namespace {

using qb::testing::make_sparse;
using qb::testing::symlink_to;
using qb::testing::TempDir;
using qb::testing::write_safetensors;
using qb::testing::write_text;
namespace stdfs = std::filesystem;

constexpr std::uint64_t GiB = 1ull << 30;

const char* kLlamaConfig =
    R"({"architectures":["LlamaForCausalLM"],"model_type":"llama","max_position_embeddings":4096,)"
    R"("num_hidden_layers":2,"num_attention_heads":32,"num_key_value_heads":8,"head_dim":128})";
// The shape and the offsets disagree on purpose of the checks: 1000000000 elements give a count of
// 1.0 billion, while the 1073741824 bytes between the offsets give 1.0 GiB resident. A mix-up of
// the two sources would show.
const char* kHeader =
    R"({"lm_head.weight":{"dtype":"BF16","shape":[1000000000],"data_offsets":[0,1073741824]}})";

// Sums logical file sizes independently of the scanner. The iterator does not descend into linked
// directories, so a loop cannot trap it.
std::uint64_t tree_bytes(const stdfs::path& dir) {
  std::uint64_t sum = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) sum += e.file_size();
  }
  return sum;
}

// Matches the path, as names can repeat, and returns the first hit or null. The pointer refers
// into the list and is valid only while that list is alive and unchanged.
const ScannedModel* find(const std::vector<ScannedModel>& list, const std::string& path_end) {
  for (const auto& m : list) {
    if (m.path.ends_with(path_end)) return &m;
  }
  return nullptr;
}

TEST(GgufLabels, Table) {
  // After '-' or '.' the whole label is kept, as in Q4_K_M. Behind an underscore only its first
  // part is found: "7b_Q5_K_S" gives Q5. Labels come back in capitals, and a Q without a digit
  // after it, as in Qwen3, is none.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"Model-Q4_K_M", "Q4_K_M"},
      {"qwen3-8b.q8_0", "Q8_0"},
      {"foo-IQ2_XS", "IQ2_XS"},
      {"llama-7b_Q5_K_S", "Q5"},
      {"Qwen3-30B", std::nullopt},
      {"Mistral-7B.Q4_K_M", "Q4_K_M"},
      {"x--q3", "Q3"},
      {"Q", std::nullopt},
      {"plain", std::nullopt},
      {"a.IQ", std::nullopt},
  };
  for (const auto& [stem, want] : rows) EXPECT_EQ(gguf_quant_label(stem), want) << stem;
  EXPECT_TRUE(is_gguf_quant_label("q4"));
  EXPECT_TRUE(is_gguf_quant_label("iq1_s"));
  EXPECT_FALSE(is_gguf_quant_label("Q"));
  EXPECT_FALSE(is_gguf_quant_label("IQ"));
  EXPECT_FALSE(is_gguf_quant_label("QX4"));
}

TEST(Scan, MissingDirectoryIsEmpty) {
  TempDir t;
  EXPECT_TRUE(scan_models_dir(t / "nope").empty());
  EXPECT_EQ(to_json(scan_models_dir(t / "nope")).dump(), "[]");
}

TEST(Scan, RecordsPerKind) {
  TempDir t;
  const auto& m = t.path();
  write_text(m / "Mistral-7B.Q4_K_M.GGUF", std::string(1234, 'g'));
  // From here to the hidden folders, nothing may appear in the list. The dot folders hold
  // otherwise complete models, so it is their names alone that keep them out.
  write_text(m / "notes.txt", "x");
  write_text(m / "model.gguf.part", "x");
  stdfs::create_directory(m / "empty");
  write_text(m / "neither" / "readme.txt", "x");
  write_text(m / ".cache" / "hidden.gguf", "x");
  write_text(m / ".convert-x" / "config.json", kLlamaConfig);
  write_safetensors(m / ".convert-x" / "a.safetensors", kHeader);

  write_text(m / "st-model" / "config.json", kLlamaConfig);
  // The file's 3 GiB count towards sizeBytes only; the memory estimate still comes from the
  // header's offsets.
  write_safetensors(m / "st-model" / "model.safetensors", kHeader, 3 * GiB);
  write_text(m / "st-model" / "README.md", "---\nlicense: apache-2.0\n---\n");

  write_text(m / "st-exp" / "config.json", R"({"model_type":"qwen4_exp","num_hidden_layers":1})");
  write_safetensors(m / "st-exp" / "model.safetensors", kHeader);

  // The index and config.json name different quantizations, to show which one each field uses. The
  // folder also has a config and a shard, yet the index makes it a qbw model.
  write_text(
      m / "qbw" / "quillberg_weight.json",
      R"({"quant_format":"nvfp4","tensors":[{"name":"a","dtype":"U8","shape":[1000000000]}]})");
  write_text(
      m / "qbw" / "config.json",
      R"({"architectures":["X"],"quantization_config":{"quant_algo":"fp8"},"max_position_embeddings":8})");
  write_safetensors(m / "qbw" / "a.safetensors", kHeader);

  write_text(m / "qbw-bare" / "quillberg_weight.json",
             R"({"quant_format":"nvfp4_experts","counts":{"experts_bank":3},"tensors":[]})");

  make_sparse(m / "gguf-dir" / "small.Q4_K_M.gguf", 4 * GiB);
  make_sparse(m / "gguf-dir" / "big.Q8_0.gguf", 7 * GiB);
  write_text(m / "gguf-dir" / "README.md", "---\nlicense: llama3.1\n---\n");

  // Gives no record: the .safetensors ending is matched by case, unlike .gguf, where the capitals
  // above are accepted.
  write_text(m / "upper-only" / "config.json", kLlamaConfig);
  write_safetensors(m / "upper-only" / "X.SAFETENSORS", kHeader);
  write_text(m / "dir-shard" / "config.json", kLlamaConfig);
  stdfs::create_directories(m / "dir-shard" / "a.safetensors");
  write_text(m / "shard-no-config" / "a.safetensors", "x");
  write_text(m / "shard-no-config" / "b.gguf", "x");

  auto list = scan_models_dir(m);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  // The order is by bytes, so the capital M comes before the lower-case names.
  EXPECT_EQ(names, (std::vector<std::string>{"Mistral-7B.Q4_K_M", "dir-shard", "gguf-dir", "qbw",
                                             "qbw-bare", "shard-no-config", "st-exp", "st-model"}));

  auto json_of = [&](const std::string& end) { return to_json(*find(list, end)).dump(); };
  EXPECT_EQ(json_of("Mistral-7B.Q4_K_M.GGUF"),
            R"({"id":"Mistral-7B.Q4_K_M","name":"Mistral-7B.Q4_K_M","path":")" +
                (m / "Mistral-7B.Q4_K_M.GGUF").string() +
                R"(","format":"gguf","arch":null,"quant":"Q4_K_M","ctx":null,"sizeBytes":1234,)"
                R"("imported":false,"fit":null,"moe":null,"license":null,"paramCount":null,)"
                R"("convertible":false})");
  // The 0.03 for the KV cache agrees with 2 layers x 8 heads x 128 x 4096 positions, doubled for
  // keys and values, at 2 bytes each: 32 MiB, or 0.031 GiB before rounding.
  EXPECT_EQ(json_of("/st-model"),
            R"({"id":"st-model","name":"st-model","path":")" + (m / "st-model").string() +
                R"(","format":"safetensors","arch":"LlamaForCausalLM","quant":"BF16","ctx":4096,)"
                R"("sizeBytes":)" +
                std::to_string(tree_bytes(m / "st-model")) +
                R"(,"imported":false,"fit":{"resident_gb":1.0,"experts_gb":0.0,)"
                R"("expert_layer_gb":0.0,"kv_4k_gb":0.03},"moe":false,"license":"Apache 2.0",)"
                R"("paramCount":{"total_b":1.0,"active_b":1.0},"convertible":true})");
  EXPECT_GT(find(list, "/st-model")->size_bytes, 3 * GiB);  // logical sizes, sparse or not

  const auto* exp = find(list, "/st-exp");
  EXPECT_FALSE(exp->convertible);

  const auto* qbw = find(list, "/qbw");
  EXPECT_EQ(qbw->format, "qbw");
  EXPECT_EQ(qbw->quant, "FP8");  // config.json first
  EXPECT_EQ(qbw->arch, "X");
  EXPECT_EQ(qbw->ctx, 8u);
  EXPECT_EQ(qbw->moe, false);
  EXPECT_FALSE(qbw->fit.has_value());
  ASSERT_TRUE(qbw->param_count.has_value());
  // The index lists 1000000000 U8 elements, and at 4 bits each byte holds two parameters, hence
  // 2.0. The FP8 label shown above would have given 1.0.
  EXPECT_DOUBLE_EQ(qbw->param_count->total_b, 2.0);  // 4-bit packing from the index's label
  EXPECT_FALSE(qbw->convertible);

  const auto* bare = find(list, "/qbw-bare");
  EXPECT_EQ(bare->quant, "NVFP4");
  EXPECT_EQ(bare->moe, true);  // from the index's experts bank
  EXPECT_FALSE(bare->param_count.has_value());
  EXPECT_EQ(bare->arch, std::nullopt);

  const auto* gd = find(list, "big.Q8_0.gguf");
  ASSERT_NE(gd, nullptr);
  // The id is the folder's name, while the path leads to the chosen file inside it.
  EXPECT_EQ(gd->id, "gguf-dir");
  EXPECT_EQ(gd->quant, "Q8_0");
  EXPECT_EQ(gd->size_bytes, 7 * GiB);
  EXPECT_EQ(gd->license, "Llama 3.1 Community");
  EXPECT_EQ(gd->moe, std::nullopt);
  EXPECT_EQ(gd->format, "gguf");

  // A directory named *.safetensors makes it a safetensors model, with no estimate.
  const auto* ds = find(list, "/dir-shard");
  EXPECT_EQ(ds->format, "safetensors");
  EXPECT_FALSE(ds->fit.has_value());
  EXPECT_FALSE(ds->param_count.has_value());
  EXPECT_EQ(ds->quant, std::nullopt);

  // Without config.json the shard does not count, the gguf file does.
  EXPECT_EQ(find(list, "b.gguf")->id, "shard-no-config");
}

TEST(Scan, LinksLoopsOrderAndNames) {
  TempDir outside;
  write_text(outside / "src" / "config.json", kLlamaConfig);
  write_safetensors(outside / "src" / "m.safetensors", kHeader);
  write_text(outside / "src" / "sub" / "extra.bin", std::string(100, 'e'));
  symlink_to(outside / "src", outside / "src" / "sub" / "loop");  // back into its own tree

  TempDir t;
  const auto& m = t.path();
  symlink_to(outside / "src", m / "linked");
  // A link without a target gives no record and must not end the scan.
  symlink_to(outside / "gone", m / "dangling");
  write_text(m / "Zeta.gguf", "z");
  write_text(m / "alpha.gguf", "a");
  // A file and a folder may share the name x; both must be listed.
  write_text(m / "x.gguf", "x");
  write_text(m / "x" / "inner.gguf", "xx");
  // The byte 0xFF is not valid UTF-8. In the record's name, id and path it becomes U+FFFD (EF BF
  // BD), so that path no longer spells the name on disk.
  write_text(m / "bad\xFFname.gguf", "b");

  auto list = scan_models_dir(m);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Zeta", "alpha", "bad\xEF\xBF\xBDname", "linked", "x", "x"}));
  const auto* linked = find(list, "/linked");
  ASSERT_NE(linked, nullptr);
  EXPECT_TRUE(linked->imported);
  EXPECT_EQ(linked->format, "safetensors");
  // Counts what the target holds; the loop link is met once and ends the descent.
  EXPECT_EQ(linked->size_bytes, tree_bytes(outside / "src"));
  EXPECT_FALSE(find(list, "Zeta.gguf")->imported);
  EXPECT_EQ(find(list, "bad\xEF\xBF\xBDname.gguf")->id, "bad\xEF\xBF\xBDname");
}

TEST(Scan, Helpers) {
  TempDir t;
  EXPECT_FALSE(has_safetensors_file(t / "missing"));
  // Must run while the directory is still empty, since the next line adds an entry that makes it a
  // checkpoint.
  EXPECT_FALSE(looks_like_checkpoint(t.path()));
  stdfs::create_directory(t / "x.safetensors");
  EXPECT_TRUE(has_safetensors_file(t.path()));  // any entry type
  EXPECT_TRUE(looks_like_checkpoint(t.path()));

  TempDir u;
  write_text(u / "A.SAFETENSORS", "x");
  EXPECT_FALSE(has_safetensors_file(u.path()));  // case-sensitive here
  write_text(u / "quillberg_weight.json", "{}");
  EXPECT_TRUE(looks_like_checkpoint(u.path()));

  TempDir g;
  write_text(g / "a.gguf", "12");
  write_text(g / "b.GGUF", "1234");
  // The directory and the dangling link both end in .gguf but are no files to choose from, so they
  // must be passed over without an error.
  stdfs::create_directory(g / "c.gguf");
  symlink_to(g / "nowhere", g / "d.gguf");
  auto best = find_largest_gguf(g.path());
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, g / "b.GGUF");
  EXPECT_EQ(best->second, 4u);

  TempDir s;
  write_text(s / "a", "12345");
  write_text(s / "d" / "b", "123");
  symlink_to(s / "a", s / "l");
  // A link counts with its own size, the length of the path it stores, and not with the 5 bytes of
  // its target.
  EXPECT_EQ(dir_size_bytes(s.path()), 5 + 3 + (s / "a").native().size());
  EXPECT_EQ(dir_size_bytes(s / "none"), 0u);
}

}  // namespace
}  // namespace qb::models
