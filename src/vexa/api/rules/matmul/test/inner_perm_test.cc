#include "inner_perm.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

using namespace vx;
using namespace vx::matmul;

namespace {

// The blocks of a Reshape, closed as soon as both products agree (a size-1
// axis joins the block that follows it, trailing ones the last block).
ReshapeBlocks blocks_of(const Shape& a, const Shape& b) {
  ReshapeBlocks out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::vector<int64_t> src{static_cast<int64_t>(i)}, dst{static_cast<int64_t>(j)};
    int64_t pa = a[i++], pb = b[j++];
    while (pa != pb) {
      if (pa < pb) {
        src.push_back(static_cast<int64_t>(i));
        pa *= a[i++];
      } else {
        dst.push_back(static_cast<int64_t>(j));
        pb *= b[j++];
      }
    }
    out.emplace_back(src, dst);
  }
  for (; i < a.size(); ++i) out.back().first.push_back(static_cast<int64_t>(i));
  for (; j < b.size(); ++j) out.back().second.push_back(static_cast<int64_t>(j));
  return out;
}

// Row-major values of shape `s` transposed by `p`.
std::vector<int64_t> transpose(const std::vector<int64_t>& v, const Shape& s, const Perm& p) {
  const size_t r = s.size();
  Shape stride(r, 1);
  for (size_t k = 1; k < r; ++k) stride[r - 1 - k] = stride[r - k] * s[r - k];
  const Shape out_shape = apply_perm(s, p).value();
  std::vector<int64_t> out;
  out.reserve(v.size());
  Shape idx(r, 0);
  for (size_t n = 0; n < v.size(); ++n) {
    int64_t at = 0;
    for (size_t k = 0; k < r; ++k) at += idx[k] * stride[static_cast<size_t>(p[k])];
    out.push_back(v[static_cast<size_t>(at)]);
    for (size_t k = r; k > 0; --k) {
      if (++idx[k - 1] < out_shape[k - 1]) break;
      idx[k - 1] = 0;
    }
  }
  return out;
}

// The channel order the plan asks for: the channel viewed as the inner
// shape, transposed by the inner order, read out again.
std::vector<int64_t> channel_order(const InnerPermPlan& plan) {
  std::vector<int64_t> c(static_cast<size_t>(prod(plan.inner_shape)));
  std::iota(c.begin(), c.end(), 0);
  return transpose(c, plan.inner_shape, plan.inner_perm);
}

// Whether the folded form (channels reordered, new Reshape, new Transpose)
// gives the same elements in the same order as the original on a tensor
// of `in` whose channel is `axis`.
bool fold_is_exact(const Shape& in, const Shape& out, const Perm& perm, int64_t axis, const InnerPermPlan& plan) {
  std::vector<int64_t> x(static_cast<size_t>(prod(in)));
  std::iota(x.begin(), x.end(), 0);
  const std::vector<int64_t> expect = transpose(x, out, perm);
  const std::vector<int64_t> order = channel_order(plan);
  const auto ax = static_cast<size_t>(axis);
  const int64_t outer = prod(in, 0, ax), c = in[ax], inner = prod(in, ax + 1);
  std::vector<int64_t> reordered(x.size());
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j = 0; j < c; ++j)
      for (int64_t i = 0; i < inner; ++i)
        reordered[static_cast<size_t>((o * c + j) * inner + i)] =
            x[static_cast<size_t>((o * c + order[static_cast<size_t>(j)]) * inner + i)];
  return transpose(reordered, plan.new_shape, plan.new_perm) == expect;
}

}  // namespace

TEST(InnerPerm, TheTwoWrittenExamples) {
  const Shape in{1, 64, 8, 8}, out{1, 4, 16, 8, 8};
  auto first = plan_inner_perm(in, out, {0, 2, 1, 3, 4}, 1, blocks_of(in, out));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->inner_shape, (Shape{4, 16}));
  EXPECT_EQ(first->inner_perm, (Perm{1, 0}));
  EXPECT_EQ(first->new_shape, (Shape{1, 16, 4, 8, 8}));
  EXPECT_EQ(first->new_perm, (Perm{0, 1, 2, 3, 4}));
  const std::vector<int64_t> order = channel_order(*first);
  EXPECT_EQ(std::vector<int64_t>(order.begin(), order.begin() + 8), (std::vector<int64_t>{0, 16, 32, 48, 1, 17, 33, 49}));

  auto second = plan_inner_perm(in, out, {0, 3, 2, 1, 4}, 1, blocks_of(in, out));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->new_shape, (Shape{1, 16, 4, 8, 8}));
  EXPECT_EQ(second->new_perm, (Perm{0, 3, 1, 2, 4}));
  EXPECT_TRUE(fold_is_exact(in, out, {0, 2, 1, 3, 4}, 1, *first));
  EXPECT_TRUE(fold_is_exact(in, out, {0, 3, 2, 1, 4}, 1, *second));
}

TEST(InnerPerm, CasesWithNothingToFold) {
  struct Case {
    Shape in, out;
    Perm perm;
    int64_t axis;
  };
  const Case cases[] = {
      {{1, 64, 8, 8}, {1, 64, 64}, {0, 2, 1}, 1},                 // the channel is not split
      {{1, 64, 8, 8}, {1, 1, 64, 8, 8}, {0, 2, 1, 3, 4}, 1},       // split into one part larger than 1
      {{2, 32, 8, 8}, {64, 8, 8}, {0, 2, 1}, 1},                   // the block holds the batch too
      {{1, 64, 8, 8}, {1, 4, 16, 8, 8}, {0, 1, 2, 4, 3}, 1},       // the parts keep their order
      {{1, 64, 8, 8}, {1, 4, 1, 16, 8, 8}, {0, 2, 1, 3, 5, 4}, 1}, // only a size-1 part moves
      {{1, 1, 8, 8}, {1, 1, 8, 8}, {0, 1, 3, 2}, 1},               // a channel of 1
      {{1, 64, 8, 8}, {1, 4, 16, 8, 8}, {0, 2, 1, 3}, 1},          // perm of another rank
      {{1, 64, 8, 8}, {1, 4, 16, 8, 8}, {0, 2, 2, 3, 4}, 1},       // no permutation
      {{1, 64, 8, 8}, {1, 4, 16, 8, 8}, {0, 2, 1, 3, 4}, 4},       // no such axis
      {{1, -1, 8, 8}, {1, 4, 16, 8, 8}, {0, 2, 1, 3, 4}, 1},       // not static
  };
  for (const Case& c : cases) {
    ReshapeBlocks blocks = is_static(c.in) ? blocks_of(c.in, c.out) : ReshapeBlocks{};
    EXPECT_FALSE(plan_inner_perm(c.in, c.out, c.perm, c.axis, blocks)) << c.out.size() << " " << c.axis;
  }
}

TEST(InnerPerm, BlocksThatDoNotDescribeTheReshapeAreRefused) {
  const Shape in{1, 64, 8, 8}, out{1, 4, 16, 8, 8};
  const Perm perm{0, 2, 1, 3, 4};
  const ReshapeBlocks bad[] = {
      {{{1}, {1, 7}}},                      // an axis past the end
      {{{-1}, {0}}},                        // a negative axis
      {{{1}, {1, 3}}},                      // not consecutive
      {{{1}, {2, 3}}},                      // another element count
      {{{0}, {0}}, {{1}, {2, 1}}},          // descending
      {{{1}, {1, 2}}, {{0}, {0}}},          // the channel's block first: accepted below
  };
  for (size_t k = 0; k + 1 < std::size(bad); ++k) EXPECT_FALSE(plan_inner_perm(in, out, perm, 1, bad[k])) << k;
  EXPECT_TRUE(plan_inner_perm(in, out, perm, 1, bad[std::size(bad) - 1]));
  // the channel's block must start where the channel does
  const Shape in2{4, 64, 8}, out2{4, 4, 16, 8};
  EXPECT_FALSE(plan_inner_perm(in2, out2, {0, 2, 1, 3}, 1, ReshapeBlocks{{{1}, {0, 1}}}));
}

TEST(InnerPerm, RandomFoldsAreExact) {
  std::mt19937 gen(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  int folded = 0;
  for (int round = 0; round < 400; ++round) {
    // [pre..., channel, post...] with the channel split into 2..4 parts, size-1 parts mixed in
    Shape in, out;
    const int pre = pick(0, 2), post = pick(0, 2);
    for (int k = 0; k < pre; ++k) {
      in.push_back(pick(1, 3));
      out.push_back(in.back());
    }
    const auto axis = static_cast<int64_t>(in.size());
    int64_t c = 1;
    const int parts = pick(2, 4);
    for (int k = 0; k < parts; ++k) {
      const int64_t s = pick(0, 3) == 0 ? 1 : pick(2, 4);
      out.push_back(s);
      c *= s;
    }
    in.push_back(c);
    for (int k = 0; k < post; ++k) {
      in.push_back(pick(1, 3));
      out.push_back(in.back());
    }
    Perm perm(out.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), gen);
    auto plan = plan_inner_perm(in, out, perm, axis, blocks_of(in, out));
    if (!plan) continue;
    ++folded;
    EXPECT_TRUE(is_perm(plan->new_perm));
    EXPECT_EQ(apply_perm(plan->new_shape, plan->new_perm), apply_perm(out, perm));
    EXPECT_TRUE(fold_is_exact(in, out, perm, axis, *plan));
  }
  EXPECT_GT(folded, 100);
}
