#include "scatter.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace vx;
using namespace vx::other;

// The index grid of whole slices: tuple (i0, .., i(q-2)) holds i_j, and along
// `axis` the coordinate `at[i_axis]`.
static std::vector<int64_t> grid(const Shape& lead, size_t axis, const std::vector<int64_t>& at) {
  const size_t m = lead.size();
  std::vector<int64_t> out;
  std::vector<int64_t> pos(m, 0);
  const int64_t n = prod(lead);
  for (int64_t t = 0; t < n; ++t) {
    for (size_t j = 0; j < m; ++j) out.push_back(j == axis ? at[static_cast<size_t>(pos[j])] : pos[j]);
    for (size_t j = m; j-- > 0;) {
      if (++pos[j] < lead[j]) break;
      pos[j] = 0;
    }
  }
  return out;
}

TEST(SliceScatter, WholeSlicesAlongOneAxis) {
  // data [1, 4, 8, 8], updates [1, 1, 8, 8], indices [1, 1, 8, 8, 4] writing position 2 of axis 1
  auto s = slice_scatter({1, 4, 8, 8}, {1, 1, 8, 8, 4}, grid({1, 1, 8, 8}, 1, {2}), {1, 1, 8, 8});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->axis, 1);
  EXPECT_EQ(s->slice_at, (std::map<int64_t, int64_t>{{2, 0}}));
  s = slice_scatter({1, 4, 8, 8}, {1, 2, 8, 8, 4}, grid({1, 2, 8, 8}, 1, {1, 3}), {1, 2, 8, 8});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->slice_at, (std::map<int64_t, int64_t>{{1, 0}, {3, 1}}));
  // fewer coordinates than dimensions: trailing axes whole; a negative coordinate counts from the end
  s = slice_scatter({5, 3, 2}, {2, 1}, {-1, 0}, {2, 3, 2});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->slice_at, (std::map<int64_t, int64_t>{{4, 0}, {0, 1}}));
  // two slices writing one position: the later one wins
  s = slice_scatter({5, 3}, {2, 1}, {1, 1}, {2, 3});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->slice_at, (std::map<int64_t, int64_t>{{1, 1}}));
}

TEST(SliceScatter, AnswersNothingForOtherScatters) {
  const auto ok = grid({1, 1, 8, 8}, 1, {2});
  EXPECT_FALSE(slice_scatter({1, 4, 8, 8}, {1, 1, 8, 8, 4}, ok, {1, 4, 8, 8}));     // same shapes
  EXPECT_FALSE(slice_scatter({1, 4, 8, 8}, {1, 1, 8, 8, 4}, ok, {1, 1, 4, 8}));     // two axes differ
  EXPECT_FALSE(slice_scatter({1, 4, 8, 8}, {1, 1, 8, 8, 4}, ok, {1, 8, 8}));        // ranks differ
  // a coordinate outside the data, or two coordinates within one slice
  EXPECT_FALSE(slice_scatter({1, 4, 8, 8}, {1, 1, 8, 8, 4}, grid({1, 1, 8, 8}, 1, {4}), {1, 1, 8, 8}));
  auto mixed = ok;
  mixed[1] = 3;
  EXPECT_FALSE(slice_scatter({1, 4, 8, 8}, {1, 1, 8, 8, 4}, mixed, {1, 1, 8, 8}));
  // a permuted grid: another coordinate does not follow the tuple's position
  auto permuted = ok;
  std::swap(permuted[3], permuted[7]);  // tuples (0,2,0,0) and (0,2,0,1) trade their last coordinates
  EXPECT_FALSE(slice_scatter({1, 4, 8, 8}, {1, 1, 8, 8, 4}, permuted, {1, 1, 8, 8}));
  // the differing axis is the coordinate axis of the indices, or past it
  EXPECT_FALSE(slice_scatter({4, 3}, {4, 1}, {0, 1, 2, 3}, {4, 2}));
  // the value count disagrees with the indices' shape; zero sizes
  EXPECT_FALSE(slice_scatter({1, 4, 8, 8}, {1, 1, 8, 8, 4}, std::vector<int64_t>(10, 0), {1, 1, 8, 8}));
  EXPECT_FALSE(slice_scatter({5, 3}, {0, 1}, {}, {0, 3}));
  EXPECT_FALSE(slice_scatter({5, 3}, {2, 2}, {0, 0, 1, 0}, {2, 3}));   // tuples of more coordinates
}
