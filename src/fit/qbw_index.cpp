// The qbw index (quillberg_weight.json): parameter counts, the quantisation label and the
// experts bank of a converted checkpoint. The common shape streams through the fast reader;
// any other text the strict one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/parallel.hpp"
#include "common/text.hpp"
#include "fit/file_read.hpp"
#include "fit/fit_internal.hpp"
#include "fit/qbw_fast.hpp"

namespace qb::fit {

using namespace internal;
using detail::QbwAcc;

namespace {

std::optional<std::uint64_t> unsigned_member(const SortedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string string_member(const SortedJson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void add_entry(const SortedJson& entry, QbwAcc& acc) {
  if (!entry.is_object()) return;  // no shape: skipped
  if (is_scale_tensor(text::to_lower(string_member(entry, "name")))) return;
  auto shape = entry.find("shape");
  if (shape == entry.end()) return;
  auto n = shape_element_count(*shape);
  if (!n) return;
  std::string dtype = string_member(entry, "dtype");
  bool byte = is_byte_dtype(dtype);
  auto& sum = byte ? acc.packed : acc.plain;
  sum = sat_add(sum, *n);
  if (string_member(entry, "kind") == "experts_bank") {
    auto& e = byte ? acc.experts_packed : acc.experts_plain;
    e = sat_add(e, *n);
  }
  auto& d = acc.dtype_elements[dtype];
  d = sat_add(d, *n);
}

}  // namespace

namespace detail {

// The strict reader: the whole index parsed, then quant_format, the tensors and
// counts.experts_bank read. Repeated members: the last counts, as in the parser itself. (No
// filtering callback: nlohmann rescans the parent container after every object it keeps, which
// is quadratic in the length of the tensors array.)
std::optional<QbwTable> strict_qbw_table(std::string_view text) {
  if (has_bom_or_nul(text)) return std::nullopt;
  SortedJson root =
      SortedJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::nullopt;
  QbwTable t;
  if (!root.is_object()) return t;  // a non-object root: an empty summary
  t.root_object = true;
  if (auto it = root.find("quant_format"); it != root.end() && it->is_string())
    t.quant_format = it->get<std::string>();
  if (auto it = root.find("tensors"); it != root.end() && it->is_array()) {
    for (const auto& entry : *it) add_entry(entry, t.acc);
  }
  if (auto it = root.find("counts"); it != root.end() && it->is_object()) {
    auto n = unsigned_member(*it, "experts_bank");
    t.experts_bank = n && *n > 0;
  }
  return t;
}

}  // namespace detail

namespace {

// The common shape streams through a small window; anything else is read whole and parsed
// strictly.
std::optional<detail::QbwTable> read_qbw_table(const std::filesystem::path& file) {
  auto opened = open_regular_file(file);
  if (!opened) return std::nullopt;
  int fd = opened->fd.get();
  detail::ReadAtFn read = [fd](char* dst, std::size_t n, std::uint64_t at) -> ssize_t {
    for (;;) {
      ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(at));
      if (got >= 0 || errno != EINTR) return got;
    }
  };
  // A large index is read in parts of at least 2 MiB by a few threads.
  std::uint64_t size = opened->size;
  std::size_t parts = std::min<std::uint64_t>(2 * parallel_threads(SIZE_MAX), size / (2u << 20));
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
  if (table->quant_format && !text::iequals_ascii(*table->quant_format, "none")) {
    std::string label = text::ascii_upper(*table->quant_format);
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

}  // namespace qb::fit
