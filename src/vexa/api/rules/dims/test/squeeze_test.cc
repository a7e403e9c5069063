#include "squeeze.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace vx;
using namespace vx::dims;

// The rules check what they hand these functions, but the functions must not
// read past an end whatever they are given: a fault here ends the host.
TEST(SqueezeGuards, MalformedInputsAnswerNothing) {
  // Transpose views: a perm that is not one, or not of the input's rank.
  EXPECT_FALSE(drop_unit_dims({1, 2, 3, 4, 5}, {0, 1, 2, 3, 3}, {1, 2, 3, 4, 4}));
  EXPECT_FALSE(drop_unit_dims({1, 2, 3, 4, 5}, {0, 1, 2, 3}, {1, 2, 3, 4}));
  EXPECT_FALSE(drop_unit_dims({1, 2, 3, 4, 5}, {0, 1, 2, 3, 4}, {1, 2, 3}));
  EXPECT_FALSE(drop_unit_dims({}, {}, {}));
  EXPECT_FALSE(merge_contiguous({2, 3, 4, 5, 6}, {0, 1, 2, 3, 5}));
  EXPECT_FALSE(merge_contiguous({2, 3, 4, 5, 6}, {0, 1, 2, 3}));
  EXPECT_FALSE(merge_contiguous({2, 3, 4, 5, 6}, {-1, 0, 1, 2, 3}));
  EXPECT_FALSE(five_to_four({2, 3, 4, 5, 6}, {0, 1, 2, 3, 7}));
  EXPECT_FALSE(five_to_four({1, 3, 4, 5}, {0, 1, 2, 3}));
  // Axis views and merged runs: axes outside the rank, ranks too small.
  EXPECT_FALSE(view_along_axis({2, 3, 4, 5, 6}, 5));
  EXPECT_FALSE(view_along_axis({2, 3, 4, 5, 6}, -6));
  EXPECT_FALSE(view_along_axis({2, 3, 4}, 0));
  EXPECT_FALSE(run_around({2, 3, 4, 5, 6}, 5));
  EXPECT_FALSE(run_around({2, 3, 4, 5, 6}, -1));
  EXPECT_FALSE(run_around({2, 3, 4, 5}, 1));
  // Lists too short for the removed axis.
  EXPECT_FALSE(drop_entry(Shape{}, 0));
  EXPECT_FALSE(drop_entry(Shape{7}, 1));
  EXPECT_FALSE(drop_pair(Shape{0, 0}, 1));
  EXPECT_FALSE(drop_pair(Shape{0}, 0));
  EXPECT_FALSE(unit_axis_5d({1, 2, 3, 4}));
  EXPECT_FALSE(unit_axis_5d({2, 3, 1, 4, 5}));
}

namespace {

bool permutes(const Perm& p, size_t rank) { return p.size() == rank && is_perm(p); }

// Small random shapes and, half of the time, a true permutation of their rank.
struct Draw {
  std::mt19937 rng{7};
  int64_t in(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); }
  Shape shape(size_t n) {
    Shape s(n);
    for (auto& d : s) d = in(1, 3);
    return s;
  }
  Perm perm(size_t n) {
    Perm p(n);
    std::iota(p.begin(), p.end(), int64_t{0});
    std::shuffle(p.begin(), p.end(), rng);
    if (in(0, 1) && n) p[static_cast<size_t>(in(0, static_cast<int64_t>(n) - 1))] = in(-2, static_cast<int64_t>(n) + 1);
    return p;
  }
};

}  // namespace

// Whatever the views answer keeps the element count and a valid permutation,
// and where four dimensions are promised there are four.
TEST(SqueezeSweep, AnswersKeepElementCountsAndPermutations) {
  Draw d;
  for (int trial = 0; trial < 20000; ++trial) {
    const size_t n = static_cast<size_t>(d.in(0, 8));
    const Shape in = d.shape(n);
    const Perm perm = d.perm(n);
    auto out = apply_perm(in, perm);
    if (auto v = drop_unit_dims(in, perm, out ? *out : in)) {
      EXPECT_TRUE(permutes(v->perm, v->in_shape.size()));
      EXPECT_EQ(prod(v->in_shape), prod(in));
      EXPECT_GE(v->in_shape.size(), 4u);
      EXPECT_LT(v->in_shape.size(), n);
    }
    for (auto v : {merge_contiguous(in, perm), five_to_four(in, perm)}) {
      if (!v) continue;
      EXPECT_TRUE(permutes(v->perm, 4));
      EXPECT_EQ(v->in_shape.size(), 4u);
      EXPECT_EQ(prod(v->in_shape), prod(in));
    }
    const int64_t axis = d.in(-9, 9);
    if (auto v = view_along_axis(in, axis)) {
      ASSERT_GE(v->axis, 0);
      ASSERT_LT(v->axis, static_cast<int64_t>(v->shape.size()));
      EXPECT_EQ(v->shape.size(), 4u);
      EXPECT_EQ(prod(v->shape), prod(in));
      EXPECT_EQ(v->shape[static_cast<size_t>(v->axis)], in[static_cast<size_t>(*norm_axis(axis, n))]);
    }
    if (auto r = run_around(in, axis)) {
      EXPECT_EQ(r->shape.size(), 4u);
      EXPECT_EQ(prod(r->shape), prod(in));
      EXPECT_LE(r->start, axis);
      EXPECT_LT(axis, r->start + r->length);
    }
  }
}
