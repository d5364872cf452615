#include "fit/header_fast.hpp"

#include <cstring>

#include "fit/json_cursor.hpp"

namespace qb::fit::detail {
namespace {

bool header_entry(Cursor& c, TensorView& t) {
  if (!c.eat('{')) return false;
  bool dtype = false, shape = false, offsets = false;
  do {
    // Keys are matched whole as quoted literals first: the common spelling needs no scan.
    std::string_view k;
    if (c.key("\"dtype\"")) {
      k = "dtype";
    } else if (c.key("\"shape\"")) {
      k = "shape";
    } else if (c.key("\"data_offsets\"")) {
      k = "data_offsets";
    } else {
      return false;  // other members (or an escaped spelling): the strict parser decides
    }
    if (!c.eat(':')) return false;
    if (k == "dtype" && !dtype) {
      dtype = true;
      if (!c.str(t.dtype)) return false;
    } else if (k == "shape" && !shape) {
      shape = true;
      if (!c.shape(t.elements)) return false;
    } else if (k == "data_offsets" && !offsets) {
      offsets = true;
      std::uint64_t a = 0, b = 0;
      if (!c.eat('[') || !c.uint(a) || !c.eat(',') || !c.uint(b) || !c.eat(']') || b < a) {
        return false;
      }
      t.size = b - a;
    } else {
      return false;  // repeated members
    }
  } while (c.eat(','));
  return c.eat('}') && dtype && offsets;
}

// Word-at-a-time hash of a name for the repeated-name check.
std::size_t name_hash(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  std::uint64_t w = 0;
  if (s.size() >= 8) {
    std::memcpy(&w, s.data() + s.size() - 8, 8);  // the last eight bytes, overlapping
  } else {
    for (; i < s.size(); ++i) w = w << 8 | static_cast<unsigned char>(s[i]);
  }
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

}  // namespace

bool fast_header(std::string_view text, std::vector<TensorView>& out,
                 std::vector<std::uint32_t>& seen) {
  out.clear();
  Cursor c{text.data(), text.data() + text.size()};
  if (!c.eat('{')) return false;
  if (!c.eat('}')) {
    bool metadata = false;
    do {
      std::string_view key;
      if (!c.str(key) || !c.eat(':')) return false;
      if (key == "__metadata__") {
        if (metadata || !c.skip(1)) return false;
        metadata = true;
        continue;
      }
      TensorView& t = out.emplace_back();
      t.name = key;
      if (!header_entry(c, t)) return false;
    } while (c.eat(','));
    if (!c.eat('}')) return false;
  }
  if (!c.at_end()) return false;
  // Repeated names (the last counts) are rare: the strict parser takes them. An open
  // addressing set of indices, its storage reused.
  std::size_t cap = 16;
  while (cap < out.size() * 2) cap *= 2;
  seen.assign(cap, 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t slot = name_hash(out[i].name) & (cap - 1);
    while (seen[slot] != 0) {
      if (out[seen[slot] - 1].name == out[i].name) return false;
      slot = (slot + 1) & (cap - 1);
    }
    seen[slot] = static_cast<std::uint32_t>(i + 1);
  }
  return true;
}

std::optional<HeaderTable> fast_header_table(std::string_view text) {
  std::vector<TensorView> views;
  std::vector<std::uint32_t> seen;
  if (!fast_header(text, views, seen)) return std::nullopt;
  HeaderTable t;
  for (const auto& v : views) {
    t[std::string(v.name)] = TensorRec{true, v.size, v.elements, std::string(v.dtype)};
  }
  return t;
}

}  // namespace qb::fit::detail
