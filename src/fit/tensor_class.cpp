// Tensor classification: which part of the model a tensor belongs to, from its name, and
// the dtype rules of labels and parameter counts.
#include <array>

#include "common/text.hpp"
#include "fit/fit_internal.hpp"

namespace qb::fit {

using namespace internal;

namespace {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

// Whether lit starts at n[i].
template <std::size_t N>
bool lit_at(std::string_view n, std::size_t i, const char (&lit)[N]) {
  // i is below n.size() in name_facts, so the subtraction cannot wrap. N counts the literal's
  // closing NUL, hence N - 1. Byte 0 is not compared here: the switch in name_facts has matched it
  // already.
  if (n.size() - i < N - 1) return false;
  // Byte by byte: near misses such as "layers" for "language_model" end at once.
  for (std::size_t k = 1; k < N - 1; ++k) {
    if (n[i + k] != lit[k]) return false;
  }
  return true;
}

// The first two bytes of every substring name_facts tests: most positions of a name start none, and
// one table test skips them.
constexpr std::array<std::uint64_t, 1024> kPairs = [] {
  // One bit for each of the 65536 byte pairs, with the first byte in the low half. "mt" is 0x6D
  // and 0x74, so v = 0x746D = 29805, which is bit 45 of word 465.
  std::array<std::uint64_t, 1024> t{};
  // A literal added to name_facts needs its first two bytes here too, or its positions are skipped
  // before the switch.
  for (const char* w : {"mt", "ne", "ng", ".e", "sh", "sc", "la", "gl"}) {
    unsigned v = static_cast<unsigned char>(w[0]) | static_cast<unsigned char>(w[1]) << 8;
    t[v >> 6] |= std::uint64_t{1} << (v & 63);
  }
  return t;
}();

}  // namespace

namespace internal {

// Collects the marker words in one pass, so classify_with tests bits instead of searching again.
// Matching is case-sensitive, and a name shorter than two bytes gives 0.
unsigned name_facts(std::string_view n) {
  unsigned f = 0;
  for (std::size_t i = 0; i + 1 < n.size(); ++i) {
    unsigned v = static_cast<unsigned char>(n[i]) | static_cast<unsigned char>(n[i + 1]) << 8;
    if (!(kPairs[v >> 6] >> (v & 63) & 1)) continue;
    switch (n[i]) {
      case 'm':
        if (lit_at(n, i, "mtp")) f |= kMtp;
        break;
      case 'n':
        if (lit_at(n, i, "nextn")) f |= kNextn;
        if (lit_at(n, i, "ngram_embedding")) f |= kNgram;
        break;
      case '.':
        if (lit_at(n, i, ".experts.")) f |= kExperts;
        break;
      case 's':
        if (lit_at(n, i, "shared")) f |= kShared;
        if (lit_at(n, i, "scale")) f |= kScale;
        break;
      case 'l':
        if (lit_at(n, i, "language_model")) f |= kLanguageModel;
        break;
      case 'g':
        if (lit_at(n, i, "global")) f |= kGlobal;
        break;
      default:
        break;
    }
  }
  return f;
}

// The order of the tests settles names that fit several classes: "model.layers.3.mtp.x" has a
// layer prefix too, but the marker words come first and make it Mtp.
TensorClass classify_with(std::string_view n, unsigned f, std::uint64_t num_layers) {
  if (f & (kMtp | kNextn)) return TensorClass::Mtp;
  if (f & kNgram) return TensorClass::Ple;
  if ((f & kExperts) && !(f & kShared)) return TensorClass::Experts;
  if ((f & kLanguageModel) ||
      starts_with_any(n, {"model.layers", "model.embed", "model.norm", "model.final", "lm_head",
                          "output.", "token_embd"})) {
    // Layers count from 0, so with num_layers 61 index 60 is Resident, while index 61 lies past
    // the model's own layers and counts as Mtp. A name without an index, such as "lm_head.weight",
    // stays Resident.
    auto layer = parse_layer_index(n);
    return layer && *layer >= num_layers ? TensorClass::Mtp : TensorClass::Resident;
  }
  if (starts_with_any(n, {"visual", "vision", "model.visual", "model.vision", "multi_modal",
                          "model.multi_modal", "audio", "model.audio", "mm_", "model.connector",
                          "model.projector", "image_newline"})) {
    return TensorClass::Vision;
  }
  return TensorClass::Resident;
}

}  // namespace internal

// Case is folded first, so "F8_E4M3" gives FP8. Plain f16 and f32 must match whole.
std::optional<std::string> dtype_quant_label(std::string_view dtype) {
  std::string d = text::ascii_lower(dtype);
  std::string_view s = d;
  if (s.starts_with("bf16") || s.starts_with("bfloat16")) return "BF16";
  if (s == "f16" || s.starts_with("float16")) return "FP16";
  if (s.starts_with("f8_") || s.starts_with("float8")) return "FP8";
  if (s == "f32" || s.starts_with("float32")) return "FP32";
  return std::nullopt;
}

bool is_4bit_label(std::string_view label) {
  std::string u = text::ascii_upper(label);
  return contains(u, "FP4") || contains(u, "INT4");
}

// A byte holds two 4-bit values, so 1000 stored elements count as 2000 parameters.
int packed_params_per_element(std::string_view dtype, bool four_bit) {
  return four_bit && is_byte_dtype(dtype) ? 2 : 1;
}

std::optional<std::uint64_t> shape_element_count(const SortedJson& shape) {
  if (!shape.is_array()) return std::nullopt;
  // An empty shape keeps this 1, the count of a scalar.
  std::uint64_t prod = 1;
  for (const auto& d : shape) {
    if (!d.is_number_unsigned()) return std::nullopt;
    auto v = d.get<std::uint64_t>();
    // The division finds an overflow before the product is formed. After a 0 dimension the product
    // stays 0, and the guard avoids dividing by it.
    if (prod != 0 && v > kU64Max / prod) return std::nullopt;
    prod *= v;
  }
  return prod;
}

std::optional<std::uint64_t> parse_layer_index(std::string_view name) {
  // The search by hand: names are short and "layers." is met within a few bytes.
  auto find_layers = [&](std::size_t from) {
    for (std::size_t i = from; i + 7 <= name.size(); ++i) {
      if (name[i] == 'l' && name[i + 1] == 'a' && name[i + 2] == 'y' && name[i + 3] == 'e' &&
          name[i + 4] == 'r' && name[i + 5] == 's' && name[i + 6] == '.') {
        return i;
      }
    }
    return std::string_view::npos;
  };
  std::size_t from = 0;
  while (true) {
    std::size_t pos = find_layers(from);
    if (pos == std::string_view::npos) return std::nullopt;
    // Going on one byte later lets a good match follow a rejected one: "sublayers.3.layers.5.w"
    // gives 5.
    from = pos + 1;
    if (pos != 0 && name[pos - 1] != '.') continue;
    std::size_t j = pos + 7;
    std::size_t digits_start = j;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
    // The digits need a closing dot: "layers.12.w" gives 12, "layers.12" gives none.
    if (j == digits_start || j >= name.size() || name[j] != '.') continue;
    std::uint64_t v = 0;
    for (std::size_t k = digits_start; k < j; ++k) {
      auto dgt = static_cast<std::uint64_t>(name[k] - '0');
      if (v > (kU64Max - dgt) / 10) return std::nullopt;  // overflow ends the search
      v = v * 10 + dgt;
    }
    return v;
  }
}

// Case-sensitive, so the caller lower-cases the name first.
bool is_scale_tensor(std::string_view lower_name) {
  return contains(lower_name, "scale") || contains(lower_name, "global");
}

TensorClass classify_tensor(std::string_view n, std::uint64_t num_layers) {
  return classify_with(n, name_facts(n), num_layers);
}

}  // namespace qb::fit
