/*
 * Checks, on small literal shapes, the arithmetic that moves channel padding, Transpose perms,
 * Reshape targets and pad lists between layouts. The two adjust functions rewrite one side of a
 * Transpose so that the non-1 sizes keep their order while a size-1 axis changes place. Input that
 * does not fit is expected to give an empty result, so callers must test it before use.
 */
#include "layout.h"

#include <gtest/gtest.h>

using namespace vx::dims::layout;

TEST(ChannelMap, AddsThePaddingOfEarlierPieces) {
  const Ints counts = {3, 5, 6}, aligned = {4, 8, 6};
  const Ints want = {0, 1, 2, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17};
  // Index 3 opens the second piece and skips 4 - 3 = 1 slot, giving 4; index 8 opens the third and
  // skips 1 + 3, giving 12.
  for (int64_t i = 0; i < 14; ++i) EXPECT_EQ(widened_index(i, counts, aligned), want[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(widened_index(14, counts, aligned), 18);  // past the end: every piece's padding
  EXPECT_EQ(widened_index(7, {3, 5}, {3, 5}), 7);     // nothing widened
  EXPECT_EQ(align_up(3, 4), 4);
  EXPECT_EQ(align_up(8, 4), 8);
  EXPECT_EQ(align_up(0, 16), 0);
  EXPECT_EQ(align_up(20, 16), 32);
}

TEST(TpAdjust, MovesOnlyASize1AxisOutOfTheChannel) {
  struct Case {
    Ints rs_in, perm, want_perm, want_shape;
  };
  const std::vector<Case> cases = {
      {{2, 1, 5, 7}, {0, 3, 1, 2}, {0, 1, 3, 2}, {2, 5, 1, 7}},  // H not 1
      {{3, 1, 1, 6}, {0, 3, 1, 2}, {0, 2, 1, 3}, {3, 6, 1, 1}},  // H 1, W not
      {{4, 1, 1, 1}, {1, 0, 2, 3}, {0, 1, 2, 3}, {1, 4, 1, 1}},  // only N
  };
  for (const Case& c : cases) {
    // rs_in is the Transpose's output. In the first case its input is therefore {2, 5, 7, 1}, and
    // the new perm {0, 1, 3, 2} turns that into {2, 5, 1, 7}.
    auto got = adjust_tp_perm(c.rs_in, c.perm);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->perm, c.want_perm);
    EXPECT_EQ(got->out_shape, c.want_shape);
  }
  // With all sizes 1 there is nothing to put in the channel.
  EXPECT_FALSE(adjust_tp_perm({1, 1, 1, 1}, {0, 1, 2, 3}));
  EXPECT_FALSE(adjust_tp_perm({2, 3, 5, 7}, {0, 1, 2, 3}));
  EXPECT_FALSE(adjust_tp_perm({2, 1, 5, 7}, {0, 1, 2}));
}

TEST(RsAdjust, NewTargetAndPermKeepTheTransposeOutput) {
  struct Case {
    Ints tp_in, perm, tp_out, want_shape, want_perm;
  };
  const std::vector<Case> cases = {
      {{2, 1, 60, 1}, {0, 2, 1, 3}, {2, 60, 1, 1}, {2, 60, 1, 1}, {0, 1, 2, 3}},
      {{1, 1, 6, 20}, {0, 3, 2, 1}, {1, 20, 6, 1}, {1, 6, 1, 20}, {0, 3, 1, 2}},
      {{2, 1, 3, 4}, {0, 2, 3, 1}, {2, 3, 4, 1}, {2, 3, 1, 4}, {0, 1, 3, 2}},
      {{2, 1, 60, 1}, {2, 0, 1, 3}, {60, 2, 1, 1}, {2, 60, 1, 1}, {1, 0, 2, 3}},
  };
  for (const Case& c : cases) {
    // Applying want_perm to want_shape must give tp_out again: {1, 6, 1, 20} under {0, 3, 1, 2} is
    // {1, 20, 6, 1}.
    auto got = adjust_reshape_shape(c.tp_in, c.perm, c.tp_out);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->shape, c.want_shape);
    EXPECT_EQ(got->perm, c.want_perm);
  }
  EXPECT_FALSE(adjust_reshape_shape({6, 1, 1, 1}, {0, 1, 2, 3}, {6, 1, 1, 1}));  // one non-1 entry
  EXPECT_FALSE(adjust_reshape_shape({2, 3, 4, 5}, {0, 1, 2, 3}, {2, 3, 4, 5}));  // channel not 1
  EXPECT_FALSE(adjust_reshape_shape({2, 1, 60, 1}, {0, 2, 1, 3}, {2, 1, 1, 1}));  // output record too short
  EXPECT_FALSE(adjust_reshape_shape({2, 1, 60, 1}, {0, 2, 2, 3}, {2, 60, 1, 1}));  // not a permutation
  EXPECT_FALSE(adjust_reshape_shape({2, 1, 60, 1}, {0, 2, 1, 3}, {60, 2, 1, 1}));  // output not the perm's
}

TEST(Pads, NhwcOrderBecomesNchw) {
  // The four begins and the four ends are reordered separately, so eight entries are needed.
  EXPECT_EQ(pads_nhwc_to_nchw({0, 1, 2, 3, 4, 5, 6, 7}), (Ints{0, 3, 1, 2, 4, 7, 5, 6}));
  EXPECT_FALSE(pads_nhwc_to_nchw({0, 1, 2, 3}));
}
