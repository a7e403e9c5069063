/*
 * Checks how a source shape, pad list, axis list or perm is rewritten when a tensor of lower rank
 * is placed by a mode string such as "AB1C". Letters stand for source axes, a 1 for an inserted
 * unit axis, and a lowercase letter for an axis folded into its neighbour. The functions share
 * this mapping, so the last test composes new_shape and new_perm to check that they agree.
 * Problems surface in two ways: a note beside the unchanged input, or an empty answer where an
 * entry cannot be looked up.
 */
#include "placement.h"

#include <gtest/gtest.h>

#include <string>

namespace vx::dims::placement {
namespace {

using D = std::vector<double>;
const Note kUnsupported{Note::kUnsupportedMode};

// One row for the table tests of pads, shapes, axes and perms: the source list, the mode and the
// expected list.
struct IntCase {
  Ints in;
  std::string mode;
  Ints out;
};

TEST(Placement, ModesAndTheirSourceRanks) {
  for (const char* m : {"1A11"}) EXPECT_EQ(source_rank(m), 1);
  for (const char* m : {"1A1B", "11AB", "AB11"}) EXPECT_EQ(source_rank(m), 2);
  for (const char* m : {"1ABC", "AB1C", "AC1B", "AbC11", "ABc11", "1Abc11"}) EXPECT_EQ(source_rank(m), 3);
  // Mode names match exactly; case and a trailing space count, and 0 means unknown.
  for (const char* m : {"", "ab1c", "AB1C ", "1a11"}) EXPECT_EQ(source_rank(m), 0) << m;
  EXPECT_TRUE(is_merging("ABc11"));
  EXPECT_FALSE(is_merging("AB1C"));
}

TEST(Placement, ElementCountsAreChecked) {
  EXPECT_EQ(elements({2, 3, 4}), 24);
  // The bounds are half-open, so 1 to 2 covers just the middle extent.
  EXPECT_EQ(elements({2, 3, 4}, 1, 2), 3);
  EXPECT_EQ(elements({}), 1);
  EXPECT_EQ(elements({5, 0}), 0);
  EXPECT_FALSE(elements({2, -1}));
  // The product would be 2^80, so the count is refused rather than wrapped.
  EXPECT_FALSE(elements({int64_t{1} << 40, int64_t{1} << 40}));
  // merged extents past int64 do not overflow (the rule checks counts first)
  Notes notes;
  // The merged extent 2^62 * 4 does not fit int64, so the length alone is compared.
  EXPECT_EQ(new_shape(Ints{int64_t{1} << 62, 4, 2}, "AbC11", notes).size(), 4u);
}

TEST(Placement, PadsPerMode) {
  const Ints p3{1, 2, 3, 4, 5, 6}, p2{1, 2, 3, 4}, p1{1, 2};
  // Pads hold all begins, then all ends, and inserted axes get 0. For "AC1B" the begins 1, 2, 3
  // become 1, 3, 0, 2 and the ends follow the same order.
  const IntCase cases[] = {
      {p3, "AB1C", {1, 2, 0, 3, 4, 5, 0, 6}}, {p3, "1ABC", {0, 1, 2, 3, 0, 4, 5, 6}},
      {p3, "AC1B", {1, 3, 0, 2, 4, 6, 0, 5}}, {p2, "AB11", {1, 2, 0, 0, 3, 4, 0, 0}},
      {p2, "1A1B", {0, 1, 0, 2, 0, 3, 0, 4}}, {p2, "11AB", {0, 0, 1, 2, 0, 0, 3, 4}},
      {p1, "1A11", {0, 1, 0, 0, 0, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    Notes notes;
    EXPECT_EQ(new_pads(c.in, c.mode, notes), c.out) << c.mode;
    EXPECT_TRUE(notes.empty()) << c.mode;
  }
}

TEST(Placement, PadsRefuseMergingAndUnknownModesAndShortLists) {
  for (const char* m : {"ABc11", "AbC11", "1Abc11", "XYZ"}) {
    Notes notes;
    // A mode that cannot place pads hands the list back and leaves one note, so the caller has to
    // read the notes to see the refusal.
    EXPECT_EQ(new_pads({1, 2, 3, 4, 5, 6}, m, notes), (Ints{1, 2, 3, 4, 5, 6})) << m;
    EXPECT_EQ(notes, Notes{kUnsupported}) << m;
  }
  // Modes that pick entries by position never read past the list.
  Notes notes;
  EXPECT_FALSE(new_pads({1, 2, 3, 4}, "AC1B", notes));
  EXPECT_FALSE(new_pads({1, 2}, "AB11", notes));
  EXPECT_FALSE(new_pads({1, 2}, "11AB", notes));
  EXPECT_FALSE(new_pads({1}, "1A11", notes));
  // A short list is reported by the empty answer alone, without a note.
  EXPECT_TRUE(notes.empty());
}

TEST(Placement, ShapesPerModeAndLength) {
  // Results need not have four axes: {5} under "AC1B" gives three, and "11AB" and "1A11" wrap a
  // three-axis shape into five and six. In the merging modes neighbours multiply, so {2, 3, 4}
  // under "ABc11" is {2, 3 * 4, 1, 1}.
  const IntCase cases[] = {
      {{4}, "AB1C", {4}},           {{2, 3}, "AB1C", {2, 1, 3}},          {{2, 3, 4}, "AB1C", {2, 3, 1, 4}},
      {{4}, "1ABC", {4}},           {{2, 3}, "1ABC", {1, 1, 2, 3}},       {{2, 3, 4}, "1ABC", {1, 2, 3, 4}},
      {{5}, "AC1B", {5, 1, 1}},     {{4, 5}, "AC1B", {5, 1, 4}},          {{3, 4, 5}, "AC1B", {3, 5, 1, 4}},
      {{5}, "AbC11", {5, 1, 1}},    {{2, 3}, "AbC11", {2, 3, 1, 1}},      {{2, 3, 4}, "AbC11", {6, 4, 1, 1}},
      {{5}, "ABc11", {5, 1, 1}},    {{2, 3}, "ABc11", {6, 1, 1}},         {{2, 3, 4}, "ABc11", {2, 12, 1, 1}},
      {{5}, "1Abc11", {5, 1, 1}},   {{2, 3}, "1Abc11", {6, 1, 1}},        {{2, 3, 4}, "1Abc11", {1, 24, 1, 1}},
      {{5}, "AB11", {5, 1, 1}},     {{2, 3}, "AB11", {2, 3, 1, 1}},       {{5}, "1A1B", {1, 5}},
      {{2, 3}, "1A1B", {1, 2, 1, 3}}, {{5}, "11AB", {1, 1, 5}},           {{2, 3}, "11AB", {1, 1, 2, 3}},
      {{2, 3, 4}, "11AB", {1, 1, 2, 3, 4}}, {{5}, "1A11", {1, 5, 1, 1}},  {{2, 3}, "1A11", {1, 2, 3, 1, 1}},
      {{2, 3, 4}, "1A11", {1, 2, 3, 4, 1, 1}}, {{}, "1A11", {1, 1, 1, 1}}, {{}, "AB11", {}},
  };
  for (const auto& c : cases) {
    Notes notes;
    EXPECT_EQ(new_shape(c.in, c.mode, notes), c.out) << c.mode << " length " << c.in.size();
    // Some right answers equal the input, such as {4} under "AB1C"; empty notes tell them from a
    // refusal.
    EXPECT_TRUE(notes.empty()) << c.mode;
  }
}

TEST(Placement, ShapeScalesKeepTheirValuesBesideInsertedOnes) {
  Notes notes;
  // An inserted axis gets scale 1, which leaves its size alone.
  EXPECT_EQ(new_shape(D{0.5, 2.0}, "1A1B", notes), (D{1, 0.5, 1, 2.0}));
  EXPECT_EQ(new_shape(D{1.0, 1.0, 2.5}, "AB1C", notes), (D{1, 1, 1, 2.5}));
  EXPECT_TRUE(notes.empty());
}

TEST(Placement, ShapeTooLongOrUnknownModeComesBackUnchanged) {
  Notes notes;
  EXPECT_EQ(new_shape(Ints{2, 3, 4}, "AB11", notes), (Ints{2, 3, 4}));
  EXPECT_EQ(new_shape(Ints{2, 3, 4}, "1A1B", notes), (Ints{2, 3, 4}));
  EXPECT_EQ(new_shape(Ints{1, 2, 3, 4}, "AB1C", notes), (Ints{1, 2, 3, 4}));
  // Notes accumulate over calls, and the number in each is how many axes the mode takes: 2, 2 and
  // 3.
  EXPECT_EQ(notes, (Notes{{Note::kShapeTooLong, 2}, {Note::kShapeTooLong, 2}, {Note::kShapeTooLong, 3}}));
  notes.clear();
  EXPECT_EQ(new_shape(Ints{2, 3}, "XYZ", notes), (Ints{2, 3}));
  EXPECT_EQ(notes, Notes{kUnsupported});
}

TEST(Placement, OnlyAC1BCanMoveDataUnderAReshape) {
  for (const char* m : {"AB1C", "1ABC", "AbC11", "ABc11", "1Abc11", "1A1B", "11AB", "AB11", "1A11", "XYZ"})
    EXPECT_TRUE(keeps_order({2, 3, 5}, m)) << m;
  EXPECT_TRUE(keeps_order({2, 1, 5}, "AC1B"));
  EXPECT_TRUE(keeps_order({2, 5, 1}, "AC1B"));
  // {2, 3, 5} becomes {2, 5, 1, 3}, so source element (0, 1, 0) would move from flat index 5 to 1.
  // With B or C equal to 1 the swap moves nothing.
  EXPECT_FALSE(keeps_order({2, 3, 5}, "AC1B"));
  EXPECT_TRUE(keeps_order({1, 5}, "AC1B"));
  EXPECT_FALSE(keeps_order({3, 5}, "AC1B"));
  EXPECT_TRUE(keeps_order({5}, "AC1B"));
}

TEST(Placement, AxesPerMode) {
  // A negative axis is first counted from the source rank and then mapped: -1 under "AC1B" is axis
  // 2, which sits at position 1.
  const IntCase cases[] = {
      {{0, 1, 2}, "AB1C", {0, 1, 3}}, {{-1}, "AB1C", {3}},        {{0, 1, 2}, "1ABC", {1, 2, 3}},
      {{-3}, "1ABC", {1}},            {{0, 1, 2}, "AC1B", {0, 3, 1}}, {{-1}, "AC1B", {1}},
      {{0, 1}, "AB11", {0, 1}},       {{-1}, "AB11", {1}},          {{0, 1}, "1A1B", {1, 3}},
      {{-2}, "1A1B", {1}},            {{0, 1}, "11AB", {2, 3}},      {{-1}, "11AB", {3}},
      {{0}, "1A11", {1}},             {{-1}, "1A11", {1}},           {{}, "AB1C", {}},
  };
  for (const auto& c : cases) {
    Notes notes;
    EXPECT_EQ(new_axes(c.in, c.mode, notes), c.out) << c.mode;
    EXPECT_TRUE(notes.empty()) << c.mode;
  }
}

TEST(Placement, AxesNotesAndOutOfTableAxes) {
  Notes notes;
  EXPECT_EQ(new_axes({0, 1, 2}, "AB11", notes), (Ints{0, 1, 2}));
  EXPECT_EQ(notes, (Notes{{Note::kTooManyAxes, 2}}));
  // Merging modes map no axes: one note per axis, negative axes only adjusted.
  notes.clear();
  // The source rank is 3 here, so -1 becomes 2 and is not mapped further.
  EXPECT_EQ(new_axes({-1, 0}, "ABc11", notes), (Ints{2, 0}));
  EXPECT_EQ(notes, (Notes{kUnsupported, kUnsupported}));
  notes.clear();
  EXPECT_EQ(new_axes({}, "AbC11", notes), Ints{});
  EXPECT_TRUE(notes.empty());
  // Axes past the short tables answer nothing instead of reading past them.
  EXPECT_FALSE(new_axes({3}, "AC1B", notes));
  EXPECT_FALSE(new_axes({2}, "1A1B", notes));
  // -3 + 2 is still negative, so it names no axis.
  EXPECT_FALSE(new_axes({-3}, "11AB", notes));
}

TEST(Placement, PermsPerMode) {
  // The inserted axis stays in place while the source axes move around it. For "AC1B" even the
  // identity becomes {0, 3, 2, 1}, because the input is laid out A, C, 1, B and the output A, B,
  // 1, C.
  const IntCase cases[] = {
      {{0, 2, 1}, "AB1C", {0, 3, 2, 1}}, {{2, 0, 1}, "AB1C", {3, 0, 2, 1}}, {{2, 0, 1}, "1ABC", {0, 3, 1, 2}},
      {{0, 1, 2}, "AC1B", {0, 3, 2, 1}}, {{1, 0, 2}, "AC1B", {3, 0, 2, 1}}, {{1, 0}, "AB11", {1, 0, 2, 3}},
      {{1, 0}, "1A1B", {0, 3, 2, 1}},    {{0, 1}, "1A1B", {0, 1, 2, 3}},    {{1, 0}, "11AB", {0, 1, 3, 2}},
      {{0}, "1A11", {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    Notes notes;
    EXPECT_EQ(new_perm(c.in, c.mode, notes), c.out) << c.mode;
    EXPECT_TRUE(notes.empty()) << c.mode;
  }
  Notes notes;
  EXPECT_EQ(new_perm({2, 1, 0}, "1Abc11", notes), (Ints{2, 1, 0}));
  EXPECT_EQ(notes, Notes{kUnsupported});
  EXPECT_FALSE(new_perm({0, 3, 1}, "AC1B", notes));
}

// The permutation does what the Transpose did: applied to the input laid out by
// the mode it gives the output laid out by the mode ("AC1B": by "AB1C").
TEST(Placement, PermTransposesTheLaidOutShapeAsTheSourcePermDid) {
  // The sizes differ from one another and from the inserted 1, so a misplaced axis shows up in the
  // shape.
  const Ints src{2, 3, 5};
  for (const char* mode : {"AB1C", "1ABC", "AC1B"}) {
    for (Ints perm : {Ints{0, 1, 2}, Ints{0, 2, 1}, Ints{1, 0, 2}, Ints{1, 2, 0}, Ints{2, 0, 1}, Ints{2, 1, 0}}) {
      Notes notes;
      Ints in4 = new_shape(src, mode, notes), p4 = *new_perm(perm, mode, notes);
      Ints out3{src[perm[0]], src[perm[1]], src[perm[2]]};
      Ints out4;
      // For "AB1C" and perm {2, 0, 1}, {2, 3, 1, 5} read through {3, 0, 2, 1} gives {5, 2, 1, 3},
      // which is {5, 2, 3} laid out.
      for (int64_t k : p4) out4.push_back(in4[k]);
      EXPECT_EQ(out4, new_shape(out3, std::string(mode) == "AC1B" ? "AB1C" : mode, notes)) << mode;
    }
  }
  for (const char* mode : {"AB11", "1A1B", "11AB"}) {
    Notes notes;
    // With two source axes the swap is the one perm that moves anything.
    Ints in4 = new_shape(Ints{3, 5}, mode, notes), p4 = *new_perm({1, 0}, mode, notes);
    Ints out4;
    for (int64_t k : p4) out4.push_back(in4[k]);
    EXPECT_EQ(out4, new_shape(Ints{5, 3}, mode, notes)) << mode;
  }
}

}  // namespace
}  // namespace vx::dims::placement
