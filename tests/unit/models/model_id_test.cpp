/*
 * Checks which model ids validate_model_id accepts and the exact error text for those it refuses.
 * Each row pairs an id with its message, and the loop tests either for a value or for that
 * message. The texts are compared whole, so a change of wording or quoting fails here too.
 */
#include "models/model_id.hpp"

#include <gtest/gtest.h>

namespace qb::models {
namespace {

TEST(ModelId, Rules) {
  struct Row {
    std::string id;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"Qwen3-8B", ""},
      {"llama 3.1 q4", ""},
      {"Ünïcode-Modell", ""},
      {"a.b", ""},
      {"", "model id must not be empty"},
      {".hidden", "invalid model id \".hidden\": must not start with '.'"},
      {"..", "invalid model id \"..\": must not start with '.'"},
      {"a/b", "invalid model id \"a/b\": must be a single path component (no '/', '\\', or '..')"},
      {"a\\b",
       "invalid model id \"a\\\\b\": must be a single path component (no '/', '\\', or '..')"},
      {"a..b",
       "invalid model id \"a..b\": must be a single path component (no '/', '\\', or '..')"},
      {"C:", "invalid model id \"C:\": contains a reserved character"},
      {"a\"b", "invalid model id \"a\\\"b\": contains a reserved character"},
      {"a\tb", "invalid model id \"a\\tb\": contains a reserved character"},
      {"a*b", "invalid model id \"a*b\": contains a reserved character"},
      {"a?", "invalid model id \"a?\": contains a reserved character"},
      {"<a>", "invalid model id \"<a>\": contains a reserved character"},
      {"a|b", "invalid model id \"a|b\": contains a reserved character"},
      {std::string("a\x01", 2), "invalid model id \"a\\u{1}\": contains a reserved character"},
      // The first failing rule decides.
      {".a/b:", "invalid model id \".a/b:\": must not start with '.'"},
      {"a/b:",
       "invalid model id \"a/b:\": must be a single path component (no '/', '\\', or '..')"},
  };
  for (const auto& r : rows) {
    auto got = validate_model_id(r.id);
    if (r.error.empty()) {
      EXPECT_TRUE(got.has_value()) << r.id;
    } else {
      // The error may be read only when there is no value, so this check must stop the test before
      // the next line.
      ASSERT_FALSE(got.has_value()) << r.id;
      EXPECT_EQ(got.error(), r.error);
    }
  }
}

}  // namespace
}  // namespace qb::models
