// Shard reading: the header of every safetensors shard of a checkpoint, summed by tensor
// class. The common header shape takes the fast reader; any other text the strict one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "common/parallel.hpp"
#include "common/text.hpp"
#include "fit/file_read.hpp"
#include "fit/fit_internal.hpp"
#include "fit/header_fast.hpp"

namespace qb::fit {

using namespace internal;
using detail::TensorRec;

namespace {

constexpr std::uint64_t kMaxHeader = 536870912;  // 512 MiB

// What one reading thread reuses from shard to shard.
struct ShardScratch {
  std::string buf;
  std::string lower;
  std::vector<detail::TensorView> views;
  std::vector<std::uint32_t> seen;
};

bool read_header(const std::filesystem::path& file, std::string& buf) {
  auto opened = open_regular_file(file);
  if (!opened) return false;
  int fd = opened->fd.get();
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
  std::uint64_t size = opened->size;
  if (size < 8 || n > size - 8) return false;
  // Not zero-filled: the header is read whole or the shard fails.
  // (The size is returned explicitly: libstdc++ 12 hands the operation the capacity.)
  auto len = static_cast<std::size_t>(n);
  buf.resize_and_overwrite(len, [len](char*, std::size_t) { return len; });
  return pread_all(buf.data(), buf.size(), 8);
}

// The strict reader: the whole header parsed, then each entry read. Repeated names and fields:
// the last counts, as in the parser itself. (No filtering callback: nlohmann rescans the
// parent container after every object it keeps, which is quadratic in the number of tensors.)
std::optional<detail::HeaderTable> strict_table(std::string_view text) {
  SortedJson root =
      SortedJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  detail::HeaderTable out;
  for (const auto& [name, entry] : root.items()) {
    if (name == "__metadata__") continue;
    TensorRec& rec = out[name];
    if (!entry.is_object()) continue;  // an invalid entry
    if (auto it = entry.find("dtype"); it != entry.end() && it->is_string())
      rec.dtype = it->get<std::string>();
    if (auto it = entry.find("shape"); it != entry.end()) rec.elements = shape_element_count(*it);
    if (auto it = entry.find("data_offsets"); it != entry.end() && it->is_array() &&
                                              it->size() >= 2 && (*it)[0].is_number_unsigned() &&
                                              (*it)[1].is_number_unsigned()) {
      auto start = (*it)[0].get<std::uint64_t>(), end = (*it)[1].get<std::uint64_t>();
      rec.valid = end >= start;
      rec.size = rec.valid ? end - start : 0;
    }
  }
  return out;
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

bool read_shard(const std::filesystem::path& file, std::uint64_t num_layers, bool four_bit,
                ShardScratch& sc, ShardTotals& t) {
  if (!read_header(file, sc.buf)) return false;
  if (has_bom_or_nul(sc.buf)) return false;
  if (detail::fast_header(sc.buf, sc.views, sc.seen)) {
    for (const auto& v : sc.views) {
      // Fast-path names are ASCII: ASCII lower case is the Unicode one, and most names
      // are lower case already.
      std::string_view lower = v.name;
      if (has_ascii_upper(lower)) {
        text::ascii_lower_into(v.name, sc.lower);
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
    count_tensor(text::to_lower(name), rec.size, rec.elements, rec.dtype, num_layers, four_bit, t);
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

// Through the memo: the sums of a shard it knows, else the shard read and its sums kept.
bool add_shard(const std::filesystem::path& file, std::uint64_t num_layers, bool four_bit,
               ShardScratch& sc, ShardTotals& t, ShardMemo* memo) {
  if (!memo) return read_shard(file, num_layers, four_bit, sc, t);
  ShardMemo::Impl& m = memo->impl();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;  // it could not be read either
  const FileStamp stamp = stamp_of(st);
  if (m.last) {
    const auto& known = m.last->impl().kept;  // sealed: no one writes it any more
    if (auto it = known.find(stamp); it != known.end() && it->second->num_layers == num_layers &&
                                     it->second->four_bit == four_bit) {
      merge(t, ShardTotals(it->second->totals));
      std::lock_guard lock(m.mu);
      m.kept.try_emplace(stamp, it->second);
      ++m.reused;
      return true;
    }
  }
  auto one = std::make_shared<KeptShard>(KeptShard{num_layers, four_bit, {}});
  if (!read_shard(file, num_layers, four_bit, sc, one->totals)) return false;
  merge(t, ShardTotals(one->totals));
  std::lock_guard lock(m.mu);
  ++m.read;
  if (stamp.ctime_ns < m.keep_before_ns) m.kept.insert_or_assign(stamp, std::move(one));
  return true;
}

}  // namespace

ShardMemo::ShardMemo(std::shared_ptr<const ShardMemo> last, std::int64_t keep_before_ns)
    : impl_(std::make_unique<Impl>()) {
  impl_->last = std::move(last);
  impl_->keep_before_ns = keep_before_ns;
}

ShardMemo::~ShardMemo() = default;

void ShardMemo::carry(const FileStamp& stamp) {
  if (!impl_->last) return;
  const auto& known = impl_->last->impl().kept;
  auto it = known.find(stamp);
  if (it == known.end()) return;
  std::lock_guard lock(impl_->mu);
  impl_->kept.try_emplace(stamp, it->second);
}

void ShardMemo::seal() {
  std::lock_guard lock(impl_->mu);
  impl_->last.reset();
}

std::size_t ShardMemo::kept() const {
  std::lock_guard lock(impl_->mu);
  return impl_->kept.size();
}

std::size_t ShardMemo::reused() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reused;
}

std::size_t ShardMemo::read() const {
  std::lock_guard lock(impl_->mu);
  return impl_->read;
}

namespace internal {

// Shards are independent and the sums do not depend on order, so a checkpoint of many shards
// is read by a few threads; any bad shard still spoils the whole estimate.
bool add_shards(const std::vector<std::filesystem::path>& files, std::uint64_t num_layers,
                bool four_bit, ShardTotals& out, ShardMemo* memo) {
  constexpr std::size_t kShardsPerThread = 8;
  std::size_t threads = parallel_threads(files.size(), kShardsPerThread);
  if (threads <= 1) {
    ShardScratch sc;
    for (const auto& f : files) {
      if (!add_shard(f, num_layers, four_bit, sc, out, memo)) return false;
    }
    return true;
  }
  std::vector<ShardTotals> parts(threads);
  std::vector<ShardScratch> scratch(threads);
  bool ok = parallel_for(files.size(), threads, [&](std::size_t k, std::size_t w) {
    return add_shard(files[k], num_layers, four_bit, scratch[w], parts[w], memo);
  });
  if (!ok) return false;
  for (auto& p : parts) merge(out, std::move(p));
  return true;
}

}  // namespace internal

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
    if (!text::iequals_ascii(name.substr(dot + 1), "safetensors")) continue;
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

}  // namespace detail

}  // namespace qb::fit
