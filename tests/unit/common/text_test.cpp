/*
 * Pins down the text helpers on raw UTF-8 bytes: quoting for messages, trimming and splitting,
 * lossy decoding, case changes and percent encoding. Two families must stay apart: the Unicode
 * ones decode characters and know white space and letters beyond ASCII, while the ones with ascii
 * in their name change only A to Z or a to z and leave other bytes alone. Ill-formed input appears
 * throughout, because the helpers must accept any bytes. Most tests are tables of inputs and
 * expected outputs, so a new rule is usually one more row.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace qb::text {
namespace {

TEST(Quoted, EscapesWhatAMessageWouldHide) {
  struct {
    // Strings rather than literals, so that the row with a NUL keeps the byte after it; its length
    // of 5 is given for the same reason.
    std::string in, out;
  } cases[] = {
      {"plain id", "\"plain id\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x7f", "\"\\u{7f}\""},
      {"next\xc2\x85line", "\"next\\u{85}line\""},                   // U+0085
      {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},                           // no-break space
      {"zw\xe2\x80\x8bsp", "\"zw\\u{200b}sp\""},                     // zero-width space (format)
      {"e\xcc\x81", "\"e\\u{301}\""},                                // combining acute
      {"\xe6\xa8\xa1\xe5\x9e\x8b", "\"\xe6\xa8\xa1\xe5\x9e\x8b\""},  // letters stay
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

TEST(Trim, UnicodeWhiteSpaceOnly) {
  // U+3000 goes from the front, the tab and U+0085 from the end, and the inner space stays.
  EXPECT_EQ(trim("\xe3\x80\x80 x y\t\xc2\x85"), "x y");
  EXPECT_TRUE(is_blank("\xe2\x80\xa8 \n"));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // zero-width space is not white space
  EXPECT_EQ(to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
}

TEST(Trim, EndOnlyKeepsTheLeadAndIllFormedBytes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  x y \t\xe2\x80\xa8", "  x y"},
      {"x\xc2\x85", "x"},          // NEL is white space
      {"x \xff", "x \xff"},        // an ill-formed byte is text
      {"x\xe2\x80", "x\xe2\x80"},  // so is a cut sequence
      {" \u3000 ", ""},
      {"", ""},
  };
  // The scan stops at the first thing from the end that is not white space, so the space before
  // 0xFF survives. E2 80 is the start of U+2028 but without its last byte it is plain text.
  for (const auto& c : cases) EXPECT_EQ(trim_end(c.in), c.out) << c.in;
}

TEST(Split, WordsBetweenUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    // The most words to return. Words past it are dropped and not joined to the last one: with 3,
    // "S 1 42 42 0" ends in "42", and with 0 nothing is returned.
    std::size_t most;
    Words out;
  } cases[] = {
      {"  QBCONVERT dense\t3  10 ", SIZE_MAX, {"QBCONVERT", "dense", "3", "10"}},
      {"a\u3000b\u00a0c", SIZE_MAX, {"a", "b", "c"}},
      {"a\u200bb", SIZE_MAX, {"a\u200bb"}},  // zero-width space joins
      // A lead byte whose sequence is cut does not swallow the space after it.
      {"a\xe2 b", SIZE_MAX, {"a\xe2", "b"}},
      {"\xff\xfe x", SIZE_MAX, {"\xff\xfe", "x"}},
      {"S 1 42 42 0", 3, {"S", "1", "42"}},
      {"one", 0, {}},
      {" \n ", SIZE_MAX, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_unicode_space(c.in, c.most), c.out) << c.in;
}

TEST(Text, LossyUtf8AndLowerCase) {
  // The literal is cut after \xFF because a following b would be read as another hex digit.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");              // one maximal subpart, one U+FFFD
  EXPECT_EQ(lossy_utf8("\xEF\xBB\xBF---"), "\xEF\xBB\xBF---");    // a BOM is kept
  EXPECT_EQ(lossy_utf8("\xe4\xb8\xad\xe6\x96"), "\u4e2d\uFFFD");  // a cut-off last character
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");    // a surrogate: one per byte
  EXPECT_EQ(lossy_utf8("ok \u00e9"), "ok \u00e9");
  EXPECT_EQ(to_lower("MODEL.Layers"), "model.layers");
  // The one-byte k replaces three bytes, so the Unicode lower case can change a string's length
  // and turn other characters into ASCII.
  EXPECT_EQ(to_lower("\xE2\x84\xAA"), "k");  // KELVIN SIGN
  EXPECT_EQ(to_lower("MIXED_PRECISION"), "mixed_precision");
}

// Only letters and digits pass by default; even "-", "_", "." and "~" are encoded unless the safe
// set names them.
TEST(Text, PercentEncodeKeepsLettersDigitsAndTheSafeSet) {
  struct Case {
    std::string_view in, safe, want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", "", ""},
           {"Az09", "", "Az09"},
           {"a b@c:d-_.~", "", "a%20b%40c%3Ad%2D%5F%2E%7E"},               // proxy user information
           {"v1.0-rc_2~x/y", "-._~", "v1.0-rc_2~x%2Fy"},                   // one URL segment
           {"org/na me/\xC3\xA9.bin", "-._~/", "org/na%20me/%C3%A9.bin"},  // a path
           {"%\xFF", "", "%25%FF"},
       }) {
    // The encoding works byte by byte, so C3 A9 becomes %C3%A9 and 0xFF needs no valid UTF-8
    // around it. A percent sign is encoded too, so encoding twice changes the text again.
    EXPECT_EQ(percent_encode(c.in, c.safe), c.want) << c.in;
  }
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  // Holds near misses such as U+200B, right after the last space of its block, and 0x110000, one
  // past the last code point, which must answer false like any other.
  for (char32_t c : {0x00, 0x1F, 0x41, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x10FFFF, 0x110000})
    EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, AsciiRulesLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("GGUF.\xC3\x89"), "gguf.\xC3\x89");
  EXPECT_EQ(ascii_upper("nvfp4-\xc3\xa9"), "NVFP4-\xc3\xa9");
  EXPECT_TRUE(iequals_ascii("SafeTensors", "safetensors"));
  // The two letters differ only in case, but outside ASCII the bytes have to be equal.
  EXPECT_FALSE(iequals_ascii("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(iequals_ascii("ab", "abc"));
  EXPECT_EQ(to_upper("gguf"), "GGUF");
}

}  // namespace
}  // namespace qb::text
