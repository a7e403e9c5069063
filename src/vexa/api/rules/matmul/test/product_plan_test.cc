/*
 * Exercises plan_product, which turns the shapes of a matrix product into a permutation for A and
 * two four-axis target shapes. A table of worked cases fixes exact layouts, malformed shapes must
 * give no plan, and random shapes check what holds for every plan. The remaining tests stand
 * apart: one covers the batch broadcasting predicate, the other the builder of einsum equations.
 */
#include "product_plan.h"

#include <gtest/gtest.h>

#include <random>

using namespace vx;
using namespace vx::matmul;

struct PlanCase {
  Shape a, b;
  Perm perm;
  Shape a_target, b_target;
  bool rearranged, row_vector;
};

TEST(ProductPlan, LayoutsOfTheWrittenCases) {
  // In the first row the permutation takes A from [2, 3, 4, 5] to [2, 3, 5, 4], and the target
  // merges the batch 2 * 3 into 6, giving [6, 5, 1, 4]: batch, k, 1, m.
  const PlanCase cases[] = {
      {{2, 3, 4, 5}, {5, 6}, {0, 1, 3, 2}, {6, 5, 1, 4}, {1, 5, 1, 6}, false, false},
      {{5}, {5, 7}, {}, {1, 5, 1, 1}, {1, 5, 1, 7}, false, false},
      {{4, 8}, {8}, {1, 0}, {1, 8, 1, 4}, {1, 8, 1, 1}, false, false},
      {{8, 1, 1, 16}, {16, 32}, {2, 1, 3, 0}, {1, 16, 1, 8}, {1, 16, 1, 32}, true, true},
      {{8, 1, 16}, {16, 32}, {1, 2, 0}, {1, 16, 1, 8}, {1, 16, 1, 32}, true, true},
      {{1, 1, 4, 16}, {16, 32}, {0, 1, 3, 2}, {1, 16, 1, 4}, {1, 16, 1, 32}, true, false},
      {{1, 5, 16}, {16, 32}, {0, 2, 1}, {1, 16, 1, 5}, {1, 16, 1, 32}, false, false},
      // the last dimension (k) must be one of the two other than 1
      {{5, 1, 7, 1}, {1, 3}, {0, 1, 3, 2}, {5, 1, 1, 7}, {1, 1, 1, 3}, false, false},
      {{2, 1, 16}, {2, 16, 32}, {0, 2, 1}, {2, 16, 1, 1}, {2, 16, 1, 32}, false, true},
      // a row vector times a column: no exchange
      {{2, 1, 16}, {2, 16, 1}, {0, 2, 1}, {2, 16, 1, 1}, {2, 16, 1, 1}, false, false},
  };
  for (const PlanCase& c : cases) {
    auto p = plan_product(c.a, c.b, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->a_perm, c.perm);
    EXPECT_EQ(p->a_target, c.a_target);
    EXPECT_EQ(p->b_target, c.b_target);
    EXPECT_EQ(p->rearranged, c.rearranged);
    EXPECT_EQ(p->row_vector, c.row_vector);
  }
  // The same shapes give row_vector true in the table, so the third argument alone switches it
  // off.
  EXPECT_FALSE(plan_product({2, 1, 16}, {2, 16, 32}, true)->row_vector);
}

TEST(ProductPlan, MalformedShapesAnswerNothing) {
  EXPECT_FALSE(plan_product({}, {5, 6}, false));
  EXPECT_FALSE(plan_product({4, 5}, {}, false));
  EXPECT_FALSE(plan_product({4, -1}, {5, 6}, false));
  // The inner sizes agree here, but the element count of A, 2^82, does not fit in 64 bits.
  EXPECT_FALSE(plan_product({1LL << 40, 1LL << 40, 4}, {4, 2}, false));
}

TEST(ProductPlan, EveryPlanKeepsTheElementsAndPermutesA) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> rank(1, 6), dim(0, 4);
  for (int trial = 0; trial < 2000; ++trial) {
    Shape a(static_cast<size_t>(rank(gen))), b(static_cast<size_t>(rank(gen)));
    // Zero sizes stay possible in A as well, since the second draw can give 0. The inner sizes of
    // A and B are not matched either, and a plan is still required.
    for (auto& d : a) d = dim(gen) == 0 ? 1 : dim(gen);
    for (auto& d : b) d = dim(gen);
    auto p = plan_product(a, b, trial % 2 == 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(prod(p->a_target), prod(a));
    EXPECT_EQ(prod(p->b_target), prod(b));
    EXPECT_EQ(p->a_target.size(), 4u);
    EXPECT_EQ(p->b_target.size(), 4u);
    if (a.size() > 1) {
      ASSERT_TRUE(is_perm(p->a_perm));
      ASSERT_EQ(p->a_perm.size(), a.size());
      // the transposed A ends in k then m; a rearranged one holds nothing else
      Shape t = *apply_perm(a, p->a_perm);
      EXPECT_EQ(t[t.size() - 2], a.back());
      if (p->rearranged)
        EXPECT_EQ(prod(t, 0, t.size() - 2), 1);
      else
        EXPECT_EQ(t.back(), a[a.size() - 2]);
    } else {
      EXPECT_TRUE(p->a_perm.empty());
    }
  }
}

TEST(ProductPlan, BatchBroadcastBothWays) {
  EXPECT_TRUE(batches_broadcast_both_ways({2, 1, 4, 5}, {1, 3, 5, 6}));
  // Only A's batch has to grow here, [3] against [2, 3], and the answer is still true.
  EXPECT_TRUE(batches_broadcast_both_ways({3, 4, 5}, {2, 3, 5, 6}));
  EXPECT_TRUE(batches_broadcast_both_ways({2, 1, 4, 5}, {3, 5, 6}));
  EXPECT_FALSE(batches_broadcast_both_ways({2, 3, 4, 5}, {1, 1, 5, 6}));
  EXPECT_FALSE(batches_broadcast_both_ways({2, 3, 4, 5}, {5, 6}));
  EXPECT_FALSE(batches_broadcast_both_ways({2, 3, 4, 5}, {2, 3, 5, 6}));
  EXPECT_FALSE(batches_broadcast_both_ways({5}, {2, 3, 5, 6}));
  EXPECT_FALSE(batches_broadcast_both_ways({4, 5}, {5, 6}));
}

TEST(ProductPlan, EinsumEquations) {
  EXPECT_EQ(*matmul_einsum_equation(4, 4), "abxy,abyz->abxz");
  EXPECT_EQ(*matmul_einsum_equation(3, 4), "bxy,abyz->abxz");
  EXPECT_EQ(*matmul_einsum_equation(4, 3), "abxy,byz->abxz");
  EXPECT_EQ(*matmul_einsum_equation(1, 3), "y,ayz->az");
  EXPECT_EQ(*matmul_einsum_equation(3, 1), "axy,y->ax");
  // Rank 23 takes the 21 batch letters a to u in front of x and y; one rank more is refused.
  std::string eq = *matmul_einsum_equation(23, 23);
  EXPECT_EQ(eq.substr(0, 23), "abcdefghijklmnopqrstuxy");
  EXPECT_FALSE(matmul_einsum_equation(24, 3));
  EXPECT_FALSE(matmul_einsum_equation(0, 3));
}
