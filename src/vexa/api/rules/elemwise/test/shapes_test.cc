#include "shapes.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::elemwise;

TEST(ExpandPlan, ExpandsTheInputOfHeightOrWidthOne) {
  struct Case {
    Shape a, b, target;
    bool e0, e1;
  };
  const Case cases[] = {
      {{1, 8, 1, 1}, {1, 8, 16, 16}, {1, 8, 16, 16}, true, false},
      {{1, 8, 16, 16}, {1, 8, 1, 1}, {1, 8, 16, 16}, false, true},
      {{1, 8, 1, 16}, {1, 8, 16, 1}, {1, 8, 16, 16}, true, true},
      {{1, 8, 1, 16}, {1, 8, 1, 1}, {1, 8, 1, 16}, false, true},
      // the channel maximum enters the target; input 0 broadcasts its channel itself
      {{1, 1, 16, 16}, {1, 8, 1, 1}, {1, 8, 16, 16}, false, true},
      {{2, 8, 1, 16}, {1, 8, 4, 1}, {2, 8, 4, 16}, true, true},
      // a 1 against an extent of 0 broadcasts to 0
      {{1, 2, 1, 9}, {1, 2, 0, 9}, {1, 2, 0, 9}, true, false},
  };
  for (const Case& c : cases) {
    auto p = expand_plan(c.a, c.b);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->target, c.target);
    EXPECT_EQ(p->expand[0], c.e0);
    EXPECT_EQ(p->expand[1], c.e1);
  }
}

TEST(ExpandPlan, AnswersNothingForShapesItDoesNotTake) {
  EXPECT_FALSE(expand_plan({1, 8, 4, 16}, {1, 8, 8, 16}));  // do not broadcast
  EXPECT_FALSE(expand_plan({8, 1, 1}, {8, 4, 4}));
  EXPECT_FALSE(expand_plan({1, 8, 1, 1, 1}, {1, 8, 4, 4, 1}));
  EXPECT_FALSE(expand_plan({1, 8, -1, 1}, {1, 8, 4, 4}));
  EXPECT_FALSE(expand_plan({}, {}));
}

TEST(BnChannels, PerChannelConstantsOnFourDimensions) {
  EXPECT_EQ(bn_channels({1, 8, 16, 16}, {1, 8, 1, 1}, {1, 8, 1, 1}, false, false), 8);
  EXPECT_EQ(bn_channels({1, 8, 16, 16}, {8, 1, 1}, {8, 1, 1}, false, false), 8);
  // one constant single-valued: it takes the form of the other
  EXPECT_EQ(bn_channels({1, 8, 16, 16}, {}, {1, 8, 1, 1}, true, false), 8);
  EXPECT_EQ(bn_channels({2, 1, 5, 5}, {1, 1, 1, 1}, {1}, true, true), 1);
  // the forms differ, the constant is not per channel, or names another count
  EXPECT_FALSE(bn_channels({1, 8, 16, 16}, {1, 8, 1, 1}, {8, 1, 1}, false, false));
  EXPECT_FALSE(bn_channels({1, 8, 16, 16}, {1, 1, 1, 16}, {1, 1, 1, 16}, false, false));
  EXPECT_FALSE(bn_channels({1, 8, 16, 16}, {1, 8, 2, 1}, {1, 8, 2, 1}, false, false));
  EXPECT_FALSE(bn_channels({1, 8, 16, 16}, {1, 4, 1, 1}, {1, 4, 1, 1}, false, false));
  EXPECT_FALSE(bn_channels({1, 8, 16, 16}, {8, 1}, {8, 1}, false, false));
}

TEST(BnChannels, RanksOtherThanFourTakeSingleValuesOnly) {
  EXPECT_EQ(bn_channels({1, 8, 32}, {1}, {}, true, true), 8);
  EXPECT_EQ(bn_channels({1, 8, 4, 4, 4}, {1, 1, 1, 1, 1}, {1}, true, true), 8);
  // [1,8,1,1] against [1,8,32] broadcasts to [1,8,8,32]; [8,1,1] meets the batch axis
  EXPECT_FALSE(bn_channels({1, 8, 32}, {1, 8, 1, 1}, {1, 8, 1, 1}, false, false));
  EXPECT_FALSE(bn_channels({8, 8, 32}, {8, 1, 1}, {8, 1, 1}, false, false));
  EXPECT_FALSE(bn_channels({1, 8, 4, 4, 4}, {1, 8, 1, 1}, {1, 8, 1, 1}, false, false));
  // a single value of more dimensions than x widens the result
  EXPECT_FALSE(bn_channels({1, 8, 32}, {1, 1, 1, 1}, {1}, true, true));
  EXPECT_FALSE(bn_channels({1, 8}, {1}, {1}, true, true));
  EXPECT_FALSE(bn_channels({}, {}, {}, true, true));
}

TEST(BnFold, SingleValuesAndPerChannelForms) {
  EXPECT_TRUE(bn_fold_fits({}, 8, 4));
  EXPECT_TRUE(bn_fold_fits({1, 1, 1, 1}, 8, 4));
  EXPECT_TRUE(bn_fold_fits({1, 1, 1}, 8, 3));
  EXPECT_TRUE(bn_fold_fits({1, 8, 1, 1}, 8, 4));
  EXPECT_TRUE(bn_fold_fits({8, 1, 1}, 8, 4));
  EXPECT_TRUE(bn_fold_fits({1, 1, 1, 1}, 1, 4));  // one channel: a single value
  // one-dimensional, channels last, too many dimensions, another count
  EXPECT_FALSE(bn_fold_fits({8}, 8, 4));
  EXPECT_FALSE(bn_fold_fits({1, 8}, 8, 4));
  EXPECT_FALSE(bn_fold_fits({1, 1, 1, 8}, 8, 4));
  EXPECT_FALSE(bn_fold_fits({1, 1, 8, 1, 1}, 8, 4));
  EXPECT_FALSE(bn_fold_fits({1, 4, 1, 1}, 8, 4));
  EXPECT_FALSE(bn_fold_fits({2, 8, 1, 1}, 8, 4));
  // ranks of the output: [C,1,1] on 3-D meets the batch axis; a single value must not widen it
  EXPECT_FALSE(bn_fold_fits({8, 1, 1}, 8, 3));
  EXPECT_FALSE(bn_fold_fits({1, 8, 1, 1}, 8, 5));
  EXPECT_FALSE(bn_fold_fits({1, 1, 1, 1}, 8, 3));
  EXPECT_FALSE(bn_fold_fits({0}, 0, 4));
}

TEST(OneChannel, PicksTheInputToWiden) {
  auto w = one_channel_input({1, 1, 3, 3}, {1, 9, 3, 3});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pos, 0);
  EXPECT_EQ(w->channels, 9);
  w = one_channel_input({1, 16, 8, 8}, {1, 1, 8, 8});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pos, 1);
  EXPECT_EQ(w->channels, 16);
  EXPECT_FALSE(one_channel_input({1, 1, 3, 3}, {1, 1, 3, 3}));
  EXPECT_FALSE(one_channel_input({1, 3, 3, 3}, {1, 8, 3, 3}));
  EXPECT_FALSE(one_channel_input({1, 1, 3, 3}, {1, 0, 3, 3}));
  EXPECT_FALSE(one_channel_input({1, 3, 3}, {1, 8, 3, 3}));
  EXPECT_FALSE(one_channel_input({1, 1, 3, 3, 1}, {1, 8, 3, 3, 1}));
}
