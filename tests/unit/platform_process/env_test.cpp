#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace qb::platform {
namespace {

bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}

// A variable for the web engine reaches the process environment, which its processes start
// from, and nothing the program starts itself; one the user set keeps the user's value.
TEST(EnvForWebEngine, ReachesOnlyTheEnginesProcesses) {
  ::unsetenv("QB_TEST_ENGINE_ONLY");
  ::setenv("QB_TEST_USERS_OWN", "mine", 1);
  env_set_for_web_engine("QB_TEST_ENGINE_ONLY", "false");
  env_set_for_web_engine("QB_TEST_USERS_OWN", "false");

  ASSERT_NE(std::getenv("QB_TEST_ENGINE_ONLY"), nullptr);
  EXPECT_STREQ(std::getenv("QB_TEST_ENGINE_ONLY"), "false");
  EXPECT_STREQ(std::getenv("QB_TEST_USERS_OWN"), "mine");
  EXPECT_EQ(env_web_engine_only(), std::vector<std::string>{"QB_TEST_ENGINE_ONLY"});

  EXPECT_FALSE(env_get("QB_TEST_ENGINE_ONLY"));
  EXPECT_EQ(env_get("QB_TEST_USERS_OWN"), "mine");
  EXPECT_FALSE(has_line(env_block(), "QB_TEST_ENGINE_ONLY="));
  EXPECT_TRUE(has_line(env_block(), "QB_TEST_USERS_OWN=mine"));

  auto given = env_process_as_given();
  EXPECT_FALSE(has_line(given, "QB_TEST_ENGINE_ONLY="));
  EXPECT_TRUE(has_line(given, "QB_TEST_USERS_OWN=mine"));
  EXPECT_TRUE(has_line(given, "PATH="));
}

}  // namespace
}  // namespace qb::platform
