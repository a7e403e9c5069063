/*
 * Pins down three shape helpers on literal shapes: one-way expansion to a target shape, the shape
 * that lines a constant's elements up with axis 1, and whether a constant varies along axis 1
 * alone. The first and third align shapes from the last axis, so [64] against [1, 64, 32, 32]
 * meets the width, not the channels.
 */
#include "broadcast.h"

#include <gtest/gtest.h>

using namespace vx::norm::shapes;

TEST(CanBroadcast, OneWayFromTheEnd) {
  struct Row {
    Ints expect, ori;
    bool ok;
  };
  const Row rows[] = {
      {{1, 64, 1, 1}, {64}, false},     // 64 meets the last 1
      {{1, 64, 1, 1}, {64, 1, 1}, true},
      {{1, 1, 1, 768}, {768}, true},
      {{2, 3}, {1, 3}, true},
      {{2, 3}, {2, 1}, true},
      {{2, 3}, {3, 3}, false},
      {{1, 3}, {2, 3}, false},          // one way only
      {{1, 64}, {1, 1, 64}, false},     // longer, even with 1s
      {{2, 3}, {}, true},               // a scalar
      {{}, {}, true},
      {{}, {1}, false},
      {{4, 5, 6}, {4, 5, 6}, true},
  };
  for (const Row& r : rows) EXPECT_EQ(can_broadcast(r.expect, r.ori), r.ok);
}

TEST(ChannelShape, ElementCountOnAxisOne) {
  // The result leaves out the batch axis: the element count, then a 1 for each axis after axis 1.
  EXPECT_EQ(broadcast_channel_shape({1, 64, 32, 32}, {64}), (Ints{64, 1, 1}));
  EXPECT_EQ(broadcast_channel_shape({1, 64, 32, 32}, {1, 64, 1, 1}), (Ints{64, 1, 1}));
  EXPECT_EQ(broadcast_channel_shape({8, 64, 100}, {64}), (Ints{64, 1}));
  EXPECT_EQ(broadcast_channel_shape({2, 64}, {1, 64}), (Ints{64}));
  EXPECT_EQ(broadcast_channel_shape({1, 16, 4, 8, 8}, {16}), (Ints{16, 1, 1, 1}));
  // Ranks 1 and 0 have no axis after the channels, so the count 3 * 2 = 6 stands alone.
  EXPECT_EQ(broadcast_channel_shape({7}, {3, 2}), (Ints{6}));
  EXPECT_EQ(broadcast_channel_shape({}, {5}), (Ints{5}));
  EXPECT_EQ(broadcast_channel_shape({1, 2, 3, 4}, {}), (Ints{1, 1, 1}));
  EXPECT_EQ(broadcast_channel_shape({1, 2, 3, 4}, {2, 3}), (Ints{6, 1, 1}));
  // INT64_MAX * 2 elements do not fit in 64 bits, so there is no shape.
  EXPECT_FALSE(broadcast_channel_shape({1, 2, 3, 4}, {INT64_MAX, 2}));
}

TEST(PerChannel, ValuesOnAxisOneAlone) {
  EXPECT_TRUE(per_channel({1, 64, 32, 32}, {64, 1, 1}));
  EXPECT_TRUE(per_channel({1, 64, 32, 32}, {1, 64, 1, 1}));
  EXPECT_TRUE(per_channel({1, 64, 32, 32}, {1}));
  EXPECT_TRUE(per_channel({1, 64, 32, 32}, {}));
  // At rank 2 the channels are the last axis, so a bare [64] lands on them.
  EXPECT_TRUE(per_channel({8, 64}, {64}));
  EXPECT_FALSE(per_channel({1, 64, 32, 32}, {64}));      // meets W
  EXPECT_FALSE(per_channel({1, 64, 32, 32}, {32, 1}));   // meets H
  EXPECT_FALSE(per_channel({2, 64, 3}, {2, 1, 1}));      // meets the batch
  EXPECT_FALSE(per_channel({64, 3}, {1, 64, 3}));        // longer than the feature
}
