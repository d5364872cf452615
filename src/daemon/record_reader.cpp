/*
 * Reads typed fields out of one JSON object and keeps the first error instead of throwing. The
 * getters look their key up through find, which yields null once an error is kept, so a run of
 * reads needs one error check at its end. Values returned after an error are mere fallbacks.
 */
#include "daemon/record_reader.hpp"

#include <fmt/format.h>

#include <limits>

namespace qb::daemon {

RecordReader::RecordReader(const SortedJson& value, std::string_view record) : v_(value) {
  if (!v_.is_object())
    fail(fmt::format("invalid type: {}, expected struct {}", json_kind_name(v_), record));
}

void RecordReader::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

// A key holding JSON null counts as found; each getter decides whether null is allowed.
const SortedJson* RecordReader::find(std::string_view key, bool required) {
  if (error_) return nullptr;
  auto it = v_.find(key);
  if (it == v_.end()) {
    if (required) fail(fmt::format("missing field `{}`", key));
    return nullptr;
  }
  return &*it;
}

void RecordReader::wrong_type(std::string_view key, const SortedJson& v,
                              std::string_view expected) {
  // Integers are quoted by value: -1 read as u64 gives "integer `-1`", while 1.5 is named by its
  // type only.
  if (v.is_number_integer()) {
    fail(fmt::format("invalid value: integer `{}`, expected {} for field `{}`", v.dump(), expected,
                     key));
  } else {
    fail(fmt::format("invalid type: {}, expected {} for field `{}`", json_kind_name(v), expected,
                     key));
  }
}

bool RecordReader::boolean(std::string_view key, std::optional<bool> dflt) {
  // Having no default makes the field required. The default covers an absent key, not a null or
  // wrongly typed one.
  const SortedJson* m = find(key, !dflt);
  if (!m) return dflt.value_or(false);
  if (!m->is_boolean()) {
    wrong_type(key, *m, "a boolean");
    return false;
  }
  return m->get<bool>();
}

std::uint64_t RecordReader::u64(std::string_view key, std::optional<std::uint64_t> dflt) {
  const SortedJson* m = find(key, !dflt);
  if (!m) return dflt.value_or(0);
  // The parser stores non-negative integers as unsigned, so -1 and 1.0 both fail here.
  if (!m->is_number_unsigned()) {
    wrong_type(key, *m, "u64");
    return 0;
  }
  return m->get<std::uint64_t>();
}

std::optional<std::uint64_t> RecordReader::nullable_u64(std::string_view key) {
  const SortedJson* m = find(key, false);
  if (!m || m->is_null()) return std::nullopt;
  if (!m->is_number_unsigned()) {
    wrong_type(key, *m, "u64");
    return std::nullopt;
  }
  return m->get<std::uint64_t>();
}

std::optional<std::uint32_t> RecordReader::nullable_u32(std::string_view key) {
  const SortedJson* m = find(key, false);
  if (!m || m->is_null()) return std::nullopt;
  // Checked before the cast, which would wrap: 4294967295 passes, 4294967296 would become 0.
  if (!m->is_number_unsigned() ||
      m->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    if (m->is_number_unsigned())
      fail(fmt::format("invalid value: integer `{}`, expected u32 for field `{}`", m->dump(), key));
    else
      wrong_type(key, *m, "u32");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(m->get<std::uint64_t>());
}

std::optional<std::int32_t> RecordReader::nullable_i32(std::string_view key) {
  const SortedJson* m = find(key, false);
  if (!m || m->is_null()) return std::nullopt;
  bool in_range = false;
  std::int64_t value = 0;
  // Unsigned comes first because is_number_integer is true for it too. Comparing as unsigned keeps
  // 18446744073709551615 from passing as -1.
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    in_range = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    value = static_cast<std::int64_t>(u);
  } else if (m->is_number_integer()) {
    value = m->get<std::int64_t>();
    in_range = value >= std::numeric_limits<std::int32_t>::min() &&
               value <= std::numeric_limits<std::int32_t>::max();
  }
  // Floats, strings and other types arrive here with in_range still false.
  if (!in_range) {
    wrong_type(key, *m, "i32");
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::string RecordReader::string(std::string_view key) {
  const SortedJson* m = find(key, true);
  if (!m) return {};
  if (!m->is_string()) {
    wrong_type(key, *m, "a string");
    return {};
  }
  return m->get<std::string>();
}

std::optional<std::string> RecordReader::nullable_string(std::string_view key) {
  const SortedJson* m = find(key, false);
  if (!m || m->is_null()) return std::nullopt;
  if (!m->is_string()) {
    wrong_type(key, *m, "a string");
    return std::nullopt;
  }
  return m->get<std::string>();
}

std::vector<std::uint32_t> RecordReader::u32_list(std::string_view key) {
  std::vector<std::uint32_t> out;
  // An absent key gives an empty list, but null is an error, unlike in the nullable getters.
  const SortedJson* m = find(key, false);
  if (!m) return out;
  if (!m->is_array()) {
    wrong_type(key, *m, "a sequence");
    return out;
  }
  for (const auto& item : *m) {
    if (!item.is_number_unsigned() ||
        item.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      // One bad item discards the whole list: [1, -2, 3] returns empty, with -2 in the error.
      wrong_type(key, item, "u32");
      return {};
    }
    out.push_back(static_cast<std::uint32_t>(item.get<std::uint64_t>()));
  }
  return out;
}

// Null means absent or an earlier error; a JSON null comes back as a valid pointer.
const SortedJson* RecordReader::member(std::string_view key) {
  return find(key, false);
}

}  // namespace qb::daemon
