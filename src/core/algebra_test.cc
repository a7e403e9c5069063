/*
 * Checks the shape and permutation algebra on small cases worked out by hand, both the answers and
 * the refusals. A refusal is an empty optional, which the EXPECT_FALSE lines test, while a starred
 * result is read directly and so relies on a value being there. The cases share no fixture or
 * state, so their order does not matter.
 */
#include "algebra.h"

#include <gtest/gtest.h>

#include <string>

namespace vx {
namespace {

TEST(Perm, RecognisesPermutations) {
  EXPECT_TRUE(is_perm({}));
  EXPECT_TRUE(is_perm({0, 2, 3, 1}));
  EXPECT_FALSE(is_perm({0, 0, 1}));
  EXPECT_FALSE(is_perm({0, 3}));
  EXPECT_FALSE(is_perm({-1, 0}));
  EXPECT_TRUE(is_identity({0, 1, 2}));
  EXPECT_FALSE(is_identity({1, 0}));
}

TEST(Perm, InverseUndoesAndRejectsNonPermutations) {
  Perm p{0, 2, 3, 1};
  auto q = inverse(p);
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (Perm{0, 3, 1, 2}));
  // p and its inverse compose to the identity, which shows that the two functions agree on
  // direction.
  EXPECT_EQ(*compose(p, *q), (Perm{0, 1, 2, 3}));
  EXPECT_FALSE(inverse({1, 1}));
}

TEST(Perm, ComposeMatchesTwoTransposesInARow) {
  // Transpose(first) then Transpose(second) on a shape equals one Transpose(compose).
  Shape s{2, 3, 5, 7};
  // Four different sizes make a wrong order visible: by either route s becomes {3, 5, 2, 7}.
  Perm first{0, 2, 3, 1}, second{3, 1, 0, 2};
  auto once = apply_perm(*apply_perm(s, first), second);
  auto both = apply_perm(s, *compose(first, second));
  EXPECT_EQ(*once, *both);
  EXPECT_FALSE(compose({0, 1}, {0, 1, 2}));
  EXPECT_FALSE(apply_perm(s, Perm{0, 1, 2}));
  EXPECT_FALSE(apply_perm(s, Perm{0, 1, 2, 2}));
}

TEST(Axis, NormalisesWithinRank) {
  EXPECT_EQ(norm_axis(-1, 4), 3);
  EXPECT_EQ(norm_axis(0, 4), 0);
  EXPECT_FALSE(norm_axis(4, 4));
  EXPECT_FALSE(norm_axis(-5, 4));
  EXPECT_FALSE(norm_axis(0, 0));
  // The order of the axes is kept, not sorted.
  EXPECT_EQ(*norm_axes({-1, 0}, 3), (std::vector<int64_t>{2, 0}));
  EXPECT_FALSE(norm_axes({-1, 2}, 3));            // repeats after normalising
  EXPECT_TRUE(norm_axes({-1, 2}, 3, false));
}

TEST(Shapes, SubRangeClampsBothEnds) {
  const Shape s{5, 6, 7, 8};
  EXPECT_EQ(sub_range(s, 1, 3), (Shape{6, 7}));
  EXPECT_EQ(sub_range(s, 2, 9), (Shape{7, 8}));
  EXPECT_TRUE(sub_range(s, 3, 1).empty());
  EXPECT_TRUE(sub_range(s, 7, 9).empty());
  EXPECT_EQ(sub_range(std::string("abcd"), 1, 3), "bc");
}

TEST(Shapes, ProductAndBroadcast) {
  EXPECT_EQ(prod({2, 3, 4}), 24);
  EXPECT_EQ(prod({2, 3, 4}, 1), 12);
  EXPECT_EQ(prod({2, 3, 4}, 1, 2), 3);
  EXPECT_EQ(prod({}, 0), 1);
  EXPECT_EQ(prod({2, 3}, 5, 9), 1);  // clamped, never reads past the end
  // Each factor is 2^30, so the product would be 2^90.
  Shape huge{1 << 30, 1 << 30, 1 << 30};
  EXPECT_FALSE(checked_prod(huge));
  EXPECT_EQ(prod(huge), INT64_MAX);  // saturates instead of wrapping
  EXPECT_EQ(prod({-1, 1 << 30, 1 << 30, 1 << 30}), INT64_MIN);
  EXPECT_EQ(checked_prod({4, 5}), 20);
  // {5, 1} is padded to {1, 5, 1} before the sizes are matched one by one.
  EXPECT_EQ(*broadcast({4, 1, 3}, {5, 1}), (Shape{4, 5, 3}));
  EXPECT_EQ(*broadcast({}, {2, 2}), (Shape{2, 2}));
  EXPECT_FALSE(broadcast({3}, {4}));
  EXPECT_EQ(pad_left({3}, 3), (Shape{1, 1, 3}));
}

TEST(Shapes, SqueezeUnsqueeze) {
  // At rank 4, -2 is axis 2, so both size-1 axes go.
  EXPECT_EQ(*squeeze_axes({1, 3, 1, 5}, {0, -2}), (Shape{3, 5}));
  EXPECT_FALSE(squeeze_axes({1, 3}, {1}));   // not size 1
  EXPECT_FALSE(squeeze_axes({1, 3}, {2}));   // out of range
  EXPECT_EQ(*unsqueeze_axes({3, 5}, {0, 2}), (Shape{1, 3, 1, 5}));
  EXPECT_EQ(*unsqueeze_axes({3}, {-1}), (Shape{3, 1}));
  EXPECT_FALSE(unsqueeze_axes({3}, {3}));
}

TEST(Shapes, ReshapeTarget) {
  struct Case {
    Shape in, target;
    std::optional<Shape> out;
  };
  std::vector<Case> cases = {
      {{2, 3, 4}, {0, -1}, Shape{2, 12}},
      {{2, 3, 4}, {-1}, Shape{24}},
      {{2, 3, 4}, {4, 6}, Shape{4, 6}},
      {{2, 3, 4}, {5, -1}, std::nullopt},
      {{2, 3, 4}, {-1, -1}, std::nullopt},
      {{2, 3, 4}, {7}, std::nullopt},
      {{2}, {0, 0, 2}, std::nullopt},  // a 0 beyond the input rank
  };
  for (const auto& c : cases) EXPECT_EQ(reshape_target(c.in, c.target), c.out);
  // With allowzero the 0 is a real size rather than a copy mark, and both element counts are 0, so
  // the shapes fit.
  EXPECT_EQ(*reshape_target({0, 3}, {0, 3}, true), (Shape{0, 3}));
}

}  // namespace
}  // namespace vx
