#include "reshape_map.h"

#include <gtest/gtest.h>

using namespace vx::swap::rsmap;

// [2, 3, 5, 7] <-> [6, 5, 7]
const Blocks kMerge = {{{0, 1}, {0}}, {{2}, {1}}, {{3}, {2}}};

TEST(ReshapeMap, CarriedAxesAndBlockHeads) {
  EXPECT_EQ(carried_axis(kMerge, 1), 2);
  EXPECT_EQ(carried_axis(kMerge, 2), 3);
  EXPECT_FALSE(carried_axis(kMerge, 0));    // two axes merged
  EXPECT_FALSE(carried_axis(kMerge, -1));   // as stored: no block holds -1
  // [2, 4, 32] -> [2, 16, 8]: the second block starts at 1 on both sides
  const Blocks split = {{{0}, {0}}, {{1, 2}, {1, 2}}};
  EXPECT_EQ(block_head(split, 1), 1);
  EXPECT_FALSE(block_head(split, 2));       // inside a block, not its head
  EXPECT_FALSE(checked(split, 3, 2));       // axis 2 past a rank of 2
  EXPECT_TRUE(checked(split, 3, 3));
}

TEST(ReshapeMap, RankLimits) {
  EXPECT_TRUE(rank_allows(4, 3));
  EXPECT_FALSE(rank_allows(5, 4));
  EXPECT_FALSE(rank_allows(3, 4));
  EXPECT_TRUE(rank_allows(5, 6));
  EXPECT_TRUE(rank_allows(3, 2));
  EXPECT_TRUE(rank_allows(4, 4));
}

TEST(ReshapeMap, PadsMoveToCarriedAxes) {
  // Reshape first: [2, 3, 5, 7] -> [6, 5, 7], Pad the last axis by (1, 2) to [6, 5, 10]
  auto got = move_pads({0, 0, 1, 0, 0, 2}, kMerge, {2, 3, 5, 7}, {6, 5, 7}, {6, 5, 10});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->values, (Ints{0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(got->m_shape_new, (Ints{2, 3, 5, 10}));
  EXPECT_FALSE(move_pads({1, 0, 0, 0, 0, 0}, kMerge, {2, 3, 5, 7}, {6, 5, 7}, {7, 5, 7}));   // merged axis
  EXPECT_FALSE(move_pads({0, 0, 1, 0, 0, -1}, kMerge, {2, 3, 5, 7}, {6, 5, 7}, {6, 5, 7}));  // cropping
  EXPECT_FALSE(move_pads({0, 1}, kMerge, {2, 3, 5, 7}, {6, 5, 7}, {6, 5, 7}));               // pads of another rank
  auto zero = move_pads(Ints(6, 0), kMerge, {2, 3, 5, 7}, {6, 5, 7}, {6, 5, 7});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->values, Ints(8, 0));
}

TEST(ReshapeMap, SliceAxesMoveOneByOne) {
  auto got = move_slice_axes({2}, kMerge, {2, 3, 5, 7}, {6, 5, 4});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->values, (Ints{3}));
  EXPECT_EQ(got->m_shape_new, (Ints{2, 3, 5, 4}));
  EXPECT_FALSE(move_slice_axes({0}, kMerge, {2, 3, 5, 7}, {6, 5, 4}));
  EXPECT_FALSE(move_slice_axes({-1}, kMerge, {2, 3, 5, 7}, {6, 5, 4}));
  EXPECT_FALSE(move_slice_axes({2, 0}, kMerge, {2, 3, 5, 7}, {6, 5, 4}));  // one axis refuses all
  auto none = move_slice_axes({}, kMerge, {2, 3, 5, 7}, {6, 5, 4});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->m_shape_new, (Ints{2, 3, 5, 7}));
}
