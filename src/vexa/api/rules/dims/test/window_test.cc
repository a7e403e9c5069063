#include "window.h"

#include <gtest/gtest.h>

#include <climits>

using namespace vx::dims::window;

TEST(WindowBlock, FindsTheModeOfTheFirstQualifyingPosition) {
  struct Case {
    Ints shape, perm;
    std::optional<std::pair<std::string, int64_t>> want;
  };
  const std::vector<Case> cases = {
      // 56x56 maps in windows of 7: channel-last, channel-first, reverse, number first
      {{1, 8, 8, 7, 7, 96}, {0, 1, 3, 2, 4, 5}, {{kPartition, 1}}},
      {{1, 96, 8, 8, 7, 7}, {0, 1, 2, 4, 3, 5}, {{kPartition, 2}}},
      {{1, 8, 7, 8, 7, 96}, {0, 1, 3, 2, 4, 5}, {{kReverse, 1}}},
      {{1, 8, 8, 7, 7, 96}, {0, 2, 4, 1, 3, 5}, {{kPartitionNumFirst, 1}}},
      // all four sizes equal: AABB is tested first
      {{1, 4, 4, 4, 4}, {0, 1, 3, 2, 4}, {{kPartition, 1}}},
      // windows of 7 x 8 read neither AABB nor ABAB
      {{1, 8, 8, 7, 8, 96}, {0, 1, 3, 2, 4, 5}, std::nullopt},
      // [1, 3, 0, 2] only over AABB
      {{1, 8, 7, 8, 7, 96}, {0, 2, 4, 1, 3, 5}, std::nullopt},
      // four axes or fewer, and a perm shorter than the shape
      {{8, 8, 7, 7}, {0, 2, 1, 3}, std::nullopt},
      {{1, 8, 8, 7, 7}, {0, 1, 3}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = get_window_and_pos(c.shape, c.perm);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->mode, c.want->first);
      EXPECT_EQ(got->pos, c.want->second);
    }
  }
  // two qualifying positions: the lowest wins
  auto two = get_window_and_pos({2, 2, 2, 2, 2, 2}, {0, 2, 1, 3, 4, 5});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->pos, 0);
}

TEST(WindowBlock, RunSearchStartsAtTheFirstMatchingSize) {
  using P = std::pair<int64_t, int64_t>;
  EXPECT_EQ(find_shape_position({1, 8, 7, 8, 7, 96}, {8, 7, 8, 7}), P(1, 4));
  EXPECT_EQ(find_shape_position({1, 96, 8, 7, 8, 7}, {8, 7, 8, 7}), P(2, 5));
  // a batch of the window count: the run starts at the batch and overshoots
  EXPECT_EQ(find_shape_position({8, 8, 7, 8, 7, 96}, {8, 7, 8, 7}), P(0, 4));
  // overshoot at the last axis: the end names no axis
  EXPECT_EQ(find_shape_position({2, 3, 8}, {2, 3, 4}), P(0, 3));
  EXPECT_EQ(find_shape_position({2, 3}, {2, 3, 4}), std::nullopt);          // more than the input
  EXPECT_EQ(find_shape_position({2, 3, 5}, {2, 4}), std::nullopt);          // does not divide
  EXPECT_EQ(find_shape_position({2, 0, 5}, {2}), std::nullopt);             // empty axis
  EXPECT_EQ(find_shape_position({1 << 30, 1 << 30, 1 << 30}, {1 << 30}), std::nullopt);  // past int64
}

TEST(WindowGather, IndexPatternsOfBothModes) {
  EXPECT_EQ(window_gather_indices(kPartition, 4, 2), (Ints{0, 4, 1, 5, 2, 6, 3, 7}));
  EXPECT_EQ(window_gather_indices(kPartition, 2, 3), (Ints{0, 2, 4, 1, 3, 5}));
  EXPECT_EQ(window_gather_indices(kPartitionNumFirst, 4, 2), (Ints{0, 2, 4, 6, 1, 3, 5, 7}));
  EXPECT_EQ(window_gather_indices(kPartitionNumFirst, 2, 3), (Ints{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(window_gather_indices(kPartition, 1, 3), (Ints{0, 1, 2}));
  EXPECT_TRUE(window_gather_indices(kReverse, 2, 2).empty());
  EXPECT_TRUE(window_gather_indices(kPartition, 0, 2).empty());
  EXPECT_TRUE(window_gather_indices(kPartition, INT64_MAX / 2 + 1, 2).empty());  // n*w past int64
}

TEST(SlicePositions, FollowPythonSlicing) {
  struct Case {
    int64_t dim, start, end, step;
    Ints want;
  };
  const std::vector<Case> cases = {
      {4, 1, 3, 1, {1, 2}},
      {4, -3, 4, 2, {1, 3}},
      {5, 0, INT64_MAX, 2, {0, 2, 4}},
      {5, -1, INT64_MIN, -1, {4, 3, 2, 1, 0}},
      {5, 10, -10, -2, {4, 2, 0}},
      {5, 3, 1, 1, {}},
      {5, -100, 100, INT64_MAX, {0}},
      {5, 100, -100, INT64_MIN, {4}},
  };
  for (const Case& c : cases) EXPECT_EQ(slice_positions(c.dim, c.start, c.end, c.step), c.want) << c.start;
  EXPECT_EQ(slice_positions(5, 0, 5, 0), std::nullopt);
}

TEST(GridSelect, KeepsTheSubGridRowMajor) {
  EXPECT_EQ(grid_select({3, 4}, {{0, 1, 2}, {1, 2}}), (Ints{1, 2, 5, 6, 9, 10}));
  EXPECT_EQ(grid_select({2, 4}, {{0, 1}, {1, 3}}), (Ints{1, 3, 5, 7}));
  EXPECT_EQ(grid_select({2, 2}, {{1, 0}, {1}}), (Ints{3, 1}));
  EXPECT_EQ(grid_select({2, 2}, {{2}, {0}}), std::nullopt);
  EXPECT_EQ(grid_select({2, 2}, {{0}}), std::nullopt);
}
