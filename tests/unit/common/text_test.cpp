#include <gtest/gtest.h>

#include "common/text.hpp"

namespace qb::text {
namespace {

TEST(Quoted, EscapesWhatAMessageWouldHide) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain id", "\"plain id\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x7f", "\"\\u{7f}\""},
      {"next\xc2\x85line", "\"next\\u{85}line\""},          // U+0085
      {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},                  // no-break space
      {"zw\xe2\x80\x8bsp", "\"zw\\u{200b}sp\""},            // zero-width space (format)
      {"e\xcc\x81", "\"e\\u{301}\""},                       // combining acute
      {"\xe6\xa8\xa1\xe5\x9e\x8b", "\"\xe6\xa8\xa1\xe5\x9e\x8b\""},  // letters stay
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

TEST(Trim, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\xe3\x80\x80 x y\t\xc2\x85"), "x y");
  EXPECT_TRUE(is_blank("\xe2\x80\xa8 \n"));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));  // zero-width space is not white space
  EXPECT_EQ(to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
}

}  // namespace
}  // namespace qb::text
