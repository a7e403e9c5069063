/*
 * Checks how Gather indices expand over a merged axis, which inputs are refused, and the limits on
 * index growth.
 */
#include "gather_index.h"

#include <gtest/gtest.h>

using namespace vx::swap::gather;

// With 3 entries of 2 elements per block, index 2 gives 4 and 5, then 10 and 11 in the second
// block.
TEST(GatherIndex, ExpandsOverTheMergedAxis) {
  // [2, 3, 2, 5] gathered on axis 1 with [2, 0]; the first three axes merge into 12
  EXPECT_EQ(expand_index({2, 0}, 2, 3, 2), (Ints{4, 5, 0, 1, 10, 11, 6, 7}));
  EXPECT_EQ(expand_index({-1, 0}, 2, 3, 2), expand_index({2, 0}, 2, 3, 2));  // counted from the end
  EXPECT_FALSE(expand_index({3}, 2, 3, 2));
  EXPECT_FALSE(expand_index({-4}, 2, 3, 2));
  EXPECT_FALSE(expand_index({0}, 2, 0, 2));
  EXPECT_EQ(expand_index({1}, 1, 4, 1), (Ints{1}));
}

TEST(GatherIndex, GrowthGuard) {
  EXPECT_TRUE(growth_allowed(1000, 11000));
  EXPECT_FALSE(growth_allowed(2000, 22000));
  EXPECT_TRUE(growth_allowed(2000, 12000));
  EXPECT_FALSE(growth_allowed(100, 10500));
  EXPECT_TRUE(growth_allowed(1025, 10250));
  // The product is 2^70, beyond int64_t, so no size comes back.
  EXPECT_FALSE(expanded_size(int64_t{1} << 40, 1 << 20, 1 << 10));
}
