/*
 * Checks on literal shapes that channel_perm yields a permutation placing the axis at dimension 1,
 * or nothing for unusable input, and that trailing_ones inspects only the sizes behind the axis.
 */
#include "axis.h"

#include <gtest/gtest.h>

using namespace vx::active::axis;

TEST(ChannelPerm, MovesTheAxisToOneAndLeadsWithASizeOneDimension) {
  struct Case {
    Ints shape;
    int64_t axis;
    Ints want;
  };
  // The expected values follow from two swaps. For {2, 8, 1, 32} and axis 3, swapping positions 1
  // and 3 gives {0, 3, 2, 1}; bringing the size-1 dimension 2 to the front gives {2, 3, 0, 1}.
  const std::vector<Case> cases = {
      {{2, 8, 16, 32}, 3, {0, 3, 2, 1}},  // no size-1 dimension to lead with
      {{2, 8, 1, 32}, 3, {2, 3, 0, 1}},
      {{2, 1, 7, 9}, 3, {0, 3, 2, 1}},    // the size-1 dimension sits at the axis position
      {{1, 4, 1, 6}, 0, {2, 0, 1, 3}},
      {{2, 8, 16, 1}, 2, {3, 2, 1, 0}},
      {{1, 8, 16, 32}, 2, {0, 2, 1, 3}},  // leading dimension already 1
      {{2, 8, 16, 32}, 0, {1, 0, 2, 3}},
      {{6, 1, 1, 5}, 0, {1, 0, 2, 3}},
      {{4, 10, 12}, 2, {0, 2, 1}},
      {{4, 10, 12}, 0, {1, 0, 2}},
      {{3, 5}, 1, {0, 1}},
  };
  for (const Case& c : cases) {
    auto got = channel_perm(c.shape, c.axis);
    ASSERT_TRUE(got) << c.axis;
    EXPECT_EQ(*got, c.want);
    // dimension 1 of the opened tensor is the axis
    EXPECT_EQ((*got)[1], c.axis);
  }
}

TEST(ChannelPerm, RefusesAxesOutsideTheRankAndRankOne) {
  EXPECT_FALSE(channel_perm({2, 3, 4}, 3));
  // A negative axis is refused, not counted from the end.
  EXPECT_FALSE(channel_perm({2, 3, 4}, -1));
  EXPECT_FALSE(channel_perm({5}, 0));
  EXPECT_FALSE(channel_perm({}, 0));
}

TEST(TrailingOnes, LooksOnlyAfterTheAxis) {
  EXPECT_TRUE(trailing_ones({1, 8, 4, 1}, 2));
  EXPECT_FALSE(trailing_ones({1, 8, 4, 1}, 1));
  EXPECT_TRUE(trailing_ones({1, 8, 4, 1}, 3));
  EXPECT_TRUE(trailing_ones({5, 7}, 1));
  // Nothing follows axis 2 either, but it is out of range.
  EXPECT_FALSE(trailing_ones({5, 7}, 2));
  EXPECT_FALSE(trailing_ones({5, 7}, -1));
}
