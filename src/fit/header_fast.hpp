#pragma once
// Internal to qb_fit (and its tests): the fast reader of the common shape of safetensors
// headers, and the table it and the strict parser give, so the tests can hold the fast reader
// to the strict stream parser.
#include <cstdint>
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

// The strict parser's results, for the fallback and the tests. A header table is nothing
// when the text does not parse or its root is not an object.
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

}  // namespace qb::fit::detail
