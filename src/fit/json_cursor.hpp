#pragma once
// Internal to qb_fit: the cursor both fast readers (safetensors headers, the qbw index) walk
// their JSON with. It reads only the common shape: every step fails rather than guess, and a
// failure only means "not the common shape" (the caller falls back to the strict parser).
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace qb::fit::detail {

inline constexpr int kMaxJsonDepth = 64;

// String bytes the fast reader takes as they are: printable ASCII less '"' and '\'. An escape,
// a control character or any byte above 0x7F sends the text to the strict parser, which
// checks them (and UTF-8) its own way.
inline constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// A cursor over [p, e).
struct Cursor {
  const char* p;
  const char* e;

  void ws() {
    // Most tokens follow one another directly: one test in the usual case.
    while (p < e && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
      ++p;
    }
  }
  bool eat(char c) {
    ws();
    if (p < e && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  bool str(std::string_view& out) {
    if (!eat('"')) return false;
    const char* s = p;
    // Eight bytes at a time while none is a quote, a backslash, a control byte or above 0x7F.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (e - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      std::uint64_t q = x ^ (kOnes * '"'), b = x ^ (kOnes * '\\');
      std::uint64_t odd = ((x - kOnes * 0x20) | (q - kOnes) | (b - kOnes) | x) & kHigh;
      if (odd) {
        // A borrow only marks bytes above a marked one: the lowest mark is a real stop.
        p += __builtin_ctzll(odd) / 8;
        break;
      }
      p += 8;
    }
    while (p < e && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
    if (p >= e || *p != '"') return false;
    out = std::string_view(s, static_cast<std::size_t>(p - s));
    ++p;
    return true;
  }
  // An unsigned integer as JSON writes it; leading zeros and values past 64 bits (which the
  // strict parser reads as floats) fail.
  bool uint(std::uint64_t& v) {
    ws();
    if (p >= e || *p < '0' || *p > '9') return false;
    if (*p == '0') {
      ++p;
      v = 0;
      return p >= e || *p < '0' || *p > '9';
    }
    // Nineteen digits always fit in 64 bits; only a twentieth needs the overflow test.
    const char* lim = e - p > 19 ? p + 19 : e;
    std::uint64_t x = 0;
    while (p < lim && static_cast<unsigned char>(*p - '0') < 10) {
      x = x * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
    }
    if (p < e && *p >= '0' && *p <= '9') {
      auto d = static_cast<std::uint64_t>(*p - '0');
      if (x > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
      x = x * 10 + d;
      ++p;
      if (p < e && *p >= '0' && *p <= '9') return false;
    }
    v = x;
    return true;
  }
  // The quoted key k (given with its quotes) when it comes next; nothing is consumed
  // otherwise.
  template <std::size_t N>
  bool key(const char (&k)[N]) {
    constexpr std::size_t n = N - 1;
    static_assert(n <= 16);
    ws();
    if (static_cast<std::size_t>(e - p) < n) return false;
    if constexpr (n >= 8) {
      // Two eight-byte words, overlapping when shorter than 16: no library call.
      std::uint64_t a, b, x, y;
      std::memcpy(&a, p, 8);
      std::memcpy(&x, k, 8);
      std::memcpy(&b, p + n - 8, 8);
      std::memcpy(&y, k + n - 8, 8);
      if (a != x || b != y) return false;
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != k[i]) return false;
      }
    }
    p += n;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(e - p) < w.size() || std::memcmp(p, w.data(), w.size()) != 0) {
      return false;
    }
    p += w.size();
    return true;
  }
  bool skip(int depth) {
    if (depth > kMaxJsonDepth) return false;
    ws();
    if (p >= e) return false;
    std::string_view s;
    std::uint64_t u = 0;
    switch (*p) {
      case '{':
        ++p;
        if (eat('}')) return true;
        do {
          if (!str(s) || !eat(':') || !skip(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      case '[':
        ++p;
        if (eat(']')) return true;
        do {
          if (!skip(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      case '"':
        return str(s);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return uint(u);
    }
  }
  // [u, ...]: the product, none past 64 bits (as shape_element_count).
  bool shape(std::optional<std::uint64_t>& elements) {
    if (!eat('[')) return false;
    if (eat(']')) {
      elements = 1;
      return true;
    }
    std::uint64_t prod = 1;
    bool fits = true;
    do {
      std::uint64_t v = 0;
      if (!uint(v)) return false;
      // Overflow as the strict rule tests it (a zero product never overflows again).
      std::uint64_t next = 0;
      if (__builtin_mul_overflow(prod, v, &next)) fits = false;
      prod = next;
    } while (eat(','));
    if (!eat(']')) return false;
    elements = fits ? std::optional<std::uint64_t>(prod) : std::nullopt;
    return true;
  }
  bool at_end() {
    ws();
    return p == e;
  }
};

}  // namespace qb::fit::detail
