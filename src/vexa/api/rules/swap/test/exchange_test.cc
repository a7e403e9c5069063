#include "exchange.h"

#include <gtest/gtest.h>

using namespace vx::swap::exchange;

namespace {
std::optional<Exchanged> tp_rs(const Ints& mid, const Ints& perm, const Ints& out, const Blocks& blocks) {
  auto v = tp_rs_view(mid, perm, out);
  if (!v) return std::nullopt;
  return tp_rs_exchange(*v, blocks, out);
}
std::optional<Exchanged> rs_tp(const Ints& in, const Ints& mid, const Ints& perm, const Ints& out, const Blocks& blocks) {
  auto v = rs_tp_view(mid, perm);
  if (!v) return std::nullopt;
  return rs_tp_exchange(*v, blocks, in, out);
}
}  // namespace

TEST(TransposeThenReshape, WorkedExamples) {
  struct Row {
    Ints mid, perm, out;
    Blocks blocks;
    Ints shape, new_perm;
  };
  const std::vector<Row> rows = {
      // merge: [2, 3, 4, 5] -> [2, 4, 5, 3] -> [2, 20, 3]
      {{2, 4, 5, 3}, {0, 2, 3, 1}, {2, 20, 3}, {{{0}, {0}}, {{1, 2}, {1}}, {{3}, {2}}}, {2, 3, 20}, {0, 2, 1}},
      // split: [2, 12] -> [12, 2] -> [3, 4, 2]
      {{12, 2}, {1, 0}, {3, 4, 2}, {{{0}, {0, 1}}, {{1}, {2}}}, {2, 3, 4}, {1, 2, 0}},
      // one 1 with three dimensions
      {{2, 4, 3}, {0, 2, 1}, {2, 4, 1, 3}, {{{0}, {0}}, {{1}, {1}}, {{2}, {2}}}, {2, 3, 1, 4}, {0, 3, 2, 1}},
      // several 1s
      {{4, 6}, {1, 0}, {1, 4, 1, 6}, {{{0}, {0}}, {{1}, {1}}}, {6, 4, 1, 1}, {3, 1, 2, 0}},
  };
  for (const Row& r : rows) {
    auto got = tp_rs(r.mid, r.perm, r.out, r.blocks);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->shape, r.shape);
    EXPECT_EQ(got->perm, r.new_perm);
  }
  // broken continuity: [2, 3, 4] -> [3, 2, 4] -> [6, 4]
  EXPECT_FALSE(tp_rs({3, 2, 4}, {1, 0, 2}, {6, 4}, {{{0, 1}, {0}}, {{2}, {1}}}));
  // blocks that do not cover the output, or name axes out of range
  EXPECT_FALSE(tp_rs({2, 4, 5, 3}, {0, 2, 3, 1}, {2, 20, 3}, {{{0}, {0}}, {{1, 2}, {1}}}));
  EXPECT_FALSE(tp_rs({2, 4, 5, 3}, {0, 2, 3, 1}, {2, 20, 3}, {{{0}, {0}}, {{1, 2}, {5}}, {{3}, {2}}}));
  EXPECT_FALSE(tp_rs({2, 4, 5, 3}, {0, 2, 3}, {2, 20, 3}, {}));
}

TEST(ReshapeThenTranspose, WorkedExamples) {
  // [1, 6, 8, 8] -> [1, 2, 3, 64] -> perm [0, 3, 1, 2] -> [1, 64, 2, 3]
  auto got = rs_tp({1, 6, 8, 8}, {1, 2, 3, 64}, {0, 3, 1, 2}, {1, 64, 2, 3}, {{{0, 1}, {0, 1}}, {{2, 3}, {2}}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->perm, (Ints{2, 3, 0, 1}));
  EXPECT_EQ(got->shape, (Ints{8, 8, 1, 6}));
  // order broken inside a block
  EXPECT_FALSE(rs_tp({1, 1, 6, 4}, {1, 2, 3, 4}, {0, 2, 1, 3}, {1, 3, 2, 4}, {{{0, 1, 2}, {0, 1}}, {{3}, {2}}}));
  // a block torn apart by another
  EXPECT_FALSE(rs_tp({1, 1, 6, 5}, {1, 2, 3, 5}, {0, 1, 3, 2}, {1, 2, 5, 3}, {{{0, 1, 2}, {0, 1}}, {{3}, {2}}}));
  // leading unit axis, with the blocks that put the 1 with the first axis
  got = rs_tp({6, 1, 4, 5}, {6, 4, 5}, {0, 2, 1}, {6, 5, 4}, {{{0, 1}, {0}}, {{2}, {1}}, {{3}, {2}}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->perm, (Ints{1, 0, 3, 2}));
  EXPECT_EQ(got->shape, (Ints{1, 6, 5, 4}));
  // blocks that leave an input axis out
  EXPECT_FALSE(rs_tp({6, 1, 4, 5}, {6, 4, 5}, {0, 2, 1}, {6, 5, 4}, {{{0}, {0}}, {{2}, {1}}, {{3}, {2}}}));
}
