#pragma once
// Internal to qb_fit (and its tests): the fast readers of the common shape of safetensors
// headers and of the qbw index, and the tables both readers give, so the tests can hold the
// fast reader to the strict stream parser.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::fit::detail {

// One tensor of a safetensors header as the fast reader saw it: views into the header text.
struct TensorView {
  std::string_view name;
  std::string_view dtype;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> elements;
};

// Fills out from a header of the common shape: a flat object of entries with a string dtype,
// a shape of unsigned integers and two unsigned data_offsets (end >= start), plus any
// "__metadata__"; plain ASCII strings, unsigned integers, no repeated names. False for
// anything else (out is then meaningless): the caller falls back to the strict parser, which
// gives the answer for every other text.
// seen is scratch for the repeated-name check, reused from header to header.
bool fast_header(std::string_view text, std::vector<TensorView>& out,
                 std::vector<std::uint32_t>& seen);

// What the qbw reader keeps of the index.
struct QbwAcc {
  std::uint64_t packed = 0;  // elements of 1-byte dtypes (two per element when 4-bit)
  std::uint64_t plain = 0;   // elements of other dtypes
  std::uint64_t experts_packed = 0;
  std::uint64_t experts_plain = 0;
  std::map<std::string, std::uint64_t, std::less<>> dtype_elements;
};
struct QbwTable {
  bool root_object = false;
  std::optional<std::string> quant_format;
  QbwAcc acc;
  bool experts_bank = false;
};

bool is_byte_dtype(std::string_view dtype);
bool has_ascii_upper(std::string_view s);
// Saturating, so sums do not depend on grouping.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);

// Reads up to n bytes at offset at into dst: the count, 0 at the end, below 0 on an error.
using ReadAtFn = std::function<ssize_t(char* dst, std::size_t n, std::uint64_t at)>;
// The index read through small windows, so a large index never needs a buffer of its own
// size. With parts > 1 the tensors array is split among that many threads at guessed entry
// starts; each guess is proven by the previous part's parse reaching it exactly, else the
// whole is read again in one part. size is the file's size as last seen (a guide only; the
// end of the stream decides). False when the text is not of the common shape (or holds a
// NUL, begins with a byte-order mark, or a read fails): the caller falls back to the strict
// parser.
// parts_used, when given, receives the number of parts the answer came from.
bool fast_qbw(const ReadAtFn& read, std::uint64_t size, QbwTable& out,
              std::size_t window = 96 * 1024, std::size_t parts = 1,
              std::size_t* parts_used = nullptr);

// The parts reading with its part starts given (ascending, the first 0), so the tests can feed
// it any boundaries: true only when every start is proven by the part before it reaching it
// exactly, and then the sums are those of a one-part reading.
bool fast_qbw_at_starts(const ReadAtFn& read, QbwTable& out, std::size_t window,
                        const std::vector<std::uint64_t>& starts);

// The strict parsers' results, for the fallback and the tests. A header table is
// nothing when the text does not parse or its root is not an object.
struct TensorRec {
  bool valid = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> elements;
  std::string dtype;
  bool operator==(const TensorRec&) const = default;
};
using HeaderTable = std::map<std::string, TensorRec>;
std::optional<HeaderTable> strict_header_table(std::string_view text);
std::optional<HeaderTable> fast_header_table(std::string_view text);
// The qbw table; nothing when the text does not parse.
std::optional<QbwTable> strict_qbw_table(std::string_view text);

}  // namespace qb::fit::detail
