/*
 * Checks the clamped uint64_t arithmetic at both ends of the range and, between them, for exact
 * results. Sums and products are tried in both operand orders, differences in one, since 7 - 5 is
 * 2 but 5 - 7 floors to 0.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/base.h"

namespace treemon {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Saturating, StopsAtTheEndsOfTheRangeAndIsExactInside) {
  // kMax / 1000 * 1000 is 615 below kMax, so one more thousand overflows.
  const struct {
    uint64_t a, b, sum, difference, product;
  } cases[] = {
      {0, 0, 0, 0, 0},
      {7, 5, 12, 2, 35},
      {5, 7, 12, 0, 35},
      {kMax, 1, kMax, kMax - 1, kMax},
      {kMax - 1, 1, kMax, kMax - 2, kMax - 1},
      {kMax / 1000, 1000, kMax / 1000 + 1000, kMax / 1000 - 1000, kMax / 1000 * 1000},
      {kMax / 1000 + 1, 1000, kMax / 1000 + 1001, kMax / 1000 - 999, kMax},
      {1ULL << 32, 1ULL << 32, 1ULL << 33, 0, kMax},
      {kMax, kMax, kMax, 0, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
    EXPECT_EQ(addSaturating(c.a, c.b), c.sum);
    EXPECT_EQ(addSaturating(c.b, c.a), c.sum);
    EXPECT_EQ(subtractFloored(c.a, c.b), c.difference);
    EXPECT_EQ(multiplySaturating(c.a, c.b), c.product);
    EXPECT_EQ(multiplySaturating(c.b, c.a), c.product);
  }
}

}  // namespace
}  // namespace treemon
