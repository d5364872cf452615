#pragma once
// JSON types and the one strict reader every module uses.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qb {

// Records whose key order is fixed (answers to the page, events).
using Json = nlohmann::ordered_json;
// Documents read into byte-ordered maps, request bodies written with sorted keys.
using SortedJson = nlohmann::json;

enum class DuplicateKeys {
  LastWins,  // files: a repeated key keeps its last value
  Reject,    // daemon answers, tray labels: a repeated key is an error
};

// No document of this system comes near it; deeper text is refused before it is read, so
// nothing that walks a parsed value (copies, serialisation) can run out of stack.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses the whole text as one JSON value. Unlike a bare nlohmann parse it refuses a
// leading byte-order mark and any NUL byte (nlohmann skips the first and stops at the
// second), and trailing text, and nesting deeper than kMaxJsonDepth ("JSON nested deeper than 256
// levels at line L column C"). With DuplicateKeys::Reject the error is "duplicate field `k`".
std::expected<SortedJson, std::string> parse_json_strict(
    std::string_view text, DuplicateKeys dup = DuplicateKeys::LastWins);
std::expected<Json, std::string> parse_ordered_json_strict(
    std::string_view text, DuplicateKeys dup = DuplicateKeys::LastWins);

// Parses like LastWins and names the first repeated key in repeated_key (empty when none),
// for decoders whose callers answer a repeated key themselves.
std::expected<Json, std::string> parse_ordered_json_strict_noting(std::string_view text,
                                                                  std::string& repeated_key);

// Serialises for the page or a log: invalid UTF-8 in strings is replaced, never thrown.
std::string dump_json(const Json& v, int indent = -1);
std::string dump_json(const SortedJson& v, int indent = -1);

// Converts between the two kinds, keeping the source's key order.
Json to_ordered(const SortedJson& v);
SortedJson to_sorted(const Json& v);

// A JSON value's kind as a reader names it: "null", "a boolean", "a string", ...
std::string json_kind_name(const SortedJson& v);
std::string json_kind_name(const Json& v);

// A value that may be absent (an optional, a pointer) as JSON: null when it is, else the value,
// or what `to_json` makes of it.
template <class Maybe>
Json json_or_null(const Maybe& v) {
  return v ? Json(*v) : Json(nullptr);
}
template <class Maybe, class ToJson>
Json json_or_null(const Maybe& v, ToJson&& to_json) {
  return v ? Json(std::invoke(std::forward<ToJson>(to_json), *v)) : Json(nullptr);
}

}  // namespace qb
