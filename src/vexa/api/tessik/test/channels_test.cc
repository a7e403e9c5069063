/*
 * Checks the channel-list rules on plain C++ values, from merging and weighing lists to
 * whole-group selection, alignment and whether an operator keeps zero at zero. Results come back
 * as ascending channel indices, and nullopt (pinned) is kept distinct from an empty list. The
 * tests share no state, and their tables use EXPECT, so a failing row does not stop the later
 * ones.
 */
#include "channels.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vx::tessik;

TEST(ChannelLists, MergeAndSame) {
  EXPECT_EQ(list_merge(std::nullopt, std::nullopt), Chs{});
  EXPECT_EQ(list_merge(Chs{5, 1}, Chs{3, 1}), (Chs{1, 3, 5}));
  // Nullopt merges like an empty list, and duplicates collapse.
  EXPECT_EQ(list_merge(std::nullopt, Chs{2, 2}), (Chs{2}));
  // In an intersection nullopt wins even over an empty list, so a pinned tensor stays pinned.
  EXPECT_EQ(list_same(std::nullopt, Chs{}), std::nullopt);
  EXPECT_EQ(list_same(Chs{}, Chs{4}), Chs{});
  EXPECT_EQ(list_same(Chs{1, 3, 5}, Chs{5, 3}), (Chs{3, 5}));
}

TEST(ChannelLists, WeighingNeedsNestedLists) {
  struct Row {
    Entry a, b;
    Weigh w;
  };
  // Containment decides, not length: {1, 2} against {3} is not_nested although longer. Even an
  // empty list is larger than nullopt.
  const Row rows[] = {
      {std::nullopt, std::nullopt, Weigh::not_larger}, {Chs{}, std::nullopt, Weigh::larger},
      {std::nullopt, Chs{1}, Weigh::not_larger},       {Chs{}, Chs{4}, Weigh::not_larger},
      {Chs{1, 2}, Chs{1}, Weigh::larger},              {Chs{2}, Chs{2}, Weigh::not_larger},
      {Chs{1}, Chs{2}, Weigh::not_nested},             {Chs{1, 2}, Chs{3}, Weigh::not_nested},
      {Chs{3}, Chs{1, 2}, Weigh::not_nested},          {Chs{2}, Chs{1, 2}, Weigh::not_larger},
  };
  for (const Row& r : rows) EXPECT_EQ(list_large(r.a, r.b), r.w);
}

TEST(ChannelLists, WhichOperandIsBroadcast) {
  struct Row {
    Dims a, b;
    int idx;
  };
  // Shapes align from the right and only the channel axis counts: {64, 1, 1} gives 0 because 64
  // meets 64, while {8} has no channel axis and gives 2.
  const Row rows[] = {
      {{1, 64, 8, 8}, {1, 64, 8, 8}, 0}, {{1, 64, 8, 8}, {1, 1, 8, 8}, 2}, {{1, 1, 8, 8}, {1, 64, 8, 8}, 1},
      {{1, 64, 8, 8}, {64, 1, 1}, 0},    {{1, 64, 8, 8}, {1, 1, 1}, 2},    {{1, 64, 8, 8}, {8}, 2},
      {{1, 64, 8, 8}, {}, 2},            {{64}, {1, 64}, 0},               {{5}, {7}, 0},
      {{1, 3, 4}, {1, 5, 4}, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(which_broadcast(r.a, r.b), r.idx);
}

TEST(ChannelLists, WholeGroupsOnBothSides) {
  // Two groups of two channels per side: only group 0 is complete in both lists, so input 3 and
  // output 2 drop out.
  auto r = list_same_group(Chs{0, 1, 3}, Chs{0, 1, 2}, 2, {4, 2, 3, 3}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, (Chs{0, 1}));
  EXPECT_EQ(r->second, (Chs{0, 1}));
  EXPECT_FALSE(list_same_group(std::nullopt, Chs{0}, 2, {4, 2, 3, 3}, true));
  // ConvTranspose [4, 3, 3, 3], group 2: inputs {0, 1} {2, 3}, outputs {0, 1, 2} {3, 4, 5}
  r = list_same_group(Chs{2, 3}, Chs{3, 4, 5}, 2, {4, 3, 3, 3}, false);
  EXPECT_EQ(r->first, (Chs{2, 3}));
  EXPECT_EQ(r->second, (Chs{3, 4, 5}));
  // Output 5 is missing, so group 1 is incomplete and its inputs go too; the result is empty
  // lists, not nullopt.
  r = list_same_group(Chs{2, 3}, Chs{3, 4}, 2, {4, 3, 3, 3}, false);
  EXPECT_TRUE(r->first.empty() && r->second.empty());
  // channels past the last group are no group's
  r = list_same_group(Chs{0, 1, 2, 3, 4, 5}, Chs{0, 1, 2, 3, 4, 5}, 2, {4, 2, 1, 1}, true);
  EXPECT_EQ(r->first, (Chs{0, 1, 2, 3}));
}

TEST(ChannelLists, SlicesAndAlignment) {
  EXPECT_EQ(channel_slice({1, 5, 6}, 0, 4), (Chs{1}));
  // Indices are rebased to the slice start: 5 - 4 = 1 and 6 - 4 = 2.
  EXPECT_EQ(channel_slice({1, 5, 6}, 4, 4), (Chs{1, 2}));
  Chs c{0, 1, 2, 5, 9};
  // The count is aligned, not the indices: five entries become four by dropping 9.
  trim_to_align(c, 4);
  EXPECT_EQ(c, (Chs{0, 1, 2, 5}));
  trim_to_align(c, 16);
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(indices_fit({0, 3}, 4));
  EXPECT_FALSE(indices_fit({0, 4}, 4));
  EXPECT_FALSE(indices_fit({-1}, 4));
}

TEST(ZeroResult, WhereTheOperatorMapsZeroToZero) {
  struct Row {
    const char* op;
    double c;
    bool var_first, zero;
  };
  // Each row puts zero in the variable operand: 0 / 0 and 0 * infinity give NaN, and 0 to the
  // power 0 is 1, so those fail.
  const Row rows[] = {
      {"Add", 0, true, true},          {"Add", 3, true, false},          {"Sub", 0, false, true},
      {"Mul", 3, true, true},          {"Mul", INFINITY, true, false},   {"Div", 2, true, true},
      {"Div", 0, true, false},         {"Div", 2, false, false},         {"Pow", 2, true, true},
      {"Pow", 0, true, false},         {"Pow", 2, false, false},         {"Max", -1, true, true},
      {"Max", 1, true, false},         {"Min", 1, true, true},           {"And", 1, true, true},
      {"Or", 1, true, false},          {"Xor", 0, true, true},           {"Greater", 1, true, true},
      {"Greater", -1, true, false},    {"Less", 1, false, true},         {"GreaterOrEqual", 0, true, false},
      {"LessOrEqual", 0, true, false}, {"Equal", 0, true, false},        {"Equal", 2, true, true},
      {"Add", 1e-9, true, true},       {"Add", NAN, true, false},        {"Conv", 0, true, false},
  };
  for (const Row& r : rows) EXPECT_EQ(zero_result(r.op, r.c, r.var_first), r.zero) << r.op << " " << r.c;
  EXPECT_TRUE(zero_absorbing("Mul"));
  EXPECT_TRUE(zero_absorbing("And"));
  EXPECT_FALSE(zero_absorbing("Add"));
}
