#include "perm.h"

#include <gtest/gtest.h>

using namespace vx::swap::perm;

TEST(OpPerm, InverseWhenTheTransposeComesFirst) {
  EXPECT_EQ(op_perm_of({0, 2, 3, 1}, 0), (Ints{0, 3, 1, 2}));
  EXPECT_EQ(op_perm_of({0, 2, 3, 1}, 1), (Ints{0, 2, 3, 1}));
  EXPECT_FALSE(op_perm_of({0, 2, 2, 1}, 0));
  EXPECT_FALSE(op_perm_of({0, 1, 4}, 1));
  EXPECT_FALSE(op_perm_of({0, 1}, 2));
}

TEST(OpPerm, AxesAreRenumberedToTheirPositions) {
  EXPECT_EQ(position_of({0, 3, 1, 2}, 3), 1);
  EXPECT_FALSE(position_of({0, 3, 1, 2}, -1));
  EXPECT_FALSE(position_of({0, 3, 1, 2}, 4));
  EXPECT_EQ(positions_of({0, 2, 3, 1}, {1, 3}), (Ints{3, 2}));  // order kept, not sorted
  EXPECT_FALSE(positions_of({0, 2, 3, 1}, {1, 5}));
}

TEST(PermutePads, EachHalfFollowsTheLayout) {
  // the begin and end halves move alike: op_perm [0, 3, 1, 2] brings C to 1
  EXPECT_EQ(permute_pads({0, 1, 2, 0, 0, 3, 4, 0}, {0, 3, 1, 2}), (Ints{0, 0, 1, 2, 0, 0, 3, 4}));
  EXPECT_EQ(permute_pads({0, 0, 1, 2, 0, 0, 3, 4}, {0, 2, 3, 1}), (Ints{0, 1, 2, 0, 0, 3, 4, 0}));
  EXPECT_FALSE(permute_pads({0, 0, 1, 1}, {0, 2, 3, 1}));        // pads over two axes only
  EXPECT_FALSE(permute_pads({0, 0, 1, 1, 0, 0}, {0, 1, 1}));     // not a permutation
}
