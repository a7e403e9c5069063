/*
 * Checks shape and axis arithmetic on literal sizes, with no graph built. A map holds one entry
 * per middle axis: the input axis of the same size, or -1 for a size of 1. dim_map derives it, and
 * the operand, axis and pad helpers read it to get from middle axes to input axes. The later tests
 * cover perms built from groups or sizes, and sliced axes carried through a reshape.
 */
#include "swapper_shapes.h"

#include <gtest/gtest.h>

using namespace vx::swap::swapper;

TEST(DimMap, SizesMatchedInOrderOfAppearance) {
  // The middle's first 8 takes input axis 2 and its second takes 3; its 1 gets -1 although the
  // input has a 1 at axis 0.
  EXPECT_EQ(dim_map({1, 3, 8, 8}, {3, 8, 1, 8}), (Ints{1, 2, -1, 3}));
  EXPECT_EQ(dim_map({8, 1, 8}, {8, 8, 1}), (Ints{0, 2, -1}));
  EXPECT_EQ(dim_map({2, 3}, {3, 2}), (Ints{1, 0}));
  // The input's 4 is left without a partner and the map is still given.
  EXPECT_EQ(dim_map({4, 1}, {1, 1, 1}), (Ints{-1, -1, -1}));
  EXPECT_FALSE(dim_map({2, 3}, {2, 4}));  // a size with no partner
  EXPECT_FALSE(dim_map({3}, {3, 3}));     // each input axis is taken once
}

TEST(OperandShape, DimensionsFollowTheirMiddleAxis) {
  const Ints map = *dim_map({3, 4}, {3, 1, 4});  // [0, -1, 1]
  // Operands align from the right: {1, 4} sits on middle axes 1 and 2, so the 4 lands on input
  // axis 1 and input axis 0 is filled with 1.
  EXPECT_EQ(operand_shape({1, 4}, {3, 1, 4}, map, 2), (Ints{1, 4}));
  EXPECT_EQ(operand_shape({3, 1, 1}, {3, 1, 4}, map, 2), (Ints{3, 1}));
  EXPECT_EQ(operand_shape({5, 4}, {3, 1, 4}, map, 2), (Ints{1, 4}));  // the 5 is dropped: counts differ
  EXPECT_FALSE(operand_shape({2, 3, 1, 4}, {3, 1, 4}, map, 2));       // more dimensions than the middle
  EXPECT_FALSE(operand_shape({2, 1, 4}, {3, 1, 4}, map, 2));          // 2 does not broadcast against 3
  const Ints map4 = *dim_map({1, 3, 4, 5}, {3, 1, 4, 5});             // [1, -1, 2, 3]
  // The 3 lands on input axis 1, giving {1, 3, 1, 1} before the leading 1 is trimmed.
  EXPECT_EQ(trim_leading_ones(*operand_shape({3, 1, 1, 1}, {3, 1, 4, 5}, map4, 4)), (Ints{3, 1, 1}));
  EXPECT_EQ(trim_leading_ones({1, 1}), (Ints{1}));
}

TEST(MappedAxis, NegativeAxesCountFromTheMiddleEnd) {
  const Ints map{0, -1, 1};
  EXPECT_EQ(mapped_axis(map, 2), 1);
  EXPECT_EQ(mapped_axis(map, -1), 1);
  EXPECT_EQ(mapped_axis(map, -3), 0);
  EXPECT_FALSE(mapped_axis(map, 1));   // a size of 1
  EXPECT_FALSE(mapped_axis(map, 3));
  EXPECT_FALSE(mapped_axis(map, -4));
}

TEST(MappedPads, AmountsGoToTheInputAxis) {
  const Ints map{-1, 0, 1, 2};
  EXPECT_EQ(mapped_pads({0, 0, 1, 2, 0, 0, 3, 4}, map, 3), (Ints{0, 1, 2, 0, 3, 4}));
  EXPECT_FALSE(mapped_pads({1, 0, 0, 0, 0, 0, 0, 0}, map, 3));  // the inserted 1 padded
  EXPECT_FALSE(mapped_pads({0, 0, 0, 0, 1, 0, 0, 0}, map, 3));  // at its end only
  EXPECT_FALSE(mapped_pads({0, 0, 0, -1, 0, 0, 0, 0}, map, 3));
  EXPECT_FALSE(mapped_pads({0, 0, 1, 2}, map, 3));              // not two per middle axis
  // No middle axis maps to input axis 0, so both its pads are 0.
  EXPECT_EQ(mapped_pads({1, 2, 3, 4}, {1, 2}, 3), (Ints{0, 1, 2, 0, 3, 4}));
}

TEST(GroupPerm, GroupsTakenInPermOrder) {
  const std::vector<Ints> groups{{0, 1}, {2}, {3}};
  EXPECT_EQ(group_perm(groups, {2, 0, 1}), (Ints{3, 0, 1, 2}));
  EXPECT_EQ(group_perm(groups, {0, 2, 1}), (Ints{0, 1, 3, 2}));
  EXPECT_EQ(group_perm({{}, {0, 1}}, {1, 0}), (Ints{0, 1}));
  EXPECT_FALSE(group_perm(groups, {0, 1}));
  EXPECT_FALSE(group_perm(groups, {0, 0, 1}));
  EXPECT_FALSE(group_perm(groups, {0, 1, 3}));
}

TEST(SizePerm, EqualSizesPairedLeftToRight) {
  EXPECT_EQ(size_perm({6, 1, 4, 7}, {1, 6, 4, 7}), (Ints{1, 0, 2, 3}));
  // The 3 comes from axis 1, then the two 1s from axes 0 and 2 in that order.
  EXPECT_EQ(size_perm({1, 3, 1, 5}, {3, 1, 1, 5}), (Ints{1, 0, 2, 3}));
  EXPECT_FALSE(size_perm({6, 1, 4, 7}, {6, 4, 7, 7}));
}

TEST(MovesOnlyOnes, OtherSizesKeepTheirOrder) {
  EXPECT_TRUE(moves_only_ones({1, 0, 2, 3}, {10, 1, 4, 7}));
  EXPECT_FALSE(moves_only_ones({1, 0, 2, 3}, {5, 3, 4, 7}));
  EXPECT_FALSE(moves_only_ones({0, 4}, {2, 3}));
}

TEST(SlicedAxes, PositionsLeftOutAndCarriedWhole) {
  // Position -1 does not mean the last element here: like 7, it removes nothing.
  EXPECT_EQ(without({2, 3, 4}, {1, -1, 7}), (Ints{2, 4}));
  EXPECT_EQ(sort_order({3, 2, 3, 0}), (Ints{3, 1, 0, 2}));
  // x [4, 6] sliced on axis 0, reshaped to [.., 3, 2]: the target [4, 3, 2] carries axis 0
  EXPECT_TRUE(carries_sliced_axes({4, 6}, {4, 3, 2}, {0}, {0}));
  EXPECT_FALSE(carries_sliced_axes({4, 6}, {6, 4, 1}, {0, 1}, {0, 1}));  // another extent at 0
  // The 6 has four elements' worth of axes before it on both sides, 4 and 2 x 2.
  EXPECT_TRUE(carries_sliced_axes({4, 6}, {2, 2, 6}, {1}, {2}));
  EXPECT_FALSE(carries_sliced_axes({4, 6}, {6, 4}, {1}, {0}));  // the same extent, other data before it
  EXPECT_TRUE(carries_sliced_axes({2, 3, 5}, {2, 3, 5, 1}, {0, 2}, {0, 2}));
  EXPECT_FALSE(carries_sliced_axes({2, 3, 5}, {2, 3, 5, 1}, {0, 2}, {2, 0}));  // order swapped
  EXPECT_FALSE(carries_sliced_axes({1, 1}, {1, 1}, {0, 1}, {0, 0}));          // one axis twice
}
