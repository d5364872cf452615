// The fast readers against the strict stream parser: wherever the fast reader answers, its
// table is the strict one; on anything outside the common shape it must decline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "fit/footprint.hpp"
#include "fit/header_fast.hpp"
#include "fit/qbw_fast.hpp"
#include "fixtures.hpp"

namespace qb::fit {
namespace {

using detail::QbwTable;
using qb::testing::TempDir;
using qb::testing::write_safetensors;
using qb::testing::write_text;

// Runs hand-written and generated texts through two readers: a fast one that may decline, and a
// strict parser whose table is the reference. The helpers let a decline pass unless the row
// demands an answer, and compare the tables whenever the fast reader does answer. Header tests
// come first, then an estimate over a whole directory, then the qbw index, whose text goes through
// a read callback with a chosen window, read size and number of parts. The last tests start parts
// at guessed, random or true entry positions and expect the strict sums again.
struct Row {
  const char* name;
  std::string text;
  bool fast;  // the fast reader takes it
};

// An empty fast leaves open whether the reader answers and checks only that an answer is right. An
// answer to text the strict parser refuses is a failure too, which the assertion on strict catches
// before it is dereferenced.
void expect_header_agrees(const std::string& text, const char* name, std::optional<bool> fast) {
  auto strict = detail::strict_header_table(text);
  auto quick = detail::fast_header_table(text);
  if (fast) {
    EXPECT_EQ(quick.has_value(), *fast) << name;
  }
  if (!quick) return;
  ASSERT_TRUE(strict.has_value()) << name;
  EXPECT_EQ(*quick, *strict) << name;
}

// The offsets fit the shapes: 2048 x 384 one-byte elements end at 786432, and 16 four-byte floats
// add 64, giving 786496. The text ends in the root's closing brace, so dropping one character
// leaves the object open.
const std::string kCommonHeader =
    R"({"__metadata__":{"format":"pt"},"model.layers.0.mlp.experts.1.w":{"dtype":"U8","shape":[2048,384],"data_offsets":[0,786432]},"b":{"dtype":"F32","shape":[16],"data_offsets":[786432,786496]}})";

TEST(FitFastPath, HeaderTable) {
  // Built from pieces because a string made from a plain literal would end at the NUL, and the row
  // would then test a truncated header instead.
  const std::string nul_in_name =
      std::string(R"({"a)") + '\0' + R"(":{"dtype":"F16","shape":[1],"data_offsets":[0,2]}})";
  // Each number must fit in 64 bits, but the product of a shape need not: 4294967296 squared is
  // 2^64 and is still taken, while a single dimension of 18446744073709551616 is declined. A false
  // row says nothing about validity: escaped and non-ASCII names are correct JSON that is left to
  // the strict parser.
  const Row rows[] = {
      {"common shape", kCommonHeader, true},
      {"empty object", "{}", true},
      {"white space everywhere",
       " \n{ \"a\" :\t{ \"dtype\" : \"F16\" ,\r\n \"shape\" : [ 1 , 2 ] , \"data_offsets\" : [ 0 "
       ", 4 ] } }  \n",
       true},
      {"reordered keys", R"({"a":{"data_offsets":[0,4],"shape":[2],"dtype":"F16"}})", true},
      {"no shape", R"({"a":{"dtype":"F16","data_offsets":[0,4]}})", true},
      {"empty shape", R"({"a":{"dtype":"F16","shape":[],"data_offsets":[0,2]}})", true},
      {"shape past 64 bits",
       R"({"a":{"dtype":"F16","shape":[4294967296,4294967296],"data_offsets":[0,2]}})", true},
      {"zero dimension before a huge one",
       R"({"a":{"dtype":"F16","shape":[0,18446744073709551615,7],"data_offsets":[0,0]}})", true},
      {"largest offsets",
       R"({"a":{"dtype":"F16","shape":[1],"data_offsets":[0,18446744073709551615]}})", true},
      {"metadata of every plain kind",
       R"({"__metadata__":{"s":"x","n":12,"t":true,"f":false,"z":null,"a":[1,[2,{}]]},"a":{"dtype":"F16","shape":[1],"data_offsets":[0,2]}})",
       true},
      {"metadata as a string", R"({"__metadata__":"x"})", true},
      {"DEL in a name", "{\"a\x7F\":{\"dtype\":\"F16\",\"shape\":[1],\"data_offsets\":[0,2]}}",
       true},
      // Outside the common shape: the strict parser answers.
      {"offset past 64 bits",
       R"({"a":{"dtype":"F16","shape":[1],"data_offsets":[0,18446744073709551616]}})", false},
      {"dimension past 64 bits",
       R"({"a":{"dtype":"F16","shape":[18446744073709551616],"data_offsets":[0,2]}})", false},
      {"exponent offset", R"({"a":{"dtype":"F16","shape":[1],"data_offsets":[0,1e3]}})", false},
      {"exponent dimension", R"({"a":{"dtype":"F16","shape":[1E2],"data_offsets":[0,2]}})", false},
      {"fraction", R"({"a":{"dtype":"F16","shape":[1.0],"data_offsets":[0,2]}})", false},
      {"negative dimension", R"({"a":{"dtype":"F16","shape":[-1],"data_offsets":[0,2]}})", false},
      {"negative zero offset", R"({"a":{"dtype":"F16","shape":[1],"data_offsets":[-0,2]}})", false},
      {"leading zero", R"({"a":{"dtype":"F16","shape":[01],"data_offsets":[0,2]}})", false},
      {"escaped quote in a name", R"({"a\"b":{"dtype":"F16","shape":[1],"data_offsets":[0,2]}})",
       false},
      {"unicode escape in a name",
       R"({"a\u0041":{"dtype":"F16","shape":[1],"data_offsets":[0,2]}})", false},
      {"escape in a dtype", R"({"a":{"dtype":"F\u0031\u0036","shape":[1],"data_offsets":[0,2]}})",
       false},
      {"non-ASCII name", "{\"\xC3\xA9\":{\"dtype\":\"F16\",\"shape\":[1],\"data_offsets\":[0,2]}}",
       false},
      {"invalid UTF-8", "{\"\xFF\":{\"dtype\":\"F16\",\"shape\":[1],\"data_offsets\":[0,2]}}",
       false},
      {"raw tab in a name", "{\"a\tb\":{\"dtype\":\"F16\",\"shape\":[1],\"data_offsets\":[0,2]}}",
       false},
      {"repeated name, last valid",
       R"({"a":{"dtype":"F16"},"a":{"dtype":"F16","shape":[1],"data_offsets":[0,2]}})", false},
      {"repeated name, last invalid",
       R"({"a":{"dtype":"F16","shape":[1],"data_offsets":[0,2]},"a":{"dtype":"F16"}})", false},
      {"repeated member", R"({"a":{"dtype":"F16","data_offsets":[0,2],"data_offsets":[2,1]}})",
       false},
      {"repeated metadata", R"({"__metadata__":{},"__metadata__":[]})", false},
      {"missing dtype", R"({"a":{"shape":[1],"data_offsets":[0,2]}})", false},
      {"missing data_offsets", R"({"a":{"dtype":"F16","shape":[1]}})", false},
      {"other member", R"({"a":{"dtype":"F16","x":1,"data_offsets":[0,2]}})", false},
      {"three offsets", R"({"a":{"dtype":"F16","data_offsets":[0,2,9]}})", false},
      {"one offset", R"({"a":{"dtype":"F16","data_offsets":[0]}})", false},
      {"end before start", R"({"a":{"dtype":"F16","data_offsets":[5,2]}})", false},
      {"dtype not a string", R"({"a":{"dtype":7,"data_offsets":[0,2]}})", false},
      {"entry not an object", R"({"a":5})", false},
      {"metadata with a fraction", R"({"__metadata__":{"v":1.5}})", false},
      {"BOM", "\xEF\xBB\xBF{}", false},
      {"NUL padding", std::string("{}\0\0\0\0\0\0", 8), false},
      {"NUL in a name", nul_in_name, false},
      {"trailing text", "{} x", false},
      {"trailing comma", R"({"a":{"dtype":"F16","data_offsets":[0,2]},})", false},
      {"array root", "[]", false},
      {"truncated", kCommonHeader.substr(0, kCommonHeader.size() - 1), false},
  };
  for (const auto& r : rows) expect_header_agrees(r.text, r.name, r.fast);
}

TEST(FitFastPath, HeaderPrefixesNeverAccepted) {
  // Every cut of a common header is malformed: the fast reader must decline each.
  for (std::size_t n = 0; n < kCommonHeader.size(); ++n) {
    EXPECT_FALSE(detail::fast_header_table(kCommonHeader.substr(0, n))) << n;
  }
}

// A whole checkpoint read through the fast reader and through the strict parser (its names
// spelt with escapes, which change no name) gives one estimate.
TEST(FitFastPath, EstimateSameEitherWay) {
  // The shape is passed as ready JSON text, so a caller can give dimensions whose product does not
  // fit in 64 bits, as the last entry of the header does.
  auto entry = [](const std::string& name, const char* dtype, const char* shape, std::uint64_t a,
                  std::uint64_t b) {
    return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape +
           ",\"data_offsets\":[" + std::to_string(a) + "," + std::to_string(b) + "]}";
  };
  auto header = [&](bool escaped) {
    auto n = [&](std::string s) {
      if (escaped) s.replace(s.find('.'), 1, "\\u002e");
      return s;
    };
    return "{\"__metadata__\":{\"format\":\"pt\"}," +
           entry(n("model.layers.3.mlp.experts.7.down_proj.weight"), "U8", "[2000,1000]", 0,
                 2000000) +
           "," +
           entry(n("model.layers.3.mlp.experts.7.down_proj.weight_scale"), "F32", "[2000]", 0,
                 8000) +
           "," + entry(n("model.layers.61.self_attn.q_proj.weight"), "BF16", "[1000]", 0, 2000) +
           "," + entry(n("Model.Norm.weight"), "BF16", "[4096]", 0, 8192) + "," +
           entry(n("model.visual.blocks.0.attn.qkv.weight"), "BF16", "[10]", 0, 20) + "," +
           entry(n("lm_head.weight"), "F16", "[4294967296,4294967296]", 0, 1 << 30) + "}";
  };
  // These two checks give the comparison its meaning. If both headers were taken, or both
  // declined, the two passes would go through the same reader and agree whatever the other one
  // did.
  ASSERT_TRUE(detail::fast_header_table(header(false)));
  ASSERT_FALSE(detail::fast_header_table(header(true)));
  std::optional<SafetensorsEstimate> got[2];
  for (int escaped = 0; escaped < 2; ++escaped) {
    // Each pass has its own directory, so an estimate sees one spelling of the first shard only.
    // The results are kept outside the loop because the directory belongs to a single pass.
    TempDir t;
    // With 61 layers the indices run from 0 to 60, so the tensor named model.layers.61 lies one
    // past the configured layers.
    write_text(t / "config.json", R"({"num_hidden_layers":61})");
    write_safetensors(t / "model-1.safetensors", header(escaped == 1));
    write_safetensors(t / "model-2.safetensors", kCommonHeader);
    got[escaped] = estimate_safetensors_footprint(t.path(), true, 0.25);
    ASSERT_TRUE(got[escaped]) << escaped;
  }
  // Compared exactly, without a tolerance: the same tensors and sizes go in, so even a small
  // difference would mean that the two readers passed on different tables.
  EXPECT_EQ(got[0]->fit.resident_gb, got[1]->fit.resident_gb);
  EXPECT_EQ(got[0]->fit.experts_gb, got[1]->fit.experts_gb);
  EXPECT_EQ(got[0]->fit.expert_layer_gb, got[1]->fit.expert_layer_gb);
  EXPECT_EQ(got[0]->param_count.total_b, got[1]->param_count.total_b);
  EXPECT_EQ(got[0]->param_count.active_b, got[1]->param_count.active_b);
  EXPECT_EQ(got[0]->label, got[1]->label);
}

// The fast qbw reader over text, read in pieces of at most chunk bytes, in parts.
std::optional<QbwTable> fast_qbw_of(const std::string& text, std::size_t window, std::size_t chunk,
                                    std::size_t parts = 1, std::size_t* parts_used = nullptr) {
  detail::ReadAtFn read = [&](char* dst, std::size_t n, std::uint64_t at) -> ssize_t {
    // Zero bytes mean the end of the text, as with pread. The test must come before the
    // subtraction below, which would wrap around to a huge count for a position past the end.
    if (at >= text.size()) return 0;
    // Taking the smallest of the three gives short reads on purpose: with a chunk of 1, a request
    // for 1000 bytes returns one, and the reader has to keep asking.
    n = std::min({n, chunk, static_cast<std::size_t>(text.size() - at)});
    std::memcpy(dst, text.data() + at, n);
    return static_cast<ssize_t>(n);
  };
  QbwTable t;
  // On a decline the table is dropped, whatever was already added to it, so callers never compare
  // partial sums.
  if (!detail::fast_qbw(read, text.size(), t, window, parts, parts_used)) return std::nullopt;
  return t;
}

// Uses expectations rather than assertions, so one run reports all the fields that differ, with
// the name of the case beside each.
void expect_same(const QbwTable& a, const QbwTable& b, const std::string& name) {
  EXPECT_EQ(a.root_object, b.root_object) << name;
  EXPECT_EQ(a.quant_format, b.quant_format) << name;
  EXPECT_EQ(a.acc.packed, b.acc.packed) << name;
  EXPECT_EQ(a.acc.plain, b.acc.plain) << name;
  EXPECT_EQ(a.acc.experts_packed, b.acc.experts_packed) << name;
  EXPECT_EQ(a.acc.experts_plain, b.acc.experts_plain) << name;
  EXPECT_EQ(a.acc.dtype_elements, b.acc.dtype_elements) << name;
  EXPECT_EQ(a.experts_bank, b.experts_bank) << name;
}

// The strict table of the text last asked for: the loops below ask for one text many times.
const std::optional<QbwTable>& strict_qbw_of(const std::string& text) {
  // Starts without a value, which is unequal to any string, so the first call parses even if its
  // text is empty.
  static std::optional<std::string> last;
  static std::optional<QbwTable> table;
  if (last != text) {
    // The caller holds a reference to this one static table, so a call with another text replaces
    // what an earlier reference shows. The table is assigned before last, so last does not name a
    // text whose parse did not finish.
    table = detail::strict_qbw_table(text);
    last = text;
  }
  return table;
}

void expect_qbw_agrees(const std::string& text, const std::string& name, std::optional<bool> fast,
                       std::size_t window = 96 * 1024, std::size_t chunk = 1 << 20,
                       std::size_t parts = 1) {
  // The reference stays valid through this function, as nothing below asks for the strict table of
  // another text.
  const auto& strict = strict_qbw_of(text);
  auto quick = fast_qbw_of(text, window, chunk, parts);
  if (fast) {
    EXPECT_EQ(quick.has_value(), *fast) << name;
  }
  if (!quick) return;
  ASSERT_TRUE(strict.has_value()) << name;
  expect_same(*quick, *strict, name);
}

// One expert tensor, one dense tensor and one scale tensor, so different sums are touched. The
// last offset, 9, lies inside the first tensor; that does not matter here, as the comparison
// covers sums and no offsets.
const std::string kCommonIndex =
    R"({"format":1,"quant_format":"mxfp4_moe","counts":{"experts_bank":1},"tensors":[)"
    R"({"name":"model.layers.0.mlp.experts.0.w","dtype":"U8","shape":[2048,384],"kind":"experts_bank","offset":0},)"
    R"({"name":"model.layers.0.attn.w","dtype":"BF16","shape":[2048,384],"kind":"dense","offset":786432},)"
    R"({"name":"model.layers.0.attn.w_scale","dtype":"F32","shape":[16],"kind":"dense","offset":9}]})";

TEST(FitFastPath, QbwTable) {
  // Members may be missing or in any order, and unknown ones are skipped if they hold plain
  // values. A repeated member is declined even when both values are well formed, and so is a count
  // below zero. The row with 18446744073709551615 two-byte elements passes 64 bits in its totals,
  // where both readers must still report the same figures.
  const Row rows[] = {
      {"common shape", kCommonIndex, true},
      {"empty object", "{}", true},
      {"empty tensors and counts", R"({"tensors":[],"counts":{}})", true},
      {"white space and reordered members",
       " {\n \"tensors\" : [ { \"shape\" : [ 3 ] , \"kind\" : \"experts_bank\" , \"dtype\" : "
       "\"BF16\" , \"name\" : \"x\" } ] ,\t\"quant_format\" : \"NONE\" } \r\n",
       true},
      {"missing members", R"({"tensors":[{},{"shape":[5]},{"name":"a","shape":[]}]})", true},
      {"scale names in upper case",
       R"({"tensors":[{"name":"A.WEIGHT_SCALE","dtype":"F32","shape":[10]},{"name":"Global.X","shape":[3]}]})",
       true},
      {"shape past 64 bits", R"({"tensors":[{"name":"a","shape":[4294967296,4294967296]}]})", true},
      {"largest dimension",
       R"({"tensors":[{"name":"a","dtype":"I8","shape":[18446744073709551615,1]}]})", true},
      {"saturating totals",
       R"({"tensors":[{"name":"a","dtype":"F16","shape":[18446744073709551615]},{"name":"b","dtype":"F16","shape":[9]}]})",
       true},
      {"other members of every plain kind",
       R"({"meta":{"a":[true,false,null,"s",{}]},"tensors":[{"name":"a","offset":7,"extra":[[1]],"shape":[2]}],"counts":{"other":{"x":[1]},"experts_bank":0}})",
       true},
      // Outside the common shape: the strict parser answers.
      {"array root", "[]", false},
      {"BOM", "\xEF\xBB\xBF{}", false},
      {"NUL", std::string("{}\0", 3), false},
      {"trailing text", "{} x", false},
      {"truncated", kCommonIndex.substr(0, kCommonIndex.size() - 1), false},
      {"escape in a name", R"({"tensors":[{"name":"a\u002eweight_scale","shape":[5]}]})", false},
      {"escape in quant_format",
       R"({"quant_format":"mx\u0066p4","tensors":[{"dtype":"u8","shape":[5]}]})", false},
      {"non-ASCII name", "{\"tensors\":[{\"name\":\"\xC3\x89.SCALE\",\"shape\":[5]}]}", false},
      {"name not a string", R"({"tensors":[{"name":5,"shape":[5]}]})", false},
      {"negative dimension", R"({"tensors":[{"name":"a","shape":[-1,5]}]})", false},
      {"exponent dimension", R"({"tensors":[{"name":"a","shape":[1e3]}]})", false},
      {"dimension past 64 bits", R"({"tensors":[{"name":"a","shape":[18446744073709551616]}]})",
       false},
      {"repeated tensors",
       R"({"tensors":[{"name":"a","dtype":"BF16","shape":[9]}],"tensors":[{"name":"a","dtype":"F16","shape":[1]}]})",
       false},
      {"repeated quant_format", R"({"quant_format":"a","quant_format":"NONE"})", false},
      {"repeated member of an entry", R"({"tensors":[{"name":"a","name":"b_scale","shape":[1]}]})",
       false},
      {"repeated counts", R"({"counts":{"experts_bank":3},"counts":{}})", false},
      {"repeated experts_bank", R"({"counts":{"experts_bank":3,"experts_bank":0}})", false},
      {"entry not an object", R"({"tensors":[5,{"name":"a","shape":[1]}]})", false},
      {"counts as an array", R"({"counts":[{"experts_bank":3}]})", false},
      {"experts_bank not a count", R"({"counts":{"experts_bank":-3}})", false},
      {"quant_format not a string", R"({"quant_format":7})", false},
  };
  // These texts are tiny compared with the window, so asking for 3 or 8 parts must change neither
  // which rows are taken nor their sums.
  for (std::size_t parts : {1u, 3u, 8u}) {
    for (const auto& r : rows) {
      expect_qbw_agrees(r.text, r.name + std::string(" parts ") + std::to_string(parts), r.fast,
                        96 * 1024, 1 << 20, parts);
    }
    // Every proper prefix leaves the root object open, the empty one included, and must be
    // declined for each number of parts.
    for (std::size_t n = 0; n < kCommonIndex.size(); ++n) {
      EXPECT_FALSE(fast_qbw_of(kCommonIndex.substr(0, n), 96 * 1024, 1 << 20, parts)) << n;
    }
  }
}

TEST(FitFastPath, QbwWindowRefills) {
  std::string big = R"({"quant_format":"nvfp4","tensors":[)";
  for (int i = 0; i < 3000; ++i) {
    if (i) big += ",\n";
    // The remainders mix the properties so that scale names, dtypes and kinds meet in many
    // combinations. Entry 15 becomes model.layers.1.w15_scale with BF16, shape [16,3] and
    // experts_bank. Since the first dimension is i + 1, an entry lost or read twice at a refill
    // changes the sums.
    big += R"({"name":"model.layers.)" + std::to_string(i % 7) + ".w" + std::to_string(i) +
           (i % 5 == 0 ? "_scale" : "") + R"(","dtype":")" + (i % 3 ? "U8" : "BF16") +
           R"(","shape":[)" + std::to_string(i + 1) + R"(,3],"kind":")" +
           (i % 2 ? "experts_bank" : "dense") + R"("})";
  }
  // Half of the 3000 entries have an odd index, which matches the count of 1500. The three
  // trailing spaces also matter to the positions counted from the end further down.
  big += R"(],"counts":{"experts_bank":1500}}   )";
  // Windows and read sizes that cut entries, names and numbers anywhere.
  for (std::size_t window : {512u, 1000u, 4096u, 96u * 1024}) {
    // A chunk of 1 delivers the text byte by byte, while 1 << 20 exceeds the largest window, so
    // reads are then limited by what the reader asks for.
    for (std::size_t chunk : {1u, 7u, 300u, 1u << 20}) {
      expect_qbw_agrees(big, "window " + std::to_string(window) + " chunk " + std::to_string(chunk),
                        true, window, chunk);
    }
  }
  // A window smaller than an entry declines rather than guess.
  EXPECT_FALSE(fast_qbw_of(big, 64, 1 << 20));
  // A NUL or a cut far past the first window is still seen.
  std::string nul = big;
  // Counting back over three spaces, two braces and 1500, the tenth character from the end is the
  // colon after experts_bank, which the NUL replaces.
  nul[nul.size() - 10] = '\0';
  expect_qbw_agrees(nul, "NUL near the end", false, 4096, 300);
  // The last five characters are the three spaces and both closing braces, so the text stops right
  // after 1500 with two objects still open.
  expect_qbw_agrees(big.substr(0, big.size() - 5), "cut near the end", false, 4096, 300);
}

// Joins n entries without brackets or a trailing separator, so callers can put them straight into
// an array or add more entries. With the infix ".w", entry 21 is m.layers.1.w21.Scale with F16,
// shape [21,5] and experts_bank. Entry 0 has a zero dimension and so no elements.
std::string many_entries(int n, const std::string& name_infix, const char* sep = ",\n") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += sep;
    out += R"({"name":"m.layers.)" + std::to_string(i % 5) + name_infix + std::to_string(i) +
           (i % 7 == 0 ? ".Scale" : "") + R"(","dtype":")" + (i % 3 ? "U8" : "F16") +
           R"(","shape":[)" + std::to_string(i) + R"(,5],"kind":")" +
           (i % 2 ? "experts_bank" : "x") + R"("})";
  }
  return out;
}

// Parts start at guessed entries; a guess inside a name, members on both sides of the array
// and repeated members must all end as the one-part reading does.
TEST(FitFastPath, QbwParts) {
  const std::string plain = many_entries(4000, ".w");
  // The infix puts "},{" and "}, {" inside a quoted name, where they look like the border between
  // two entries. A part that starts there would begin in the middle of a string.
  const std::string tricky = many_entries(4000, ".a},{b}, {c");  // every name holds a false start
  // The flags are separate because a text can be read correctly without being split. The row with
  // false starts must be answered, but leaves split at false, so the number of parts actually used
  // is not checked for it.
  struct PartsRow {
    const char* name;
    std::string text;
    bool fast;
    bool split = false;  // the parts' guesses hold
  };
  const PartsRow rows[] = {
      {"members before",
       R"({"quant_format":"nvfp4","counts":{"experts_bank":2},"tensors":[)" + plain + "]}", true,
       true},
      {"members after", R"({"tensors":[)" + plain + R"(],"counts":{"experts_bank":0},"q":[1]})",
       true, true},
      {"members on both sides",
       R"({"quant_format":"mxfp4","tensors":[)" + plain + R"(],"counts":{"experts_bank":5}} )",
       true, true},
      {"tight separators", R"({"tensors":[)" + many_entries(4000, ".w", ",") + "]}", true, true},
      {"false starts in names", R"({"tensors":[)" + tricky + "]}", true},
      {"quant_format on both sides",
       R"({"quant_format":"a","tensors":[)" + plain + R"(],"quant_format":"NONE"})", false},
      {"counts on both sides",
       R"({"counts":{"experts_bank":1},"tensors":[)" + plain + R"(],"counts":{}})", false},
      {"a second tensors array",
       R"({"tensors":[)" + plain + R"(],"tensors":[{"name":"z","shape":[1]}]})", false},
      {"a small array first", R"({"tensors":[{"name":"z","shape":[1]}],"tensors":[)" + plain + "]}",
       false},
      {"bad entry late", R"({"tensors":[)" + plain + R"(,{"name":"z","shape":[-1]}]})", false},
      {"trailing text", R"({"tensors":[)" + plain + "]} x", false},
  };
  for (const auto& r : rows) {
    for (std::size_t parts : {2u, 3u, 8u, 13u}) {
      // The array of 4000 entries is larger than both windows, so the reader has to refill as well
      // as split.
      for (std::size_t window : {1024u, 96u * 1024}) {
        expect_qbw_agrees(r.text,
                          std::string(r.name) + " parts " + std::to_string(parts) + " window " +
                              std::to_string(window),
                          r.fast, window, 333, parts);
        if (r.split) {
          std::size_t used = 0;
          // Runs again only for the part count; the table was compared just above. Without this
          // check, a reader that fell back to one part each time would pass the whole test.
          fast_qbw_of(r.text, window, 333, parts, &used);
          EXPECT_GT(used, 1u) << r.name << " parts " << parts << " window " << window;
        }
      }
    }
  }
}

// Part boundaries anywhere (inside names, numbers, white space, members before and after the
// array): a reading whose boundaries are all proven must give the strict sums; one that is not
// must decline. True entry starts must be taken, so merging is exercised too.
TEST(FitFastPath, QbwRandomPartBoundaries) {
  const std::string tricky = many_entries(300, ".a},{b}, {c", ",  \n");
  // The order matters, because later checks use t < 2. The first two texts have no repeated member
  // and must succeed from true entry starts. The other two repeat quant_format or tensors, which
  // the strict parser accepts, so the fast reader may decline them but must not return different
  // sums.
  const std::string texts[] = {
      R"({"quant_format":"nvfp4","counts":{"experts_bank":2},"tensors":[)" +
          many_entries(300, ".w") + "]}",
      R"({"tensors":[)" + tricky + R"(],"counts":{"experts_bank":0},"quant_format":"mxfp4"} )",
      R"({"quant_format":"a","tensors":[)" + many_entries(300, ".w", ",") +
          R"(],"quant_format":"NONE"})",
      R"({"tensors":[)" + many_entries(300, ".w") + R"(],"tensors":[{"name":"z","shape":[1]}]})",
  };
  // The seed is fixed and the values are reduced with % instead of a library distribution, so the
  // same sequence of draws comes out on each run and a failing trial number can be repeated.
  std::mt19937_64 rng(20261216);
  for (std::size_t t = 0; t < std::size(texts); ++t) {
    const std::string& text = texts[t];
    // Parsed once per text and used as the reference for its 400 trials.
    auto strict = detail::strict_qbw_table(text);
    ASSERT_TRUE(strict.has_value()) << t;
    detail::ReadAtFn read = [&](char* dst, std::size_t n, std::uint64_t at) -> ssize_t {
      if (at >= text.size()) return 0;
      n = std::min({n, std::size_t{4093}, static_cast<std::size_t>(text.size() - at)});
      std::memcpy(dst, text.data() + at, n);
      return static_cast<ssize_t>(n);
    };
    // The true entry starts, for trials that must succeed.
    std::vector<std::uint64_t> entry_starts;
    // The search begins just past the brace of the first entry, so that entry is not listed. In
    // the texts with 300 entries in a single array this leaves 299 positions. The braces inside
    // names are not followed by "name" in quotes, so they are not picked up.
    std::size_t array = text.find("[{");
    for (std::size_t at = text.find("{\"name\"", array + 2); at != std::string::npos;
         at = text.find("{\"name\"", at + 1)) {
      entry_starts.push_back(at);
    }
    std::size_t proven = 0;
    for (int trial = 0; trial < 400; ++trial) {
      // The first part begins at position 0, so the members before the array are read as well.
      std::vector<std::uint64_t> starts{0};
      std::size_t cuts = 1 + rng() % 12;
      // Every fourth trial, 100 of the 400, takes its cuts from the real entry positions.
      bool true_starts = trial % 4 == 0;
      for (std::size_t k = 0; k < cuts; ++k) {
        // A random cut lies between 1 and eight bytes past the end of the text, so starts with
        // nothing left to read are tried too.
        starts.push_back(true_starts ? entry_starts[rng() % entry_starts.size()]
                                     : 1 + rng() % (text.size() + 8));
      }
      // The draws come in any order and can repeat. Sorting first is needed because unique removes
      // only neighbouring duplicates, and the starts are then strictly ascending, with no empty
      // part between two equal ones.
      std::sort(starts.begin(), starts.end());
      starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
      QbwTable quick;
      std::string name = "text " + std::to_string(t) + " trial " + std::to_string(trial);
      if (!detail::fast_qbw_at_starts(read, quick, 1024, starts)) {
        // Only boundaries the fast reader cannot prove may be declined.
        EXPECT_FALSE(true_starts && t < 2) << name;
        continue;
      }
      ++proven;
      expect_same(quick, *strict, name);
    }
    if (t < 2) {
      // The 100 trials with true starts must succeed, so fewer would mean that merging was hardly
      // tested. The other two texts have no minimum, as a reader may decline each of their trials.
      EXPECT_GE(proven, 100u) << t;
    }
  }
}

}  // namespace
}  // namespace qb::fit
