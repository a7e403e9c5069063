#include "layout.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

using namespace vx::norm::layout;

namespace {

struct Row {
  Ints in, axes;
  bool dynamic;
  Kind kind;
  Ints tp1, rs1, rs2, tp2;
  bool transpose, reshape;
};

const Row kRows[] = {
    {{2, 8, 4, 5}, {1}, false, Kind::single_axis, {0, 1, 2, 3}, {2, 8, 4, 5}, {2, 8, 4, 5}, {0, 1, 2, 3}, false, false},
    {{2, 8, 4, 5}, {3}, false, Kind::single_axis, {0, 3, 1, 2}, {2, 5, 8, 4}, {2, 5, 8, 4}, {0, 2, 3, 1}, true, false},
    {{2, 10, 64}, {2}, false, Kind::batch_kept, {0, 2, 1}, {2, 64, 1, 10}, {2, 64, 10}, {0, 2, 1}, true, true},
    {{8, 1, 64}, {2}, false, Kind::batch_to_width, {2, 0, 1}, {1, 64, 1, 8}, {64, 8, 1}, {1, 2, 0}, true, true},
    {{8, 1, 64}, {2}, true, Kind::batch_kept, {0, 2, 1}, {8, 64, 1, 1}, {8, 64, 1}, {0, 2, 1}, true, true},
    {{4, 64}, {1}, false, Kind::batch_to_width, {1, 0}, {1, 64, 1, 4}, {64, 4}, {1, 0}, true, true},
    {{4, 64}, {1}, true, Kind::batch_kept, {0, 1}, {4, 64, 1, 1}, {4, 64}, {0, 1}, false, true},
    {{2, 8, 4, 5}, {2, 3}, false, Kind::batch_kept, {0, 2, 3, 1}, {2, 20, 1, 8}, {2, 4, 5, 8}, {0, 3, 1, 2}, true, true},
    {{2, 3, 4}, {0, 1, 2}, false, Kind::whole_tensor, {0, 1, 2}, {1, 24, 1, 1}, {2, 3, 4}, {0, 1, 2}, false, true},
};

}  // namespace

TEST(DoravelLayout, WorkedExamples) {
  for (const Row& row : kRows) {
    auto l = plan(row.in, row.axes, row.dynamic);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->kind, row.kind);
    EXPECT_EQ(l->tp1, row.tp1);
    EXPECT_EQ(l->rs1, row.rs1);
    EXPECT_EQ(l->rs2, row.rs2);
    EXPECT_EQ(l->tp2, row.tp2);
    EXPECT_EQ(needs_transpose(*l), row.transpose);
    EXPECT_EQ(needs_reshape(*l, false), row.reshape);
    EXPECT_TRUE(needs_reshape(*l, true));  // a forced pair, also where rs1 equals rs2
  }
}

TEST(DoravelLayout, SingleAxisGoesToPositionOne) {
  const Ints perms[4] = {{1, 0, 2, 3}, {0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}};
  for (int64_t a = 0; a < 4; ++a) EXPECT_EQ(plan({3, 4, 5, 6}, {a}, false)->tp1, perms[a]);
}

TEST(DoravelLayout, RefusedInputs) {
  EXPECT_FALSE(plan({}, {}, false));                  // no rank
  EXPECT_FALSE(plan({2, -1, 4}, {1}, false));         // unknown size
  EXPECT_FALSE(plan({2, 3, 4}, {3}, false));          // out of range
  EXPECT_FALSE(plan({2, 3, 4}, {-1}, false));         // not normalised
  EXPECT_FALSE(plan({2, 3, 4}, {1, 1}, false));       // repeated
  EXPECT_FALSE(plan({2, 3, 4}, {0, 2}, false));       // batch kept, yet normalized
  EXPECT_FALSE(plan({2, 3, 4}, {1, 2, 2}, false));    // covers the rank, not a permutation
  EXPECT_FALSE(plan({INT64_MAX, 3, 4}, {0, 1, 2}, false));  // size beyond 64 bits
  // axis 0 passes where the batch moves to the width
  EXPECT_TRUE(plan({2, 3, 1}, {0, 1}, false));
}

TEST(DoravelLayout, ConstantsFollowTheData) {
  // [64] against [2, 10, 64] over [2]: stored as [1, 64, 1, 1].
  auto l = plan({2, 10, 64}, {2}, false);
  auto c = relayout_const(*l, {2, 10, 64}, {64});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->padded, (Ints{1, 1, 64}));
  EXPECT_EQ(c->merged, (Ints{1, 64, 1, 1}));
  // A per-channel [8, 1, 1] against [2, 8, 4, 5] over [2, 3]: the channels lie on the width.
  l = plan({2, 8, 4, 5}, {2, 3}, false);
  c = relayout_const(*l, {2, 8, 4, 5}, {8, 1, 1});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->merged, (Ints{1, 1, 1, 8}));
  // [4, 5] over the same axes: the normalized group.
  EXPECT_EQ(relayout_const(*l, {2, 8, 4, 5}, {4, 5})->merged, (Ints{1, 20, 1, 1}));
  // A single axis 3 with a constant varying along axis 2: the values stay on their axis.
  l = plan({1, 3, 4, 5}, {3}, false);
  EXPECT_EQ(relayout_const(*l, {1, 3, 4, 5}, {1, 1, 4, 1})->merged, (Ints{1, 1, 1, 4}));
  // One value, and a scalar-like [1].
  EXPECT_EQ(relayout_const(*l, {1, 3, 4, 5}, {1})->merged, (Ints{1, 1, 1, 1}));
}

TEST(DoravelLayout, ConstantsThatDoNotFit) {
  auto l = plan({2, 8, 4, 5}, {2, 3}, false);
  EXPECT_FALSE(relayout_const(*l, {2, 8, 4, 5}, {1, 2, 8, 4, 5}));  // higher rank
  EXPECT_FALSE(relayout_const(*l, {2, 8, 4, 5}, {3, 5}));           // does not broadcast
  EXPECT_FALSE(relayout_const(*l, {2, 8, 4, 5}, {4, 1}));           // varies along one of the two merged axes
  // the full shape is a constant of the data's own layout
  EXPECT_EQ(relayout_const(*l, {2, 8, 4, 5}, {2, 8, 4, 5})->merged, (Ints{2, 20, 1, 8}));
}
