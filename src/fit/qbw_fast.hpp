#pragma once
// Internal to qb_fit (and its tests): the fast reader of the common shape of the qbw index,
// and the table it and the strict reader give, so the tests can hold the fast reader to the
// strict parser.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::fit::detail {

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

// The strict reader's table (qbw_index.cpp), for the fallback and the tests; nothing when the
// text does not parse.
std::optional<QbwTable> strict_qbw_table(std::string_view text);

}  // namespace qb::fit::detail
