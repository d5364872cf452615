#include "fit/header_fast.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/parallel.hpp"
#include "common/text.hpp"
#include "fit/file_read.hpp"
#include "fit/footprint.hpp"

namespace qb::fit::detail {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr int kMaxDepth = 64;

// String bytes the fast reader takes as they are: printable ASCII less '"' and '\'. An escape,
// a control character or any byte above 0x7F sends the text to the strict parser, which
// checks them (and UTF-8) its own way.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

// A cursor over [p, e). Every step fails rather than guess: a failure only means "not the
// common shape".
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
    while (p < e && kPlain[static_cast<unsigned char>(*p)]) ++p;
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
      if (x > (kU64Max - d) / 10) return false;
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
    if (depth > kMaxDepth) return false;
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

// A window over a stream: refilled at the points between values the reader chooses, so views
// taken inside one value stay valid until the next refill.
class Window {
 public:
  Window(const ReadAtFn& read, std::size_t cap, std::uint64_t at)
      : read_(read), buf_(cap), next_(at) {
    c.p = c.e = buf_.data();
  }
  Cursor c{};

  // Keeps at least half a window ahead of the cursor while the stream lasts. False on a read
  // error or a NUL byte.
  bool refill() {
    auto left = static_cast<std::size_t>(c.e - c.p);
    if (eof_ || left >= buf_.size() / 2) return true;
    std::memmove(buf_.data(), c.p, left);
    char* end = buf_.data() + left;
    char* const limit = buf_.data() + buf_.size();
    while (!eof_ && end < limit) {
      ssize_t n = read_(end, static_cast<std::size_t>(limit - end), next_);
      if (n < 0) return false;
      if (n == 0) {
        eof_ = true;
        break;
      }
      if (std::memchr(end, 0, static_cast<std::size_t>(n))) return false;
      end += n;
      next_ += static_cast<std::uint64_t>(n);
    }
    c.p = buf_.data();
    c.e = end;
    return true;
  }
  bool eof() const { return eof_; }
  // File offset of the cursor.
  std::uint64_t offset() const { return next_ - static_cast<std::uint64_t>(c.e - c.p); }

 private:
  const ReadAtFn& read_;
  std::vector<char> buf_;
  std::uint64_t next_;
  bool eof_ = false;
};

// is_scale_tensor of a lower-cased name, without the library searches' call overhead.
bool scale_or_global(std::string_view n) {
  for (std::size_t i = 0; i + 5 <= n.size(); ++i) {
    if (n[i] == 's' && n[i + 1] == 'c' && n[i + 2] == 'a' && n[i + 3] == 'l' && n[i + 4] == 'e') {
      return true;
    }
    if (n[i] == 'g' && i + 6 <= n.size() && n[i + 1] == 'l' && n[i + 2] == 'o' && n[i + 3] == 'b' &&
        n[i + 4] == 'a' && n[i + 5] == 'l') {
      return true;
    }
  }
  return false;
}

// s == "experts_bank", as two word compares.
bool is_experts_bank(std::string_view s) {
  constexpr char kLit[] = "experts_bank";
  if (s.size() != sizeof kLit - 1) return false;
  std::uint64_t a, b, x, y;
  std::memcpy(&a, s.data(), 8);
  std::memcpy(&x, kLit, 8);
  std::memcpy(&b, s.data() + s.size() - 8, 8);
  std::memcpy(&y, kLit + sizeof kLit - 9, 8);
  return a == x && b == y;
}

class QbwReader {
 public:
  explicit QbwReader(QbwTable& out) : out_(out) {}

  bool entry(Cursor& c) {
    if (!c.eat('{')) return false;
    std::string_view name, dtype, kind;
    std::optional<std::uint64_t> shape;
    bool has_name = false, has_dtype = false, has_shape = false, has_kind = false;
    if (!c.eat('}')) {
      do {
        // The usual keys are matched whole as quoted literals; any other goes through str.
        enum { kName, kDtype, kShape, kKind, kOther } which = kOther;
        if (c.key("\"name\"")) {
          which = kName;
        } else if (c.key("\"dtype\"")) {
          which = kDtype;
        } else if (c.key("\"shape\"")) {
          which = kShape;
        } else if (c.key("\"kind\"")) {
          which = kKind;
        } else {
          std::string_view k;
          if (!c.str(k)) return false;
          which = k == "name"    ? kName
                  : k == "dtype" ? kDtype
                  : k == "shape" ? kShape
                  : k == "kind"  ? kKind
                                 : kOther;
        }
        if (!c.eat(':')) return false;
        bool ok = true;
        if (which == kName) {
          ok = !has_name && c.str(name);
          has_name = true;
        } else if (which == kDtype) {
          ok = !has_dtype && c.str(dtype);
          has_dtype = true;
        } else if (which == kShape) {
          ok = !has_shape && c.shape(shape);
          has_shape = true;
        } else if (which == kKind) {
          ok = !has_kind && c.str(kind);
          has_kind = true;
        } else {
          ok = c.skip(1);
        }
        if (!ok) return false;
      } while (c.eat(','));
      if (!c.eat('}')) return false;
    }
    // The name is ASCII here, so ASCII lower case is the Unicode one.
    std::string_view lower = name;
    if (has_ascii_upper(name)) {
      lower_.assign(name);
      for (char& ch : lower_) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      lower = lower_;
    }
    if (!shape || scale_or_global(lower)) return true;
    std::uint64_t n = *shape;
    QbwAcc& a = out_.acc;
    bool byte = is_byte_dtype(dtype);
    auto& total = byte ? a.packed : a.plain;
    total = sat_add(total, n);
    if (is_experts_bank(kind)) {
      auto& e = byte ? a.experts_packed : a.experts_plain;
      e = sat_add(e, n);
    }
    if (!last_ || last_->first != dtype) {
      auto it = a.dtype_elements.find(dtype);
      if (it == a.dtype_elements.end()) it = a.dtype_elements.emplace(std::string(dtype), 0).first;
      last_ = &*it;
    }
    last_->second = sat_add(last_->second, n);
    return true;
  }

  bool counts(Cursor& c) {
    if (!c.eat('{')) return false;
    if (c.eat('}')) return true;
    bool seen = false;
    do {
      std::string_view k;
      if (!c.str(k) || !c.eat(':')) return false;
      if (k == "experts_bank") {
        std::uint64_t v = 0;
        if (seen || !c.uint(v)) return false;
        seen = true;
        out_.experts_bank = v > 0;
      } else if (!c.skip(2)) {
        return false;
      }
    } while (c.eat(','));
    return c.eat('}');
  }

  // One part of the index. The first part starts at the file's start; a later one at an entry
  // of the tensors array. A part with a stop ends when its entries reach that offset exactly,
  // which proves the next part's start; the last part (no stop) reads to the end.
  bool run(Window& w, bool first_part, std::optional<std::uint64_t> stop) {
    if (!w.refill()) return false;
    Cursor& c = w.c;
    if (first_part) {
      if (c.e - c.p >= 3 && std::memcmp(c.p, "\xEF\xBB\xBF", 3) == 0) return false;
      if (!c.eat('{')) return false;
      out_.root_object = true;
      if (c.eat('}')) return !stop && trailing(w);
    } else {
      tensors_ = true;
      if (!entries(w, stop, true)) return false;
      if (stopped_) return true;
      if (!c.eat(']')) return false;
      if (!c.eat(',')) return c.eat('}') && trailing(w);
    }
    do {
      if (!member(w, stop)) return false;
      if (stopped_) return true;
    } while (c.eat(','));
    return !stop && c.eat('}') && trailing(w);
  }

  bool stopped() const { return stopped_; }
  bool saw_quant() const { return quant_; }
  bool saw_counts() const { return counts_; }

 private:
  bool member(Window& w, std::optional<std::uint64_t> stop) {
    if (!w.refill()) return false;
    Cursor& c = w.c;
    std::string_view k;
    if (!c.str(k) || !c.eat(':')) return false;
    if (k == "quant_format") {
      std::string_view v;
      if (quant_ || !c.str(v)) return false;
      quant_ = true;
      out_.quant_format = std::string(v);
      return true;
    }
    if (k == "tensors") {
      if (tensors_ || !c.eat('[')) return false;
      tensors_ = true;
      if (c.eat(']')) return true;
      return entries(w, stop, false) && (stopped_ || c.eat(']'));
    }
    if (k == "counts") {
      if (counts_ || !counts(c)) return false;
      counts_ = true;
      return true;
    }
    return c.skip(1);
  }

  // Entries of the tensors array up to its ']' (not consumed), or up to stop.
  bool entries(Window& w, std::optional<std::uint64_t> stop, bool at_part_start) {
    Cursor& c = w.c;
    for (bool first = true;; first = false) {
      if (!w.refill()) return false;
      c.ws();
      if (stop && !(first && at_part_start)) {
        std::uint64_t at = w.offset();
        if (at == *stop) {
          stopped_ = true;
          return true;
        }
        if (at > *stop) return false;
      }
      if (!entry(c)) return false;
      if (!c.eat(',')) break;
    }
    // The array ended: a part that should have reached the next one's start did not.
    return !stop;
  }

  // Only white space may follow, to the end of the stream.
  static bool trailing(Window& w) {
    for (;;) {
      if (!w.c.at_end()) return false;
      if (w.eof()) return true;
      if (!w.refill()) return false;
    }
  }

  QbwTable& out_;
  std::string lower_;
  std::pair<const std::string, std::uint64_t>* last_ = nullptr;
  bool quant_ = false, tensors_ = false, counts_ = false, stopped_ = false;
};

// Where a later part may start: the first '{' at or after from that follows "}," (white
// space allowed between). Only a guess: the previous part proves or refutes it.
std::optional<std::uint64_t> part_start(const ReadAtFn& read, std::uint64_t from) {
  char buf[16384];
  ssize_t n = read(buf, sizeof buf, from);
  if (n <= 0) return std::nullopt;
  auto len = static_cast<std::size_t>(n);
  auto is_ws = [](char ch) { return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t'; };
  for (std::size_t i = 0; i < len; ++i) {
    if (buf[i] != '}') continue;
    std::size_t j = i + 1;
    while (j < len && is_ws(buf[j])) ++j;
    if (j >= len || buf[j] != ',') continue;
    ++j;
    while (j < len && is_ws(buf[j])) ++j;
    if (j < len && buf[j] == '{') return from + j;
  }
  return std::nullopt;
}

void merge_acc(QbwAcc& into, const QbwAcc& from) {
  into.packed = sat_add(into.packed, from.packed);
  into.plain = sat_add(into.plain, from.plain);
  into.experts_packed = sat_add(into.experts_packed, from.experts_packed);
  into.experts_plain = sat_add(into.experts_plain, from.experts_plain);
  for (const auto& [dtype, n] : from.dtype_elements) {
    auto& d = into.dtype_elements[dtype];
    d = sat_add(d, n);
  }
}

}  // namespace

bool fast_qbw_at_starts(const ReadAtFn& read, QbwTable& out, std::size_t window,
                        const std::vector<std::uint64_t>& starts) {
  if (starts.size() < 2 || starts[0] != 0) return false;
  for (std::size_t k = 1; k < starts.size(); ++k) {
    if (starts[k] <= starts[k - 1]) return false;
  }
  std::vector<QbwTable> tables(starts.size());
  std::vector<char> ok(starts.size(), 0);
  std::vector<char> quant(starts.size(), 0), counts(starts.size(), 0);
  auto work = [&](std::size_t k) {
    Window w(read, window, starts[k]);
    QbwReader reader(tables[k]);
    std::optional<std::uint64_t> stop;
    if (k + 1 < starts.size()) stop = starts[k + 1];
    ok[k] = reader.run(w, k == 0, stop) && reader.stopped() == stop.has_value();
    quant[k] = reader.saw_quant();
    counts[k] = reader.saw_counts();
  };
  // Twice as many parts as threads, taken from a queue: a thread slowed by other work on the
  // machine takes fewer.
  parallel_for(starts.size(), parallel_threads(starts.size()), [&](std::size_t k, std::size_t) {
    work(k);
    return true;
  });
  // Members before the array (first part) and after it (last part) are each met once.
  std::size_t last = starts.size() - 1;
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return false;
  if ((quant[0] && quant[last]) || (counts[0] && counts[last])) return false;
  out = std::move(tables[0]);
  if (quant[last]) out.quant_format = std::move(tables[last].quant_format);
  if (counts[last]) out.experts_bank = tables[last].experts_bank;
  for (std::size_t k = 1; k < starts.size(); ++k) merge_acc(out.acc, tables[k].acc);
  return true;
}

namespace {

bool fast_qbw_parts(const ReadAtFn& read, std::uint64_t size, QbwTable& out, std::size_t window,
                    std::size_t parts, std::size_t* parts_used) {
  std::vector<std::uint64_t> starts{0};
  for (std::size_t k = 1; k < parts; ++k) {
    auto at = part_start(read, std::max(size / parts * k, starts.back() + 1));
    if (!at) break;
    starts.push_back(*at);
  }
  if (!fast_qbw_at_starts(read, out, window, starts)) return false;
  if (parts_used) *parts_used = starts.size();
  return true;
}

}  // namespace

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

bool has_ascii_upper(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (x & kHigh)
      return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    // Bytes below 0x80 never carry: the high bit marks >= 'A' and then <= 'Z'.
    if ((x + kOnes * (0x80 - 'A')) & ~(x + kOnes * (0x80 - 'Z' - 1)) & kHigh) return true;
  }
  for (; i < s.size(); ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') return true;
  }
  return false;
}

bool is_byte_dtype(std::string_view dtype) {
  // Only 2, 4 and 5 bytes can match: most dtypes are refused by their length.
  switch (dtype.size()) {
    case 2:
      return text::iequals_ascii(dtype, "u8") || text::iequals_ascii(dtype, "i8");
    case 4:
      return text::iequals_ascii(dtype, "int8");
    case 5:
      return text::iequals_ascii(dtype, "uint8");
    default:
      return false;
  }
}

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

bool fast_qbw(const ReadAtFn& read, std::uint64_t size, QbwTable& out, std::size_t window,
              std::size_t parts, std::size_t* parts_used) {
  if (parts > 1 && fast_qbw_parts(read, size, out, window, parts, parts_used)) return true;
  if (parts_used) *parts_used = 1;
  out = QbwTable{};
  Window w(read, window, 0);
  QbwReader reader(out);
  return reader.run(w, true, std::nullopt);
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
