#include "fold_scale.h"

#include <gtest/gtest.h>

using namespace vx;
using namespace vx::matmul::fold;

TEST(FoldScale, ValuesMultipliedIntoTheConstantOperand) {
  const Shape a{1, 64, 1, 32}, b{1, 64, 1, 100}, a2{2, 64, 1, 32};
  struct Row {
    Shape value, operand;
    int idx;
    bool ok;
  } rows[] = {
      {{1, 32, 1, 1}, a, 0, true},      // one value per m into A
      {{1, 1, 1, 100}, b, 1, true},     // one value per n into B
      {{1, 1, 1, 100}, a, 0, false},    // varies along n: not A's
      {{1, 32, 1, 1}, b, 1, false},     // varies along m: not B's
      {{2, 1, 1, 1}, a2, 0, true},      // one value per batch
      {{1, 1, 1, 1}, a2, 0, false},     // a batch of 1 against 2: as written, no
      {{1, 32, 1, 100}, a, 0, false},
      // fewer entries are filled up first: [100] is [1, 1, 1, 100]
      {{100}, b, 1, true},
      {{32}, a, 0, false},              // [1, 1, 1, 32] varies along n, even with m = n = 32
      {{}, Shape{1, 8, 1, 1}, 0, true}, // a single value, batch 1
      {{1, 1, 1, 1, 1}, a, 0, false},   // more than four entries
      {{1, 32, 1, 1}, {64, 1, 32}, 0, false},
  };
  for (const auto& r : rows) EXPECT_EQ(can_mul_mm_const(r.value, r.operand, r.idx), r.ok);
}

TEST(FoldScale, LayoutOfTheOperand) {
  EXPECT_EQ(mul_const_perm(0), (Perm{0, 2, 3, 1}));
  EXPECT_EQ(*apply_perm(Shape{1, 32, 1, 1}, mul_const_perm(0)), (Shape{1, 1, 1, 32}));
  EXPECT_EQ(mul_const_perm(1), (Perm{0, 1, 2, 3}));
  EXPECT_EQ(*four({5}), (Shape{1, 1, 1, 5}));
  EXPECT_EQ(*four({}), (Shape{1, 1, 1, 1}));
  EXPECT_FALSE(four({1, 1, 1, 1, 1}));
}

TEST(FoldScale, FactorsInFrontOfTheProduct) {
  EXPECT_EQ(*factor_form({1, 16, 1, 1}), (Shape{1, 16, 1, 1}));
  EXPECT_EQ(*factor_form({}), (Shape{1, 1, 1, 1}));
  EXPECT_EQ(*factor_form({8}), (Shape{1, 1, 1, 8}));
  EXPECT_FALSE(factor_form({16, 1}));          // [1, 1, 16, 1]: axis 2 widened
  EXPECT_FALSE(factor_form({1, 1, 3, 1}));
  EXPECT_FALSE(factor_form({1, 1, 1, 1, 1}));
}

TEST(FoldScale, MultiplyingThirdInputIntoTheWeight) {
  const Shape a{1, 16, 1, 8}, b{1, 16, 1, 5};
  EXPECT_TRUE(c_folds_into({1, 8, 1, 1}, a, 0));
  EXPECT_TRUE(c_folds_into({1, 1, 1, 1}, a, 0));
  EXPECT_TRUE(c_folds_into({1, 1, 1, 5}, b, 1));
  EXPECT_TRUE(c_folds_into({1, 1, 1, 1}, b, 1));
  EXPECT_FALSE(c_folds_into({1, 1, 1, 5}, a, 0));   // A takes only an m factor
  EXPECT_FALSE(c_folds_into({1, 8, 1, 5}, a, 0));
  EXPECT_FALSE(c_folds_into({1, 8, 1, 5}, b, 1));
  EXPECT_FALSE(c_folds_into({2, 8, 1, 1}, a, 0));   // C's batch above the weight's
  EXPECT_FALSE(c_folds_into({2, 1, 1, 1}, {4, 16, 1, 8}, 0));  // 2 does not broadcast into 4
  EXPECT_TRUE(c_folds_into({3, 8, 1, 1}, {3, 16, 1, 8}, 0));
  EXPECT_FALSE(c_folds_into({1, 8, 1}, a, 0));
}
