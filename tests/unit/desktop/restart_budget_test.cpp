/*
 * Feeds invented death times to a restart budget and compares the answers: true while the deaths
 * in the window stay below the limit, false once they reach it. Times are passed in, so nothing
 * sleeps. The budget remembers deaths between calls, so a case needs a new budget or a reset.
 */
#include "desktop/restart_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qb::desktop {
namespace {

using std::chrono::seconds;
using T = RestartBudget::Clock::time_point;

// Deaths at the given seconds; what record() answered for each.
std::vector<bool> answers(RestartBudget& b, std::vector<int> at) {
  std::vector<bool> out;
  for (int s : at) out.push_back(b.record(T() + seconds(s)));
  return out;
}

TEST(RestartBudget, StopsAtTheLimitWithinTheWindowOnly) {
  struct Case {
    const char* what;
    std::vector<int> at;
    std::vector<bool> want;
  } cases[] = {
      {"a single death", {100}, {true}},
      {"three quick deaths: the third asks", {100, 101, 102}, {true, true, false}},
      {"spaced deaths never ask", {100, 161, 222, 283}, {true, true, true, true}},
      // The first has left the window when the third comes.
      {"the window slides", {100, 130, 160, 170}, {true, true, true, false}},
      {"just inside the window", {100, 130, 159}, {true, true, false}},
      {"past the limit it keeps asking", {100, 101, 102, 103}, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    // With limit 3 and 60 s, the death at 100 is exactly 60 s old at 160 and no longer counts; at
    // 170 the three at 130, 160 and 170 do.
    RestartBudget b(3, seconds(60));
    EXPECT_EQ(answers(b, c.at), c.want) << c.what;
  }
}

TEST(RestartBudget, ResetStartsTheCountOver) {
  RestartBudget b(3, seconds(60));
  EXPECT_EQ(answers(b, {100, 101, 102}), (std::vector<bool>{true, true, false}));
  b.reset();
  EXPECT_EQ(b.recent(), 0u);
  // 103 lies within 60 s of the earlier deaths, so without the reset its answer would be false.
  EXPECT_EQ(answers(b, {103, 104, 105}), (std::vector<bool>{true, true, false}));
}

}  // namespace
}  // namespace qb::desktop
