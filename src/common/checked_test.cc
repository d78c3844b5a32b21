/*
 * Runs add, subtract and multiply on pairs at and around the 64-bit limits and expects nullopt
 * exactly where the true result leaves the range.
 */
#include "common/checked.h"

#include <gtest/gtest.h>

namespace klimora::common {
namespace {

constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();

TEST(Checked, ResultsThatDoNotFitAreNone) {
  struct Case {
    int64_t a, b;
    std::optional<int64_t> sum, difference, product;
  } cases[] = {
      {2, 3, 5, -1, 6},
      {MAX, 1, std::nullopt, MAX - 1, MAX},
      {MIN, -1, std::nullopt, MIN + 1, std::nullopt},
      {MIN, 1, MIN + 1, std::nullopt, MIN},
      {-1, MIN, std::nullopt, MAX, std::nullopt},
      {MAX / 2 + 1, 2, MAX / 2 + 3, MAX / 2 - 1, std::nullopt},
      {MIN / 2, 2, MIN / 2 + 2, MIN / 2 - 2, MIN},
      {-3, -4, -7, 1, 12},
      {0, MIN, MIN, std::nullopt, 0},
  };
  // The case -1 and MIN, for example: the sum is one below MIN, so it is none; the difference is
  // MAX and fits; the product would be MAX + 1, so it is none.
  for (const auto& c : cases) {
    EXPECT_EQ(checked_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(checked_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    EXPECT_EQ(checked_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
  // Once past MAX, the sum stays pinned at MAX instead of failing.
  EXPECT_EQ(saturating_add(MAX, 5), MAX);
  EXPECT_EQ(saturating_add(40, 2), 42);
}

}  // namespace
}  // namespace klimora::common
