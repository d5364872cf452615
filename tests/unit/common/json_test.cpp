#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']', std::string inner = "1") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(StrictReader, RefusesNestingPastTheLimitWithoutRunningOutOfStack) {
  // 100000 levels used to overflow the stack in whatever walked the value afterwards.
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{5000}, std::size_t{100000}}) {
    auto r = parse_json_strict(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error(), "JSON nested deeper than 256 levels at line 1 column 257");
    auto o = parse_ordered_json_strict(nested(depth), DuplicateKeys::Reject);
    ASSERT_FALSE(o);
    EXPECT_NE(o.error().find("nested deeper than 256"), std::string::npos);
  }
  std::string objects;
  for (int i = 0; i < 300; ++i) objects += "{\"k\":";
  objects += "1" + std::string(300, '}');
  auto r = parse_json_strict(objects);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nested deeper than 256 levels"), std::string::npos);
}

TEST(StrictReader, TakesNestingUpToTheLimitAndBracketsInStrings) {
  auto deepest = parse_ordered_json_strict(nested(kMaxJsonDepth));
  ASSERT_TRUE(deepest) << deepest.error();
  // The deepest value accepted still serialises and converts.
  EXPECT_EQ(dump_json(*deepest), nested(kMaxJsonDepth));
  EXPECT_EQ(dump_json(to_sorted(*deepest)), nested(kMaxJsonDepth));

  // Brackets inside strings (escaped quotes included) are text, not nesting.
  std::string text = "{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
  auto s = parse_json_strict(text);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["a"].get<std::string>().size(), 2001u);

  // The position is told on the right line.
  auto lines = parse_json_strict("[\n" + nested(kMaxJsonDepth));
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error(), "JSON nested deeper than 256 levels at line 2 column 256");
}

}  // namespace
}  // namespace qb
