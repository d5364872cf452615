/*
 * Turns JSON text into values, and values back into text or into the other key-order type. Reading
 * goes through one template for both value types: it screens the raw text, hands it to nlohmann
 * and turns a parser exception into an error string. The screening has to come first, because the
 * converters further down recurse once per nesting level and rely on the depth being bounded.
 */
#include "common/json.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <vector>

namespace qb {
namespace {

// Finds the first opening bracket past the depth limit, outside strings. The reader itself
// does not recurse, but everything that walks a value afterwards does.
std::optional<std::string> too_deep(std::string_view text) {
  std::size_t depth = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash shields just the byte after it. In the string "a\"[" the escaped quote does not
    // close the string, so the bracket behind it is not counted.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c == '[' || c == '{') {
      // 256 open brackets pass and the 257th is reported. The column is counted in bytes from 1,
      // because line_start is the index just after the last newline.
      if (++depth > kMaxJsonDepth) {
        return fmt::format("JSON nested deeper than {} levels at line {} column {}", kMaxJsonDepth,
                           line, i - line_start + 1);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A surplus closer leaves the unsigned depth at zero instead of wrapping it. Bracket kinds
      // are not matched here; mismatches are left for the parser to report.
      --depth;
    }
  }
  return std::nullopt;
}

// With noted set, a repeated key is handed back beside the parsed value instead of becoming an
// error. It is written only on the Reject path and only after a successful parse, so a failure
// leaves it as the caller set it.
template <class J>
std::expected<J, std::string> parse_impl(std::string_view text, DuplicateKeys dup,
                                         std::string* noted = nullptr) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return std::unexpected("expected value at line 1 column 1 (byte-order mark)");
  }
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected("unexpected NUL byte in JSON text");
  }
  if (auto deep = too_deep(text)) return std::unexpected(std::move(*deep));
  std::string duplicate;
  try {
    if (dup == DuplicateKeys::LastWins) {
      return J::parse(text.begin(), text.end());
    }
    // Holds one key set per object still open, so just the keys of the same object are compared:
    // {"a":{"a":1}} passes, while {"a":1,"a":2} is a repeat.
    std::vector<std::set<std::string>> keys;
    typename J::parser_callback_t cb = [&](int depth, nlohmann::detail::parse_event_t ev,
                                           J& parsed) -> bool {
      (void)depth;
      using E = nlohmann::detail::parse_event_t;
      if (ev == E::object_start) {
        keys.emplace_back();
      } else if (ev == E::object_end) {
        if (!keys.empty()) keys.pop_back();
      } else if (ev == E::key && !keys.empty()) {
        const auto& k = parsed.template get_ref<const std::string&>();
        if (!keys.back().insert(k).second && duplicate.empty()) duplicate = k;
      }
      // Returning false would make the parser discard the element. Keeping everything means a
      // repeated key ends up with its last value when the repeat is only noted.
      return true;
    };
    J out = J::parse(text.begin(), text.end(), cb);
    if (noted) {
      *noted = std::move(duplicate);
      return out;
    }
    // Checked after the whole text has parsed, so a syntax error anywhere, even behind the
    // repeated key, is the error that gets reported.
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

template <class J>
std::string kind_impl(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return "a boolean";
    case J::value_t::string:
      return "a string";
    case J::value_t::array:
      return "a sequence";
    case J::value_t::object:
      return "a map";
    // The parser stores integers without a minus sign as unsigned, so a parsed 5 is "an unsigned
    // integer" and -5 is "an integer".
    case J::value_t::number_integer:
      return "an integer";
    case J::value_t::number_unsigned:
      return "an unsigned integer";
    case J::value_t::number_float:
      return "a floating point number";
    case J::value_t::binary:
      return "bytes";
    default:
      return "a value";
  }
}

}  // namespace

std::expected<SortedJson, std::string> parse_json_strict(std::string_view text, DuplicateKeys dup) {
  return parse_impl<SortedJson>(text, dup);
}

std::expected<Json, std::string> parse_ordered_json_strict(std::string_view text,
                                                           DuplicateKeys dup) {
  return parse_impl<Json>(text, dup);
}

std::expected<Json, std::string> parse_ordered_json_strict_noting(std::string_view text,
                                                                  std::string& repeated_key) {
  // Cleared up front so that a failed parse cannot leave the key of an earlier call behind.
  repeated_key.clear();
  return parse_impl<Json>(text, DuplicateKeys::Reject, &repeated_key);
}

std::string dump_json(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json(const SortedJson& v, int indent) {
  return v.dump(indent, ' ', false, SortedJson::error_handler_t::replace);
}

// Signed and unsigned integers are copied through their own types, so 18446744073709551615
// survives unchanged. Kinds without a case here, such as binary, become null.
Json to_ordered(const SortedJson& v) {
  switch (v.type()) {
    case SortedJson::value_t::object: {
      Json o = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_ordered(it.value());
      return o;
    }
    case SortedJson::value_t::array: {
      Json a = Json::array();
      for (const auto& e : v) a.push_back(to_ordered(e));
      return a;
    }
    case SortedJson::value_t::string:
      return v.get<std::string>();
    case SortedJson::value_t::boolean:
      return v.get<bool>();
    case SortedJson::value_t::number_integer:
      return v.get<std::int64_t>();
    case SortedJson::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case SortedJson::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

SortedJson to_sorted(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      SortedJson o = SortedJson::object();
      // The target map sorts its keys by bytes, so {"b":1,"a":2} is walked as a, then b
      // afterwards.
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_sorted(it.value());
      return o;
    }
    case Json::value_t::array: {
      SortedJson a = SortedJson::array();
      for (const auto& e : v) a.push_back(to_sorted(e));
      return a;
    }
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      return nullptr;
  }
}

std::string json_kind_name(const SortedJson& v) {
  return kind_impl(v);
}
std::string json_kind_name(const Json& v) {
  return kind_impl(v);
}

}  // namespace qb
