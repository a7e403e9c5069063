/*
 * Checks the payoff test and the range builder at their boundaries, including sizes near
 * INT64_MAX.
 */
#include "channels.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::other;

TEST(ConcatConv, PaysForUnalignedInputsOrWideConcats) {
  EXPECT_TRUE(concat_conv_pays({12, 20}, 32, 16));        // 12 is not a multiple of 8
  // The width test fails too: 29 <= 16 * 3.
  EXPECT_FALSE(concat_conv_pays({16, 8, 5}, 29, 16));     // the last input is never tested
  EXPECT_TRUE(concat_conv_pays({64, 64}, 128, 16));       // 128 > 16 * 2
  EXPECT_FALSE(concat_conv_pays({64, 64}, 128, 64));      // 128 <= 64 * 2
  EXPECT_FALSE(concat_conv_pays({8, 8}, 16, 8));          // equality declines
  EXPECT_FALSE(concat_conv_pays({}, 0, 8));
  // INT64_MAX / 2 + 1 is 2^62, and twice that is one past INT64_MAX.
  EXPECT_FALSE(concat_conv_pays({8, 8}, INT64_MAX, INT64_MAX / 2 + 1));  // no overflow
}

TEST(PartRanges, ConsecutivePartsOfTheTotal) {
  auto r = part_ranges({16, 48}, 64);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::pair<int64_t, int64_t>>{{0, 16}, {16, 64}}));
  EXPECT_FALSE(part_ranges({16, 40}, 64));
  EXPECT_FALSE(part_ranges({0, 64}, 64));
  EXPECT_FALSE(part_ranges({-16, 80}, 64));
  // Refused at the first size, before any sum is formed.
  EXPECT_FALSE(part_ranges({INT64_MAX, 2}, 64));
  // No parts of a zero total give an empty list, not nullopt.
  EXPECT_TRUE(part_ranges({}, 0));
}
