#pragma once
// Strict reading of the daemon's answer records: the answer must be an object of the
// record's shape; unknown keys are ignored, repeated keys (rejected by the parser), missing
// required keys, wrong types, null where not allowed and numbers out of range are errors.
// The first error wins; the caller checks error() once after reading every field.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace qb::daemon {

class RecordReader {
 public:
  // record is the name an error uses for a wrong top-level type, e.g. "DaemonStatus".
  RecordReader(const SortedJson& value, std::string_view record);

  bool boolean(std::string_view key, std::optional<bool> dflt);  // dflt none: required
  std::uint64_t u64(std::string_view key, std::optional<std::uint64_t> dflt);
  std::optional<std::uint64_t> nullable_u64(std::string_view key);
  std::optional<std::uint32_t> nullable_u32(std::string_view key);
  std::optional<std::int32_t> nullable_i32(std::string_view key);
  std::string string(std::string_view key);  // required
  std::optional<std::string> nullable_string(std::string_view key);
  std::vector<std::uint32_t> u32_list(std::string_view key);  // absent: empty
  // The member, or null when absent; type checks are the caller's (nested records).
  const SortedJson* member(std::string_view key);

  void fail(std::string message);
  const std::optional<std::string>& error() const { return error_; }

 private:
  const SortedJson* find(std::string_view key, bool required);
  void wrong_type(std::string_view key, const SortedJson& v, std::string_view expected);

  const SortedJson& v_;
  std::optional<std::string> error_;
};

// Parses an answer text strictly (repeated keys rejected) and reads it with read.
// The error is the reader's message, without the "bad daemon response" prefix.
template <class T, class F>
std::expected<T, std::string> read_record_text(std::string_view text, F&& read) {
  auto v = parse_json_strict(text, DuplicateKeys::Reject);
  if (!v) return std::unexpected(v.error());
  return read(*v);
}

}  // namespace qb::daemon
