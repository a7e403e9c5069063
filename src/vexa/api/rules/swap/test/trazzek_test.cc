/*
 * Checks, on literal perms and shapes alone, how a Transpose next to a Trazzek gets its new perm.
 * exchange_case works from the Transpose's position, its perm and the two batch sizes;
 * reorder_perm works from a product shape, a perm and the reshape that follows. Accepted cases sit
 * in tables, refusals in single lines.
 */
#include "trazzek.h"

#include <gtest/gtest.h>

using namespace vx::swap::trazzek;

TEST(TrazzekExchange, TheFourCases) {
  struct Row {
    int tp_idx;
    Ints perm;
    bool mid_is_a;
    int64_t b1, b2;
    Ints new_perm;
    // Stays -1 in the rows with tp_idx 0; with tp_idx 1 it is 0 for batches 3 and 1, and 1 for
    // batches 1 and 3.
    int input;
    std::optional<Ints> extra;
  };
  const std::vector<Row> rows = {
      {0, {3, 1, 2, 0}, true, 4, 1, {1, 0, 2, 3}, -1, std::nullopt},   // A's batch and width exchanged
      {0, {3, 1, 2, 0}, false, 1, 4, {3, 1, 2, 0}, -1, std::nullopt},  // B's
      {1, {1, 0, 2, 3}, true, 3, 1, {3, 1, 2, 0}, 0, Ints{1, 0, 2, 3}},
      {1, {3, 1, 2, 0}, true, 1, 3, {3, 1, 2, 0}, 1, std::nullopt},
      {0, {3, 1, 2, 0}, true, 1, 1, {1, 0, 2, 3}, -1, std::nullopt},   // both batches 1
  };
  for (const Row& r : rows) {
    auto got = exchange_case(r.tp_idx, r.perm, r.mid_is_a, r.b1, r.b2);
    ASSERT_TRUE(got) << r.tp_idx;
    EXPECT_EQ(got->new_perm, r.new_perm);
    EXPECT_EQ(got->input, r.input);
    EXPECT_EQ(got->extra_perm, r.extra);
  }
}

TEST(TrazzekExchange, RefusedWithoutABroadcastBatchOrATwoAxisExchange) {
  EXPECT_FALSE(exchange_case(0, {3, 1, 2, 0}, true, 4, 4));      // neither batch broadcasts
  // The same batches pass in the second row above, where mid_is_a is false.
  EXPECT_FALSE(exchange_case(0, {3, 1, 2, 0}, true, 1, 4));      // A's batch is the one broadcast
  EXPECT_FALSE(exchange_case(0, {0, 2, 1, 3}, true, 4, 1));      // no case for H and W
  EXPECT_FALSE(exchange_case(0, {1, 0, 2, 3}, true, 4, 1));      // batch and channel, Transpose first
  EXPECT_FALSE(exchange_case(1, {2, 0, 1, 3}, true, 4, 1));      // three axes move
  EXPECT_FALSE(exchange_case(1, {0, 1, 2, 3}, true, 1, 1));
  EXPECT_EQ(dims_swap({0, 2, 1, 3}), (Ints{2, 1}));
  // Sizes may differ where one of them is 1, as 1 against 3 and 5; 6 against 5 is refused.
  EXPECT_TRUE(adjustable({2, 8, 1, 1}, {2, 8, 3, 5}));
  EXPECT_FALSE(adjustable({2, 8, 1, 6}, {2, 8, 1, 5}));
}

TEST(TrazzekReorder, TheChannelAloneAndBatchWithWidth) {
  struct Row {
    Ints product, perm, r_shape;
    vx::swap::rsmap::Blocks blocks;
    Ints want;
  };
  // Blocks number the axes with sizes of 1 left out: in the third row [2, 4, 1, 8] has its 8 at 2,
  // not 3. Each wanted perm takes [1, batch x width, 1, channel] to r_shape, so in the first row
  // [1, 98, 1, 64] under {1, 3, 0, 2} becomes [98, 64, 1, 1].
  const std::vector<Row> rows = {
      // [2, 64, 1, 49] -> [2, 49, 64, 1] -> [98, 64, 1, 1]
      {{2, 64, 1, 49}, {0, 3, 1, 2}, {98, 64, 1, 1}, {{{0, 1}, {0}}, {{2}, {1}}}, {1, 3, 0, 2}},
      // [2, 8, 1, 4] -> [8, 2, 4, 1] -> [8, 8, 1, 1]: equal sizes, told apart by the blocks
      {{2, 8, 1, 4}, {1, 0, 3, 2}, {8, 8, 1, 1}, {{{0}, {0}}, {{1, 2}, {1}}}, {3, 1, 0, 2}},
      {{2, 8, 1, 4}, {0, 3, 2, 1}, {8, 8, 1, 1}, {{{0, 1}, {0}}, {{2}, {1}}}, {1, 3, 0, 2}},
      {{2, 64, 1, 49}, {1, 2, 0, 3}, {1, 64, 98, 1}, {{{0}, {0}}, {{1, 2}, {1}}}, {0, 3, 1, 2}},
      // batch 1: width alone
      {{1, 4, 1, 4}, {0, 1, 2, 3}, {4, 4, 1, 1}, {{{0}, {0}}, {{1}, {1}}}, {3, 1, 0, 2}},
  };
  for (const Row& r : rows) {
    auto got = reorder_perm(r.product, r.perm, r.r_shape, r.blocks);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.want);
  }
  // batch merged with the channel: [2, 2, 1, 3] kept as it is, then [2, 6, 1, 1]
  EXPECT_FALSE(reorder_perm({2, 2, 1, 3}, {0, 1, 2, 3}, {2, 6, 1, 1}, {{{0}, {0}}, {{1, 2}, {1}}}));
  // width before batch
  EXPECT_FALSE(reorder_perm({2, 64, 1, 49}, {3, 0, 1, 2}, {98, 64, 1, 1}, {{{0, 1}, {0}}, {{2}, {1}}}));
  EXPECT_FALSE(reorder_perm({2, 1, 1, 49}, {0, 3, 1, 2}, {98, 1, 1, 1}, {{{0, 1}, {0}}}));  // channel of 1
  // A perm of three axes does not fit the 4-D product.
  EXPECT_FALSE(reorder_perm({2, 64, 1, 49}, {0, 3, 1}, {98, 64, 1, 1}, {{{0, 1}, {0}}, {{2}, {1}}}));
}
