#include "fit/footprint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include "fit/file_read.hpp"
#include "fit/header_fast.hpp"

namespace qb::fit {
namespace {

using detail::is_byte_dtype;
using detail::QbwAcc;
using detail::sat_add;
using detail::TensorRec;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxHeader = 536870912;  // 512 MiB
constexpr double kGiB = 1073741824.0;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool has_bom_or_nul(std::string_view text) {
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
  pc.active_b =
      ratio ? round_to((p - (1.0 - *ratio) * static_cast<double>(experts)) / 1e9, 2) : pc.total_b;
  return pc;
}

// Base of the streaming readers: skips whole values on request.
class SkippingSax {
 public:
  using J = SortedJson;
  // Returns true while a skipped value is being consumed (the event is swallowed).
  bool skipping_open() {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    return false;
  }
  bool skipping_close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    return false;
  }
  bool skipping() const { return skip_ > 0; }
  void start_skip() { skip_ = 1; }

  bool binary(J::binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  int skip_ = 0;
};

// One safetensors header into a name -> tensor table (repeated names: the last counts).
class HeaderSax : public SkippingSax {
 public:
  std::unordered_map<std::string, TensorRec> tensors;
  bool root_object = false;

  bool null() { return scalar(Kind::Other); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(J::number_integer_t) { return scalar(Kind::Other); }
  bool number_unsigned(J::number_unsigned_t v) {
    u_ = v;
    return scalar(Kind::Unsigned);
  }
  bool number_float(J::number_float_t, const std::string&) { return scalar(Kind::Other); }
  bool string(std::string& s) {
    if (skipping()) return true;
    if (depth_ == 2 && field_ == Field::Dtype) {
      cur_->dtype = std::move(s);
      return true;
    }
    return scalar(Kind::Other);
  }
  bool key(std::string& k) {
    if (skipping()) return true;
    if (depth_ == 1) {
      key_ = std::move(k);
    } else if (depth_ == 2) {
      if (k == "dtype") {
        field_ = Field::Dtype;
      } else if (k == "shape") {
        field_ = Field::Shape;
      } else if (k == "data_offsets") {
        field_ = Field::Offsets;
      } else {
        field_ = Field::Other;
      }
    }
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() {
    if (skipping_close()) return true;
    --depth_;
    if (depth_ == 1) cur_ = nullptr;
    return true;
  }
  bool end_array() {
    if (skipping_close()) return true;
    --depth_;
    if (in_ == In::Shape) {
      cur_->elements = shape_ok_ ? std::optional<std::uint64_t>(shape_prod_) : std::nullopt;
    } else if (in_ == In::Offsets) {
      cur_->valid = off_ok_ && off_n_ >= 2 && off_[1] >= off_[0];
      cur_->size = cur_->valid ? off_[1] - off_[0] : 0;
    }
    in_ = In::None;
    return true;
  }

 private:
  enum class Kind { Unsigned, Other };
  enum class Field { Dtype, Shape, Offsets, Other };
  enum class In { None, Shape, Offsets };

  TensorRec& begin_tensor() {
    auto [it, fresh] = tensors.try_emplace(std::move(key_));
    if (!fresh) it->second = TensorRec{};
    return it->second;
  }

  // A member value starting at the current depth.
  bool scalar(Kind kind) {
    if (skipping()) return true;
    switch (depth_) {
      case 0:
        return false;  // the root is not an object
      case 1:
        if (key_ != "__metadata__") begin_tensor();  // not an object: an invalid entry
        return true;
      case 2:
        if (field_ == Field::Dtype) cur_->dtype.clear();
        if (field_ == Field::Shape) cur_->elements.reset();
        if (field_ == Field::Offsets) cur_->valid = false;
        return true;
      default:
        if (in_ == In::Shape) {
          if (kind == Kind::Unsigned) {
            if (shape_prod_ != 0 && u_ > kU64Max / shape_prod_) shape_ok_ = false;
            shape_prod_ *= u_;
          } else {
            shape_ok_ = false;
          }
        } else if (in_ == In::Offsets) {
          if (off_n_ < 2) {
            if (kind == Kind::Unsigned) {
              off_[off_n_] = u_;
            } else {
              off_ok_ = false;
            }
          }
          ++off_n_;
        }
        return true;
    }
  }

  bool open(bool object) {
    if (skipping_open()) return true;
    switch (depth_) {
      case 0:
        if (!object) return false;
        root_object = true;
        depth_ = 1;
        return true;
      case 1:
        if (key_ == "__metadata__") {
          start_skip();
        } else if (object) {
          cur_ = &begin_tensor();
          depth_ = 2;
        } else {
          begin_tensor();
          start_skip();
        }
        return true;
      case 2:
        if (!object && field_ == Field::Shape) {
          in_ = In::Shape;
          shape_ok_ = true;
          shape_prod_ = 1;
          depth_ = 3;
          return true;
        }
        if (!object && field_ == Field::Offsets) {
          in_ = In::Offsets;
          off_ok_ = true;
          off_n_ = 0;
          depth_ = 3;
          return true;
        }
        if (field_ == Field::Dtype) cur_->dtype.clear();
        if (field_ == Field::Shape) cur_->elements.reset();
        if (field_ == Field::Offsets) cur_->valid = false;
        start_skip();
        return true;
      default:
        // A nested value inside shape or data_offsets.
        if (in_ == In::Shape) shape_ok_ = false;
        if (in_ == In::Offsets) {
          if (off_n_ < 2) off_ok_ = false;
          ++off_n_;
        }
        start_skip();
        return true;
    }
  }

  int depth_ = 0;
  std::string key_;
  Field field_ = Field::Other;
  TensorRec* cur_ = nullptr;
  In in_ = In::None;
  std::uint64_t u_ = 0;
  bool shape_ok_ = true;
  std::uint64_t shape_prod_ = 1;
  bool off_ok_ = true;
  int off_n_ = 0;
  std::uint64_t off_[2] = {0, 0};
};

// The qbw index: quant_format, tensors (the last array counts), counts.experts_bank.
class QbwSax : public SkippingSax {
 public:
  bool root_object = false;
  std::optional<std::string> quant_format;
  QbwAcc acc;
  bool experts_bank = false;

  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(J::number_integer_t) { return scalar(false); }
  bool number_unsigned(J::number_unsigned_t v) {
    u_ = v;
    return scalar(true);
  }
  bool number_float(J::number_float_t, const std::string&) { return scalar(false); }
  bool string(std::string& s) {
    if (skipping()) return true;
    if (depth_ == 1 && top_ == Top::QuantFormat) {
      quant_format = std::move(s);
      return true;
    }
    if (depth_ == 3 && top_ == Top::Tensors) {
      if (field_ == Field::Name) {
        name_ = std::move(s);
      } else if (field_ == Field::Dtype) {
        dtype_ = std::move(s);
      } else if (field_ == Field::Kind) {
        experts_kind_ = s == "experts_bank";
      } else if (field_ == Field::Shape) {
        shape_.reset();
      }
      return true;
    }
    return scalar(false);
  }
  bool key(std::string& k) {
    if (skipping()) return true;
    if (depth_ == 1) {
      top_ = k == "quant_format" ? Top::QuantFormat
             : k == "tensors"    ? Top::Tensors
             : k == "counts"     ? Top::Counts
                                 : Top::Other;
    } else if (depth_ == 2 && top_ == Top::Counts) {
      counts_key_ = k == "experts_bank";
    } else if (depth_ == 3 && top_ == Top::Tensors) {
      field_ = k == "name"    ? Field::Name
               : k == "dtype" ? Field::Dtype
               : k == "shape" ? Field::Shape
               : k == "kind"  ? Field::Kind
                              : Field::Other;
    }
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() {
    if (skipping_close()) return true;
    --depth_;
    if (depth_ == 2 && top_ == Top::Tensors) finish_entry();
    return true;
  }
  bool end_array() {
    if (skipping_close()) return true;
    --depth_;
    if (depth_ == 3 && in_shape_) {
      shape_ = shape_ok_ ? std::optional<std::uint64_t>(shape_prod_) : std::nullopt;
      in_shape_ = false;
    }
    return true;
  }

 private:
  enum class Top { QuantFormat, Tensors, Counts, Other };
  enum class Field { Name, Dtype, Shape, Kind, Other };

  void member_value_reset() {
    if (top_ == Top::QuantFormat) quant_format.reset();
    if (top_ == Top::Tensors) acc = QbwAcc{};
    if (top_ == Top::Counts) experts_bank = false;
  }
  void field_reset() {
    if (field_ == Field::Name) name_.clear();
    if (field_ == Field::Dtype) dtype_.clear();
    if (field_ == Field::Shape) shape_.reset();
    if (field_ == Field::Kind) experts_kind_ = false;
  }

  bool scalar(bool is_unsigned) {
    if (skipping()) return true;
    switch (depth_) {
      case 0:
        return true;  // a non-object root: an empty summary
      case 1:
        member_value_reset();
        return true;
      case 2:
        if (top_ == Top::Counts && counts_key_) experts_bank = is_unsigned && u_ > 0;
        return true;  // a tensors entry that is not an object has no shape: skipped
      case 3:
        if (top_ == Top::Tensors) field_reset();
        return true;
      default:
        if (in_shape_) {
          if (is_unsigned) {
            if (shape_prod_ != 0 && u_ > kU64Max / shape_prod_) shape_ok_ = false;
            shape_prod_ *= u_;
          } else {
            shape_ok_ = false;
          }
        }
        return true;
    }
  }

  bool open(bool object) {
    if (skipping_open()) return true;
    switch (depth_) {
      case 0:
        if (!object) {
          start_skip();
          return true;
        }
        root_object = true;
        depth_ = 1;
        return true;
      case 1:
        member_value_reset();
        if ((top_ == Top::Tensors && !object) || (top_ == Top::Counts && object)) {
          depth_ = 2;
        } else {
          start_skip();
        }
        return true;
      case 2:
        if (top_ == Top::Tensors && object) {
          name_.clear();
          dtype_.clear();
          shape_.reset();
          experts_kind_ = false;
          depth_ = 3;
          return true;
        }
        if (top_ == Top::Counts && counts_key_) experts_bank = false;
        start_skip();
        return true;
      case 3:
        if (top_ == Top::Tensors && field_ == Field::Shape && !object) {
          in_shape_ = true;
          shape_ok_ = true;
          shape_prod_ = 1;
          depth_ = 4;
          return true;
        }
        field_reset();
        start_skip();
        return true;
      default:
        if (in_shape_) shape_ok_ = false;
        start_skip();
        return true;
    }
  }

  void finish_entry() {
    if (is_scale_tensor(lower_unicode(name_))) return;
    if (!shape_) return;
    std::uint64_t n = *shape_;
    bool byte = is_byte_dtype(dtype_);
    (byte ? acc.packed : acc.plain) = sat_add(byte ? acc.packed : acc.plain, n);
    if (experts_kind_) {
      auto& e = byte ? acc.experts_packed : acc.experts_plain;
      e = sat_add(e, n);
    }
    auto& d = acc.dtype_elements[dtype_];
    d = sat_add(d, n);
  }

  int depth_ = 0;
  Top top_ = Top::Other;
  Field field_ = Field::Other;
  bool counts_key_ = false;
  std::uint64_t u_ = 0;
  std::string name_, dtype_;
  std::optional<std::uint64_t> shape_;
  bool experts_kind_ = false;
  bool in_shape_ = false;
  bool shape_ok_ = true;
  std::uint64_t shape_prod_ = 1;
};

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
  if (const SortedJson* tc = member(root, "text_config")) return tc;
  return &root;
}

struct ShardTotals {
  std::uint64_t resident = 0, experts = 0, params = 0, expert_params = 0;
  std::set<std::uint64_t> expert_layers;
  std::optional<std::uint64_t> last_layer;  // the last one inserted
  std::map<std::string, std::uint64_t, std::less<>> dtype_bytes;
};

// What one reading thread reuses from shard to shard.
struct ShardScratch {
  std::string buf;
  std::string lower;
  std::vector<detail::TensorView> views;
  std::vector<std::uint32_t> seen;
};

bool read_header(const std::filesystem::path& file, std::string& buf) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto pread_all = [&](char* dst, std::size_t len, off_t at) {
    std::size_t got = 0;
    while (got < len) {
      ssize_t n = ::pread(fd, dst + got, len - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  unsigned char len8[8];
  if (!pread_all(reinterpret_cast<char*>(len8), 8, 0)) return false;
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | len8[i];
  if (n < 1 || n > kMaxHeader) return false;
  // A damaged length in a small file must not allocate.
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 8 || n > size - 8) return false;
  // Not zero-filled: the header is read whole or the shard fails.
  // (The size is returned explicitly: libstdc++ 12 hands the operation the capacity.)
  auto len = static_cast<std::size_t>(n);
  buf.resize_and_overwrite(len, [len](char*, std::size_t) { return len; });
  return pread_all(buf.data(), buf.size(), 8);
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// The substrings the class and scale rules test, found in one pass over the lower-cased name
// (the rules' answers are those of separate searches).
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

// Whether lit starts at n[i].
template <std::size_t N>
bool lit_at(std::string_view n, std::size_t i, const char (&lit)[N]) {
  if (n.size() - i < N - 1) return false;
  // Byte by byte: near misses such as "layers" for "language_model" end at once.
  for (std::size_t k = 1; k < N - 1; ++k) {
    if (n[i + k] != lit[k]) return false;
  }
  return true;
}

// The first two bytes of every substring above: most positions of a name start none, and
// one table test skips them.
constexpr std::array<std::uint64_t, 1024> kPairs = [] {
  std::array<std::uint64_t, 1024> t{};
  for (const char* w : {"mt", "ne", "ng", ".e", "sh", "sc", "la", "gl"}) {
    unsigned v = static_cast<unsigned char>(w[0]) | static_cast<unsigned char>(w[1]) << 8;
    t[v >> 6] |= std::uint64_t{1} << (v & 63);
  }
  return t;
}();

unsigned name_facts(std::string_view n) {
  unsigned f = 0;
  for (std::size_t i = 0; i + 1 < n.size(); ++i) {
    unsigned v = static_cast<unsigned char>(n[i]) | static_cast<unsigned char>(n[i + 1]) << 8;
    if (!(kPairs[v >> 6] >> (v & 63) & 1)) continue;
    switch (n[i]) {
      case 'm':
        if (lit_at(n, i, "mtp")) f |= kMtp;
        break;
      case 'n':
        if (lit_at(n, i, "nextn")) f |= kNextn;
        if (lit_at(n, i, "ngram_embedding")) f |= kNgram;
        break;
      case '.':
        if (lit_at(n, i, ".experts.")) f |= kExperts;
        break;
      case 's':
        if (lit_at(n, i, "shared")) f |= kShared;
        if (lit_at(n, i, "scale")) f |= kScale;
        break;
      case 'l':
        if (lit_at(n, i, "language_model")) f |= kLanguageModel;
        break;
      case 'g':
        if (lit_at(n, i, "global")) f |= kGlobal;
        break;
      default:
        break;
    }
  }
  return f;
}

TensorClass classify_with(std::string_view n, unsigned f, std::uint64_t num_layers) {
  if (f & (kMtp | kNextn)) return TensorClass::Mtp;
  if (f & kNgram) return TensorClass::Ple;
  if ((f & kExperts) && !(f & kShared)) return TensorClass::Experts;
  if ((f & kLanguageModel) ||
      starts_with_any(n, {"model.layers", "model.embed", "model.norm", "model.final", "lm_head",
                          "output.", "token_embd"})) {
    auto layer = parse_layer_index(n);
    return layer && *layer >= num_layers ? TensorClass::Mtp : TensorClass::Resident;
  }
  if (starts_with_any(n, {"visual", "vision", "model.visual", "model.vision", "multi_modal",
                          "model.multi_modal", "audio", "model.audio", "mm_", "model.connector",
                          "model.projector", "image_newline"})) {
    return TensorClass::Vision;
  }
  return TensorClass::Resident;
}

void count_tensor(std::string_view lower, std::uint64_t size,
                  const std::optional<std::uint64_t>& elements, std::string_view dtype,
                  std::uint64_t num_layers, bool four_bit, ShardTotals& t) {
  unsigned facts = name_facts(lower);
  TensorClass cls = classify_with(lower, facts, num_layers);
  if (cls == TensorClass::Resident) {
    t.resident = sat_add(t.resident, size);
  } else if (cls == TensorClass::Experts) {
    t.experts = sat_add(t.experts, size);
    // Shards hold long runs of one layer's experts.
    if (auto layer = parse_layer_index(lower); layer && layer != t.last_layer) {
      t.expert_layers.insert(*layer);
      t.last_layer = layer;
    }
  } else {
    return;
  }
  if (facts & (kScale | kGlobal)) return;
  if (elements) {
    std::uint64_t p =
        sat_mul(*elements, static_cast<std::uint64_t>(packed_params_per_element(dtype, four_bit)));
    t.params = sat_add(t.params, p);
    if (cls == TensorClass::Experts) t.expert_params = sat_add(t.expert_params, p);
  }
  auto it = t.dtype_bytes.find(dtype);
  if (it == t.dtype_bytes.end()) it = t.dtype_bytes.emplace(std::string(dtype), 0).first;
  it->second = sat_add(it->second, size);
}

std::optional<detail::HeaderTable> strict_table(std::string_view text) {
  HeaderSax sax;
  if (!SortedJson::sax_parse(text.data(), text.data() + text.size(), &sax,
                             nlohmann::detail::input_format_t::json, true)) {
    return std::nullopt;
  }
  if (!sax.root_object) return std::nullopt;
  return detail::HeaderTable(std::make_move_iterator(sax.tensors.begin()),
                             std::make_move_iterator(sax.tensors.end()));
}

bool add_shard(const std::filesystem::path& file, std::uint64_t num_layers, bool four_bit,
               ShardScratch& sc, ShardTotals& t) {
  if (!read_header(file, sc.buf)) return false;
  if (has_bom_or_nul(sc.buf)) return false;
  if (detail::fast_header(sc.buf, sc.views, sc.seen)) {
    for (const auto& v : sc.views) {
      // Fast-path names are ASCII: ASCII lower case is the Unicode one, and most names
      // are lower case already.
      std::string_view lower = v.name;
      if (detail::has_ascii_upper(lower)) {
        sc.lower.assign(v.name);
        for (char& ch : sc.lower) {
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        lower = sc.lower;
      }
      count_tensor(lower, v.size, v.elements, v.dtype, num_layers, four_bit, t);
    }
    return true;
  }
  auto table = strict_table(sc.buf);
  if (!table) return false;
  for (const auto& [name, rec] : *table) {
    if (!rec.valid) return false;
  }
  for (const auto& [name, rec] : *table) {
    count_tensor(lower_unicode(name), rec.size, rec.elements, rec.dtype, num_layers, four_bit, t);
  }
  return true;
}

void merge(ShardTotals& into, ShardTotals&& from) {
  into.resident = sat_add(into.resident, from.resident);
  into.experts = sat_add(into.experts, from.experts);
  into.params = sat_add(into.params, from.params);
  into.expert_params = sat_add(into.expert_params, from.expert_params);
  into.expert_layers.merge(from.expert_layers);
  for (const auto& [dtype, bytes] : from.dtype_bytes) {
    auto& d = into.dtype_bytes[dtype];
    d = sat_add(d, bytes);
  }
}

// Shards are independent and the sums do not depend on order, so a checkpoint of many shards
// is read by a few threads; any bad shard still spoils the whole estimate.
bool add_shards(const std::vector<std::filesystem::path>& files, std::uint64_t num_layers,
                bool four_bit, ShardTotals& out) {
  constexpr std::size_t kShardsPerThread = 8;
  std::size_t threads = std::min<std::size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), 8, files.size() / kShardsPerThread});
  if (threads <= 1) {
    ShardScratch sc;
    for (const auto& f : files) {
      if (!add_shard(f, num_layers, four_bit, sc, out)) return false;
    }
    return true;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<ShardTotals> parts(threads);
  auto work = [&](std::size_t i) {
    ShardScratch sc;
    while (!failed.load(std::memory_order_relaxed)) {
      std::size_t k = next.fetch_add(1);
      if (k >= files.size()) break;
      if (!add_shard(files[k], num_layers, four_bit, sc, parts[i])) failed = true;
    }
  };
  {
    // The calling thread takes a share too rather than wait.
    std::vector<std::jthread> pool;
    for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(work, i);
    work(0);
  }
  if (failed) return false;
  for (auto& p : parts) merge(out, std::move(p));
  return true;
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

std::optional<std::string> dtype_quant_label(std::string_view dtype) {
  std::string d = ascii_lower(dtype);
  std::string_view s = d;
  if (s.starts_with("bf16") || s.starts_with("bfloat16")) return "BF16";
  if (s == "f16" || s.starts_with("float16")) return "FP16";
  if (s.starts_with("f8_") || s.starts_with("float8")) return "FP8";
  if (s == "f32" || s.starts_with("float32")) return "FP32";
  return std::nullopt;
}

bool is_4bit_label(std::string_view label) {
  std::string u = ascii_upper(label);
  return contains(u, "FP4") || contains(u, "INT4");
}

int packed_params_per_element(std::string_view dtype, bool four_bit) {
  return four_bit && is_byte_dtype(dtype) ? 2 : 1;
}

std::optional<std::uint64_t> shape_element_count(const SortedJson& shape) {
  if (!shape.is_array()) return std::nullopt;
  std::uint64_t prod = 1;
  for (const auto& d : shape) {
    if (!d.is_number_unsigned()) return std::nullopt;
    auto v = d.get<std::uint64_t>();
    if (prod != 0 && v > kU64Max / prod) return std::nullopt;
    prod *= v;
  }
  return prod;
}

std::optional<std::uint64_t> parse_layer_index(std::string_view name) {
  // The search by hand: names are short and "layers." is met within a few bytes.
  auto find_layers = [&](std::size_t from) {
    for (std::size_t i = from; i + 7 <= name.size(); ++i) {
      if (name[i] == 'l' && name[i + 1] == 'a' && name[i + 2] == 'y' && name[i + 3] == 'e' &&
          name[i + 4] == 'r' && name[i + 5] == 's' && name[i + 6] == '.') {
        return i;
      }
    }
    return std::string_view::npos;
  };
  std::size_t from = 0;
  while (true) {
    std::size_t pos = find_layers(from);
    if (pos == std::string_view::npos) return std::nullopt;
    from = pos + 1;
    if (pos != 0 && name[pos - 1] != '.') continue;
    std::size_t j = pos + 7;
    std::size_t digits_start = j;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
    if (j == digits_start || j >= name.size() || name[j] != '.') continue;
    std::uint64_t v = 0;
    for (std::size_t k = digits_start; k < j; ++k) {
      auto dgt = static_cast<std::uint64_t>(name[k] - '0');
      if (v > (kU64Max - dgt) / 10) return std::nullopt;  // overflow ends the search
      v = v * 10 + dgt;
    }
    return v;
  }
}

bool is_scale_tensor(std::string_view lower_name) {
  return contains(lower_name, "scale") || contains(lower_name, "global");
}

TensorClass classify_tensor(std::string_view n, std::uint64_t num_layers) {
  return classify_with(n, name_facts(n), num_layers);
}

bool is_safetensors_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::filesystem::path> collect_safetensors_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    if (!iequals_ascii(name.substr(dot + 1), "safetensors")) continue;
    auto p = dir / std::string(name);
    // A listing that says "regular file" has answered already (a link is listed as a link).
    if (e->d_type == DT_REG || is_safetensors_file(p)) out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

namespace detail {

std::optional<HeaderTable> strict_header_table(std::string_view text) {
  if (has_bom_or_nul(text)) return std::nullopt;
  return strict_table(text);
}

std::optional<QbwTable> strict_qbw_table(std::string_view text) {
  if (has_bom_or_nul(text)) return std::nullopt;
  QbwSax sax;
  if (!SortedJson::sax_parse(text.data(), text.data() + text.size(), &sax,
                             nlohmann::detail::input_format_t::json, true)) {
    return std::nullopt;
  }
  QbwTable t;
  t.root_object = sax.root_object;
  t.quant_format = std::move(sax.quant_format);
  t.acc = std::move(sax.acc);
  t.experts_bank = sax.experts_bank;
  return t;
}

}  // namespace detail

namespace {

// The common shape streams through a small window; anything else is read whole and parsed
// strictly.
std::optional<detail::QbwTable> read_qbw_table(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  detail::ReadAtFn read = [fd](char* dst, std::size_t n, std::uint64_t at) -> ssize_t {
    for (;;) {
      ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(at));
      if (got >= 0 || errno != EINTR) return got;
    }
  };
  // A large index is read in parts of at least 2 MiB by a few threads.
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::size_t parts = std::min<std::uint64_t>(
      {2 * std::min(std::max(1u, std::thread::hardware_concurrency()), 8u), size / (2u << 20)});
  detail::QbwTable fast;
  if (detail::fast_qbw(read, size, fast, 96 * 1024, std::max<std::size_t>(parts, 1))) {
    return fast;
  }
  auto text = read_regular_file(file);
  if (!text) return std::nullopt;
  return detail::strict_qbw_table(*text);
}

}  // namespace

std::optional<QbwIndexSummary> read_qbw_index(const std::filesystem::path& dir,
                                              std::optional<double> active_ratio) {
  auto table = read_qbw_table(dir / "quillberg_weight.json");
  if (!table) return std::nullopt;
  QbwIndexSummary out;
  if (!table->root_object) return out;
  bool four_bit = false;
  if (table->quant_format && !iequals_ascii(*table->quant_format, "none")) {
    std::string label = ascii_upper(*table->quant_format);
    label = label.substr(0, label.find('_'));
    four_bit = is_4bit_label(label);
    out.label = std::move(label);
  }
  const QbwAcc& a = table->acc;
  std::uint64_t factor = four_bit ? 2 : 1;
  std::uint64_t total = sat_add(sat_mul(a.packed, factor), a.plain);
  std::uint64_t experts = sat_add(sat_mul(a.experts_packed, factor), a.experts_plain);
  if (total > 0) out.param_count = make_param_count(total, experts, active_ratio);
  if (!out.label && !a.dtype_elements.empty()) {
    out.label = dtype_quant_label(*dominant(a.dtype_elements));
  }
  out.experts_bank = table->experts_bank;
  return out;
}

std::optional<double> estimate_kv_cache_4k(const SortedJson& root) {
  const SortedJson* cfgp = footprint_cfg(root);
  if (!cfgp || !cfgp->is_object()) return std::nullopt;
  const SortedJson& cfg = *cfgp;
  auto layers = number(cfg, "num_hidden_layers");
  if (!layers) return std::nullopt;
  double w = 0;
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
    full = static_cast<double>(types->size()) - swa - linear;
  } else {
    full = *layers;
    auto interval = number(cfg, "full_attention_interval");
    if (interval && *interval > 0) full = std::floor(*layers / *interval);
  }
  double p = 0;
  auto rank = number(cfg, "kv_lora_rank");
  if (rank && *rank > 0) {
    p = *rank + number(cfg, "qk_rope_head_dim").value_or(0.0);
  } else {
    auto h = number(cfg, "num_attention_heads");
    if (!h) return std::nullopt;
    auto kv = number(cfg, "num_key_value_heads");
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
    const std::filesystem::path& dir, bool four_bit, std::optional<double> active_ratio) {
  auto text = read_regular_file(dir / "config.json");
  if (!text) return std::nullopt;
  auto root = parse_json_strict(*text);
  if (!root) return std::nullopt;
  const SortedJson* cfg = footprint_cfg(*root);
  if (!cfg || !cfg->is_object()) return std::nullopt;
  const SortedJson* nl = member(*cfg, "num_hidden_layers");
  if (!nl || !nl->is_number_unsigned()) return std::nullopt;
  std::uint64_t num_layers = nl->get<std::uint64_t>();

  auto files = collect_safetensors_files(dir);
  if (files.empty()) return std::nullopt;
  std::sort(files.begin(), files.end());
  ShardTotals t;
  if (!add_shards(files, num_layers, four_bit, t)) return std::nullopt;
  SafetensorsEstimate out;
  double experts_gib = static_cast<double>(t.experts) / kGiB;
  out.fit.resident_gb = round_to(static_cast<double>(t.resident) / kGiB, 2);
  out.fit.experts_gb = round_to(experts_gib, 1);
  out.fit.expert_layer_gb =
      t.expert_layers.empty()
          ? 0.0
          : round_to(experts_gib / static_cast<double>(t.expert_layers.size()), 2);
  auto kv = estimate_kv_cache_4k(*root);
  out.fit.kv_4k_gb = kv ? round_to(*kv, 2) : 0.0;
  out.param_count = make_param_count(t.params, t.expert_params, active_ratio);
  if (auto d = dominant(t.dtype_bytes)) out.label = dtype_quant_label(*d);
  return out;
}

}  // namespace qb::fit
