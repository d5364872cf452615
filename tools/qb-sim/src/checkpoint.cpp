/*
 * Imitates a checkpoint converter and creates demo model folders for it to work on. Tensor names,
 * shapes and sizes pass between the parts as TensorSpec lists: read from safetensors headers or
 * made up for a demo model, then written as a header or turned into a weight index. Weight values
 * are neither read nor produced; full-size files get their length from ftruncate instead. A
 * conversion reads the source headers, plays timed phases that print progress and grow small shard
 * files, copies the side files and writes the index last, since that index marks a complete
 * output.
 */
#include "checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "util.hpp"

namespace qbsim {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Both conditions count: "model.layers.0.mlp.experts.3.up_proj.weight" is an expert tensor, while
// "shared" anywhere in the name makes it dense. The size totals and the index both use this test,
// so they agree on the split.
bool is_expert_tensor(const std::string& name) {
  return name.find(".experts.") != std::string::npos && name.find("shared") == std::string::npos;
}

static std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  // readdir gives no fixed order, so sorting makes the tensor order repeatable. A folder that
  // cannot be opened looks the same as an empty one.
  std::sort(out.begin(), out.end());
  return out;
}

static bool ends_with(const std::string& s, const std::string& suf) {
  // The size test comes first because the subtraction would wrap around for a string shorter than
  // the suffix.
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// Reads just the header of each file, so the cost does not depend on the size of the weights. The
// first bad file fails the whole folder. Within a file the tensors come out sorted by name,
// because the default json object is an ordered map.
std::expected<std::vector<TensorSpec>, std::string> read_safetensors_dir(const std::string& dir) {
  std::vector<TensorSpec> out;
  for (auto& name : list_dir(dir)) {
    if (!ends_with(name, ".safetensors")) continue;
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot open " + path);
    unsigned char lenb[8];
    if (::read(fd, lenb, 8) != 8) {
      ::close(fd);
      return std::unexpected("short header in " + path);
    }
    uint64_t n = 0;
    // The length is little-endian, so the loop starts at the most significant byte, index 7. Bytes
    // 2, 1 and six zeros give 258.
    for (int i = 7; i >= 0; --i) n = (n << 8) | lenb[i];
    // Bounding the length at 512 MiB before the string is allocated keeps a corrupt file from
    // demanding a huge buffer.
    if (n < 1 || n > (512ULL << 20)) {
      ::close(fd);
      return std::unexpected("bad header length in " + path);
    }
    std::string header(n, '\0');
    size_t got = 0;
    // A single read may return fewer bytes than asked for, so the loop goes on until the header is
    // full, the file ends or an error occurs.
    while (got < n) {
      ssize_t r = ::read(fd, header.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (got != n) return std::unexpected("short header in " + path);
    // Parse errors, missing data_offsets and values of the wrong type all throw inside this block
    // and become one error text naming the file.
    try {
      json h = json::parse(header);
      for (auto& [k, v] : h.items()) {
        if (k == "__metadata__") continue;
        TensorSpec t;
        t.name = k;
        t.dtype = v.value("dtype", "");
        for (auto& d : v.value("shape", json::array())) t.shape.push_back(d.get<uint64_t>());
        auto off = v.at("data_offsets");
        // The offsets are a begin and end pair within the data section, so [8, 24] means 16 bytes.
        t.bytes = off.at(1).get<uint64_t>() - off.at(0).get<uint64_t>();
        out.push_back(std::move(t));
      }
    } catch (const std::exception& e) {
      return std::unexpected("bad header in " + path + ": " + e.what());
    }
  }
  if (out.empty()) return std::unexpected("no safetensors weights in " + dir);
  return out;
}

bool write_safetensors(const std::string& path, const std::vector<TensorSpec>& tensors) {
  // The ordered type keeps insertion order, so the header lists the tensors in the order of their
  // offsets.
  ojson h;
  h["__metadata__"] = {{"format", "pt"}};
  uint64_t off = 0;
  for (auto& t : tensors) {
    // Tensors are laid end to end without gaps: sizes 8 and 16 give [0, 8] and [8, 24].
    h[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {off, off + t.bytes}}};
    off += t.bytes;
  }
  // Trailing spaces are legal after JSON and make the data section start at a multiple of 8: 125
  // bytes of text become 128. The padding must come before the length is taken, since the stored
  // length includes it.
  std::string text = h.dump();
  while ((text.size() + 8) % 8 != 0) text += ' ';
  std::string head(8, '\0');
  uint64_t n = text.size();
  for (int i = 0; i < 8; ++i)
    head[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string all = head + text;
  // Only the length prefix and header are written; ftruncate then extends the file to its full
  // size, and the extension reads as zeros. On failure the partial file stays in place.
  bool ok = ::write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size()) &&
            ::ftruncate(fd, static_cast<off_t>(all.size() + off)) == 0;
  ::close(fd);
  return ok;
}

ojson build_qbw_index(const std::vector<TensorSpec>& tensors) {
  ojson list = ojson::array();
  // Expert tensors "<p>.experts.<i>.<rest>" become one bank "<p>.experts.<rest>" of shape [n, ...].
  std::map<std::string, std::pair<uint64_t, std::vector<uint64_t>>> banks;
  // The map sorts by name, so this vector remembers the order in which banks first appear.
  std::vector<std::string> bank_order;
  for (auto& t : tensors) {
    if (!is_expert_tensor(t.name)) {
      // Every entry is labelled BF16, whatever dtype the source tensor has.
      list.push_back({{"name", t.name}, {"dtype", "BF16"}, {"shape", t.shape}, {"kind", "dense"}});
      continue;
    }
    // The 9 is the length of ".experts.", so p points at the expert number and q at the dot after
    // it. "m.experts.3.up.weight" yields the bank "m.experts.up.weight".
    size_t p = t.name.find(".experts.") + 9;
    size_t q = t.name.find('.', p);
    std::string bank = t.name.substr(0, p) + (q == std::string::npos ? "" : t.name.substr(q + 1));
    // The first member supplies the shape and later ones only raise the count, so members of a
    // bank are expected to share one shape. Sixteen tensors of [512, 1024] give [16, 512, 1024].
    auto [it, fresh] = banks.try_emplace(bank, 0, t.shape);
    if (fresh) bank_order.push_back(bank);
    it->second.first++;
  }
  for (auto& b : bank_order) {
    std::vector<uint64_t> shape{banks[b].first};
    shape.insert(shape.end(), banks[b].second.begin(), banks[b].second.end());
    list.push_back({{"name", b}, {"dtype", "BF16"}, {"shape", shape}, {"kind", "experts_bank"}});
  }
  ojson idx;
  idx["format"] = "qbw";
  idx["quant_format"] = "BF16";
  idx["tensors"] = list;
  // Each bank added exactly one entry to the list, so the remainder is the dense count.
  idx["counts"] = {{"experts_bank", bank_order.size()}, {"dense", list.size() - bank_order.size()}};
  return idx;
}

// ---- the converter child ----

static void out_line(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is normally block-buffered, so without the flush a reader would get progress
  // lines late and in bursts.
  std::fflush(stdout);
}

// Errors are ignored here, so a failed append does not stop the simulated conversion.
static void append_bytes(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string block(n, 'q');
  (void)!::write(fd, block.data(), block.size());
  ::close(fd);
}

int run_checkpoint_command(const std::vector<std::string>& a) {
  // Flags are matched by position, so all five pairs must be given in exactly this order.
  if (a.size() != 10 || a[0] != "--model" || a[2] != "--out" || a[4] != "--moe-backend" ||
      a[6] != "--dtype" || a[8] != "--shard-gib") {
    std::fprintf(
        stderr,
        "usage: qb checkpoint --model SRC --out DIR --moe-backend B --dtype D --shard-gib N\n");
    return 2;
  }
  const std::string src = a[1], out = a[3];
  std::string mode = Knobs::global().get_or("QBSIM_CONVERT", "ok");
  bool silent = mode == "silent" || mode == "silent-growing";
  bool progress = Knobs::global().get_or("QUILLBERG_CONVERT_PROGRESS", "") == "1" &&
                  mode != "noprogress" && !silent;
  auto tensors = read_safetensors_dir(src);
  if (!tensors) {
    out_line("ERROR: " + tensors.error());
    return 3;
  }
  if (!mkdirs(out)) {
    out_line("ERROR: cannot create " + out);
    return 3;
  }
  uint64_t dense = 0, experts = 0;
  for (auto& t : *tensors) (is_expert_tensor(t.name) ? experts : dense) += t.bytes;
  out_line("[checkpoint] converting " + src + " -> " + out + " (dense " + std::to_string(dense) +
           " bytes, experts " + std::to_string(experts) + " bytes)");
  long long total_ms = Knobs::global().get_int("QBSIM_CONVERT_MS", 5000);
  struct Phase {
    std::string name;
    uint64_t total;
    double share;
    std::string shard;
  };
  // The shares add up to 1 with or without experts: 0.5 + 0.35 + 0.15 or 0.85 + 0.15. Finalize has
  // no bytes of its own, so its total of 100 works as a percentage.
  std::vector<Phase> phases = {
      {"dense", dense, experts ? 0.5 : 0.85, out + "/dense-00001-of-00001.qbw"}};
  if (experts) phases.push_back({"experts", experts, 0.35, out + "/experts-00001-of-00001.qbw"});
  phases.push_back({"finalize", 100, 0.15, ""});
  for (size_t pi = 0; pi < phases.size(); ++pi) {
    auto& ph = phases[pi];
    long long phase_ms = static_cast<long long>(static_cast<double>(total_ms) * ph.share);
    // With 5000 ms in total and experts present, the dense phase lasts 2500 ms and gets 12 ticks
    // of 208 ms. The lower bound keeps the divisions by ticks valid for very short runs, and the
    // upper one limits the number of log lines.
    long long ticks = std::clamp(phase_ms / 200, 2LL, 50LL);
    for (long long k = 1; k <= ticks; ++k) {
      sleep_scaled(phase_ms / ticks);
      // Multiplying before dividing keeps the precision, and the last tick reaches the total
      // exactly: finalize with 3 ticks reports 33, 66 and 100.
      uint64_t done = ph.total * static_cast<uint64_t>(k) / static_cast<uint64_t>(ticks);
      if (!silent) {
        // The max avoids a division by zero when a phase has no bytes, as with a source that holds
        // only expert tensors; such a phase stays at 0%.
        int pct = static_cast<int>(100 * done / std::max<uint64_t>(1, ph.total));
        std::string marker =
            "QBCONVERT " + ph.name + " " + std::to_string(done) + " " + std::to_string(ph.total);
        // Expert lines carry a carriage return before the marker, so a reader must find QBCONVERT
        // inside a line and cannot rely on how the line starts.
        if (progress)
          out_line(ph.name == "experts"
                       ? "converting experts\r[checkpoint] " + std::to_string(pct) + "% " + marker
                       : "[checkpoint] " + std::to_string(pct) + "% " + marker);
        else
          out_line("[checkpoint] " + ph.name + " " + std::to_string(pct) + "%");
      }
      // Shards grow by 4096 bytes a tick, so their size on disk does not match the byte counts in
      // the log.
      if (!ph.shard.empty() && !(mode == "silent" && (pi > 0 || k > 1)))
        append_bytes(ph.shard, 4096);
      if (silent && pi == 0 && k == 1) {
        // From here on: no log lines (and, for "silent", no file changes) for the rest of the job.
        long long silent_ms = Knobs::global().get_int("QBSIM_CONVERT_SILENT_MS", 3600000);
        // The steady clock keeps the wait unaffected by changes to the system time.
        auto until = std::chrono::steady_clock::now() + scaled(silent_ms);
        while (std::chrono::steady_clock::now() < until) {
          sleep_scaled(200);
          if (mode == "silent-growing") append_bytes(ph.shard, 4096);
        }
        if (mode == "silent") return 4;
        // After the break the outer loop still adds one, which lands on finalize, the last phase:
        // with three phases pi becomes 1 and then 2.
        pi = phases.size() - 2;  // then finish normally
        break;
      }
    }
    // The simulated endings below fire after the dense phase, so they leave a partial dense shard
    // but write no index.
    if (pi == 0 && starts_with(mode, "fail:")) {
      out_line("ERROR: conversion failed (simulated)");
      return static_cast<int>(parse_ll(mode.substr(5)).value_or(1));
    }
    if (pi == 0 && mode == "fail-noexit") {
      out_line("ERROR: conversion failed (simulated, no exit code)");
      // This line reports a null exit code although the process itself returns 1.
      out_line("QBSIM_RESULT {\"state\":\"failed\",\"exitCode\":null}");
      return 1;
    }
    if (pi == 0 && mode == "cancel-self") {
      out_line("WARNING: conversion cancelled by the converter itself (simulated)");
      out_line("QBSIM_RESULT {\"state\":\"cancelled\"}");
      // Returns 0 without an index, so the exit code alone does not show that the output is
      // complete.
      return 0;
    }
  }
  for (auto& f : list_dir(src)) {
    bool keep = f == "config.json" || f == "generation_config.json" ||
                starts_with(f, "tokenizer") || f == "special_tokens_map.json" ||
                f == "vocab.json" || f == "merges.txt" || f == "chat_template.jinja" ||
                f == "hf_quant_config.json";
    if (!keep) continue;
    // A side file that cannot be read or written is skipped without an error. Copying comes before
    // the index, so these files are already dealt with when the completeness mark appears.
    if (auto data = read_file(src + "/" + f)) write_file_atomic(out + "/" + f, *data);
  }
  // In done-noindex mode the run still logs "done" and returns 0, but the completeness mark is
  // absent.
  if (mode != "done-noindex") {
    // The completeness mark: written last, through a temporary file and a rename.
    if (!write_file_atomic(out + "/quillberg_weight.json", build_qbw_index(*tensors).dump(2))) {
      out_line("ERROR: cannot write the index");
      return 5;
    }
  }
  out_line("[checkpoint] done");
  return 0;
}

// ---- demo models ----

static std::vector<TensorSpec> dense_tensors(int layers, uint64_t hidden, uint64_t inter,
                                             uint64_t vocab, uint64_t kv_dim) {
  std::vector<TensorSpec> t;
  auto add = [&](std::string n, std::vector<uint64_t> shape) {
    // The byte size is the product of the dimensions times 2, since BF16 takes two bytes per
    // element: [32000, 1024] gives 65536000.
    uint64_t e = 1;
    for (auto d : shape) e *= d;
    t.push_back({std::move(n), "BF16", std::move(shape), e * 2});
  };
  add("model.embed_tokens.weight", {vocab, hidden});
  for (int l = 0; l < layers; ++l) {
    std::string p = "model.layers." + std::to_string(l) + ".";
    add(p + "self_attn.q_proj.weight", {hidden, hidden});
    add(p + "self_attn.k_proj.weight", {kv_dim, hidden});
    add(p + "self_attn.v_proj.weight", {kv_dim, hidden});
    add(p + "self_attn.o_proj.weight", {hidden, hidden});
    add(p + "input_layernorm.weight", {hidden});
    add(p + "post_attention_layernorm.weight", {hidden});
    // An inter of 0 leaves out the dense MLP tensors; seed_moe() uses this and adds its router and
    // expert tensors itself.
    if (inter) {
      add(p + "mlp.gate_proj.weight", {inter, hidden});
      add(p + "mlp.up_proj.weight", {inter, hidden});
      add(p + "mlp.down_proj.weight", {hidden, inter});
    }
  }
  add("model.norm.weight", {hidden});
  add("lm_head.weight", {vocab, hidden});
  return t;
}

static const char* kTokenizer =
    R"({"version":"1.0","model":{"type":"BPE","vocab":{"<s>":0,"</s>":1},"merges":[]}})";
// The template puts a role tag before each message and ends by opening the assistant turn: a user
// message "Hi" becomes "<|user|>Hi<|assistant|>".
static const char* kTokenizerConfig =
    R"({"bos_token":"<s>","eos_token":"</s>","chat_template":"{% for m in messages %}<|{{ m.role }}|>{{ m.content }}{% endfor %}<|assistant|>"})";

static bool write_common(const std::string& dir, const json& config) {
  // The chain stops at the first failure, and the folder must come first because the writes need
  // it. Files already written are not removed.
  return mkdirs(dir) && write_file_atomic(dir + "/config.json", config.dump(2)) &&
         write_file_atomic(dir + "/tokenizer.json", kTokenizer) &&
         write_file_atomic(dir + "/tokenizer_config.json", kTokenizerConfig) &&
         write_file_atomic(dir + "/generation_config.json",
                           json{{"temperature", 0.6}, {"top_p", 0.95}, {"top_k", 20}}.dump(2));
}

static bool seed_dense(const std::string& dir, bool converted) {
  json cfg = {{"architectures", {"LlamaForCausalLM"}},
              {"model_type", "llama"},
              {"hidden_size", 1024},
              {"intermediate_size", 2816},
              {"num_hidden_layers", 24},
              {"num_attention_heads", 16},
              {"num_key_value_heads", 4},
              {"head_dim", 64},
              {"max_position_embeddings", 32768},
              {"vocab_size", 32000},
              {"torch_dtype", "bfloat16"}};
  if (!write_common(dir, cfg)) return false;
  // These arguments must match the config above; 256 is 4 key-value heads times a head_dim of 64.
  auto t = dense_tensors(24, 1024, 2816, 32000, 256);
  if (!converted) return write_safetensors(dir + "/model.safetensors", t);
  uint64_t bytes = 0;
  for (auto& x : t) bytes += x.bytes;
  int fd = ::open((dir + "/dense-00001-of-00001.qbw").c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The shard gets the summed tensor size, 672237568 bytes here, without any data being written.
  bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return ok && write_file_atomic(dir + "/quillberg_weight.json", build_qbw_index(t).dump(2));
}

static bool seed_moe(const std::string& dir) {
  const int layers = 8, experts = 16;
  const uint64_t hidden = 1024, moe_inter = 512;
  json cfg = {{"architectures", {"Qwen3MoeForCausalLM"}},
              {"model_type", "qwen3_moe"},
              {"hidden_size", hidden},
              {"intermediate_size", 2816},
              {"moe_intermediate_size", moe_inter},
              {"num_hidden_layers", layers},
              {"num_attention_heads", 16},
              {"num_key_value_heads", 4},
              {"head_dim", 64},
              {"num_experts", experts},
              {"num_experts_per_tok", 2},
              {"max_position_embeddings", 40960},
              {"vocab_size", 32000},
              {"torch_dtype", "bfloat16"}};
  if (!write_common(dir, cfg)) return false;
  auto dense = dense_tensors(layers, hidden, 0, 32000, 256);
  std::vector<TensorSpec> ex;
  for (int l = 0; l < layers; ++l) {
    std::string p = "model.layers." + std::to_string(l) + ".mlp.";
    // The router has one row per expert, so 16 by 1024 elements take 32768 bytes.
    dense.push_back({p + "gate.weight", "BF16", {experts, hidden}, experts * hidden * 2});
    for (int e = 0; e < experts; ++e) {
      // The ".experts.<number>." part is what is_expert_tensor() and the bank grouping look for.
      // Here 8 layers, 16 experts and 3 projections make 384 tensors of 1 MiB, which collapse into
      // 24 banks.
      std::string q = p + "experts." + std::to_string(e) + ".";
      ex.push_back({q + "gate_proj.weight", "BF16", {moe_inter, hidden}, moe_inter * hidden * 2});
      ex.push_back({q + "up_proj.weight", "BF16", {moe_inter, hidden}, moe_inter * hidden * 2});
      ex.push_back({q + "down_proj.weight", "BF16", {hidden, moe_inter}, moe_inter * hidden * 2});
    }
  }
  std::string f1 = "model-00001-of-00002.safetensors", f2 = "model-00002-of-00002.safetensors";
  json map = json::object();
  // Every tensor name must map to the file that holds it, so this split has to match the two
  // write_safetensors() calls below.
  for (auto& t : dense) map[t.name] = f1;
  for (auto& t : ex) map[t.name] = f2;
  uint64_t total = 0;
  for (auto* v : {&dense, &ex})
    for (auto& t : *v) total += t.bytes;
  return write_safetensors(dir + "/" + f1, dense) && write_safetensors(dir + "/" + f2, ex) &&
         write_file_atomic(
             dir + "/model.safetensors.index.json",
             json{{"metadata", {{"total_size", total}}}, {"weight_map", map}}.dump(2));
}

static bool seed_gguf(const std::string& dir) {
  if (!mkdirs(dir)) return false;
  // GGUF v3 header with two metadata strings and no tensors; the rest is a hole.
  std::string b = "GGUF";
  // Shifting out the bytes gives little-endian output regardless of the host byte order.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // Strings are stored as a 64-bit length followed by the bytes, with no terminating zero.
  auto str = [&](const std::string& s) {
    u64(s.size());
    b += s;
  };
  // The order is fixed: version, tensor count, then metadata count. The 2 must equal the number of
  // key, type and value groups written below, where type 8 means a string.
  u32(3);
  u64(0);
  u64(2);
  str("general.architecture");
  u32(8);
  str("llama");
  str("general.name");
  u32(8);
  str("Demo Tiny GGUF");
  std::string path = dir + "/demo-tiny-Q4_K_M.gguf";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The file is extended to 64 MiB after the short header, so it has a plausible size without that
  // much data being written.
  bool ok = ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()) &&
            ::ftruncate(fd, 64LL << 20) == 0;
  ::close(fd);
  return ok;
}

int run_seed_models_command(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: qb sim seed-models DIR\n");
    return 2;
  }
  const std::string dir = args[0];
  if (!mkdirs(dir)) {
    std::fprintf(stderr, "qb sim seed-models: cannot create %s\n", dir.c_str());
    return 1;
  }
  struct Item {
    const char* name;
    bool (*make)(const std::string&);
  };
  const Item items[] = {
      {"Demo-Dense-0.5B", [](const std::string& d) { return seed_dense(d, false); }},
      {"Demo-MoE-2B-A0.4B", seed_moe},
      {"Demo-Tiny-GGUF", seed_gguf},
      {"Demo-Dense-0.5B-QBW", [](const std::string& d) { return seed_dense(d, true); }},
  };
  int rc = 0;
  for (auto& it : items) {
    std::string d = dir + "/" + it.name;
    struct stat st {};
    // Whatever already exists under the name is kept unchecked, so a folder must be removed before
    // it can be seeded again.
    if (::stat(d.c_str(), &st) == 0) {
      std::printf("kept   %s (already there)\n", d.c_str());
      continue;
    }
    if (it.make(d)) {
      std::printf("seeded %s\n", d.c_str());
    } else {
      std::fprintf(stderr, "failed %s\n", d.c_str());
      // One failure does not stop the remaining models, but it makes the final result 1.
      rc = 1;
    }
  }
  return rc;
}

}  // namespace qbsim
