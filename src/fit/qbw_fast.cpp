#include "fit/qbw_fast.hpp"

#include <algorithm>
#include <cstring>

#include "common/parallel.hpp"
#include "fit/fit_internal.hpp"
#include "fit/json_cursor.hpp"

namespace qb::fit::detail {

using internal::has_ascii_upper;
using internal::is_byte_dtype;
using internal::sat_add;

namespace {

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

bool fast_qbw(const ReadAtFn& read, std::uint64_t size, QbwTable& out, std::size_t window,
              std::size_t parts, std::size_t* parts_used) {
  if (parts > 1 && fast_qbw_parts(read, size, out, window, parts, parts_used)) return true;
  if (parts_used) *parts_used = 1;
  out = QbwTable{};
  Window w(read, window, 0);
  QbwReader reader(out);
  return reader.run(w, true, std::nullopt);
}

}  // namespace qb::fit::detail
