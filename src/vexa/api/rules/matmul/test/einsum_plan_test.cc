/*
 * Checks the Einsum planning functions, from splitting an equation up to complete layouts for one,
 * two or more inputs. Most tests walk a table of written cases, comparing results with values
 * worked out by hand and including inputs that must be refused. A randomised test complements them
 * by checking properties of whatever plans are accepted. Helper structs hold the rows, and failure
 * messages mostly name the equation concerned.
 */
#include "einsum_plan.h"

#include <gtest/gtest.h>

#include <random>

using namespace vx;
using namespace vx::matmul;

TEST(EinsumPlan, RepeatedSymbols) {
  // Repeats count within one input term, not across terms or in the output. Dots and spaces count
  // as symbols too: one space passes, two are a repeat.
  const std::pair<const char*, bool> cases[] = {
      {"ii->i", true},   {"ij,kk->ijk", true}, {"ij,jk->ik", false}, {"bij,bjk->bik", false},
      {"ij->ii", false}, {"iij", true},        {"ij,jk", false},     {"ij,,jk->ik", false},
      {"->", false},     {"", false},          {"...ij->ij", true},  {"a b->ab", false},
      {"a  b->ab", true}, {"Ii->I", false},
      {"\xc3\xa9\xc3\xa8->a", false},  // two letters of two bytes each, sharing the first byte
      {"\xc3\xa9\xc3\xa9->a", true},
  };
  for (const auto& [eq, want] : cases) EXPECT_EQ(has_repeat_symbol(eq), want) << eq;
}

TEST(EinsumPlan, SplitEquation) {
  // Text after a second arrow is dropped.
  auto t = split_equation("ij,jk->ik->x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->inputs, (std::vector<std::string>{"ij", "jk"}));
  EXPECT_EQ(t->output, "ik");
  // An empty term between commas still counts as an input, whereas an equation without an arrow is
  // refused.
  EXPECT_EQ(split_equation("ij,,jk->")->inputs.size(), 3u);
  EXPECT_FALSE(split_equation("ij,jk"));
}

static std::string classes(const Dims& t) {
  std::string s;
  for (Dim d : t) s += d == Dim::batch ? 'b' : d == Dim::sum ? 's' : 'i';
  return s;
}

struct ClassCase {
  const char *in1, *in2, *out;
  Shape s1, s2;
  const char *t1, *t2;  // after the rewrite; nullptr: refused
};

TEST(EinsumPlan, ClassesAndTheLeadingBatchRewrite) {
  // In the first row, i belongs to one input and the output, yet ends as batch through the
  // rewrite. Where j is 3 against 1, no axis is expected to be classed as summed.
  const ClassCase cases[] = {
      {"ij", "jk", "ik", {2, 3}, {3, 4}, "bs", "si"},
      {"ik", "jk", "ij", {2, 3}, {4, 3}, "bs", "is"},
      {"bij", "bjk", "bik", {8, 2, 3}, {8, 3, 4}, "bis", "bsi"},
      {"bij", "bjk", "bik", {1, 2, 3}, {1, 3, 4}, "bbs", "bsi"},
      {"km", "bkn", "bmn", {3, 2}, {5, 3, 4}, "si", "isi"},
      {"mk", "bkn", "bmn", {2, 3}, {5, 3, 4}, "bs", "isi"},
      {"ij", "jk", "", {2, 3}, {3, 4}, "bs", "si"},
      {"ij", "jk", "ik", {2, 3}, {1, 4}, "ii", "ii"},
      {"ij", "ij", "ij", {2, 3}, {2, 3}, "bb", "bb"},
      {"bij", "bjk", "bik", {4, 2, 3}, {1, 3, 4}, "bbs", "isi"},
      {"aKbL", "cKL", "ab", {2, 3, 4, 5}, {6, 3, 5}, nullptr, nullptr},
      {"aKbL", "cKL", "abc", {2, 3, 4, 5}, {6, 3, 5}, nullptr, nullptr},
      {"aKbL", "aKL", "ab", {1, 3, 4, 5}, {1, 3, 5}, "bsis", "bss"},
  };
  for (const ClassCase& c : cases) {
    // The classes returned belong to the term passed first, so the second call swaps the operands
    // to class the other one.
    Dims t1 = einsum_dim_types(c.in1, c.s1, c.in2, c.s2, c.out);
    Dims t2 = einsum_dim_types(c.in2, c.s2, c.in1, c.s1, c.out);
    const bool ok = leading_batch_rewrite(c.s1, t1, c.s2, t2);
    EXPECT_EQ(ok, c.t1 != nullptr) << c.in1 << "," << c.in2;
    // The test for a null c.t1 also protects the comparisons below, since a std::string must not
    // be compared with a null pointer.
    if (ok && c.t1) {
      EXPECT_EQ(classes(t1), c.t1) << c.in1 << "," << c.in2;
      EXPECT_EQ(classes(t2), c.t2) << c.in1 << "," << c.in2;
    }
  }
}

TEST(EinsumPlan, TermsShorterThanTheirShapesAreClassedOnlyAsFarAsBoth) {
  // Two letters against three extents, then three letters against two: both give two classes.
  EXPECT_EQ(einsum_dim_types("ij", {2, 3, 4}, "jk", {3}, "ik").size(), 2u);
  EXPECT_EQ(einsum_dim_types("ijk", {2, 3}, "k", {4, 5}, "i").size(), 2u);
}

struct LayoutCase {
  const char *in1, *in2, *out;
  Shape s1, s2, so;
  Perm perm_1, perm_2;
  Shape target_1, target_2, out_split;
  std::vector<int64_t> reduce;
  Perm out_perm;
};

TEST(EinsumPlan, LayoutsOfTheWrittenCases) {
  // The fields follow the steps in order: transpose and reshape both inputs, multiply, split the
  // product, reduce, then permute. For "ji,jk->k", [1, 3, 1, 2] and [1, 3, 1, 4] give [1, 2, 1,
  // 4], split to [2, 4], and reducing axis 0 leaves [4]. For "bi,bk->bik", b of 1 and 5 joins the
  // second operand's width, 5 * 2 = 10, and {1, 0, 2} turns [3, 5, 2] into [5, 3, 2].
  const LayoutCase cases[] = {
      {"bij", "bjk", "bik", {5, 2, 3}, {5, 3, 4}, {5, 2, 4}, {0, 2, 1}, {0, 1, 2}, {5, 3, 1, 2}, {5, 3, 1, 4},
       {5, 2, 4}, {}, {0, 1, 2}},
      {"bij", "bjk", "bki", {5, 2, 3}, {5, 3, 4}, {5, 4, 2}, {0, 2, 1}, {0, 1, 2}, {5, 3, 1, 2}, {5, 3, 1, 4},
       {5, 2, 4}, {}, {0, 2, 1}},
      {"bij", "jk", "bik", {5, 2, 3}, {3, 4}, {5, 2, 4}, {0, 1, 2}, {0, 1}, {10, 3, 1, 1}, {1, 3, 1, 4},
       {5, 2, 4}, {}, {0, 1, 2}},
      {"ji", "jk", "k", {3, 2}, {3, 4}, {4}, {0, 1}, {0, 1}, {1, 3, 1, 2}, {1, 3, 1, 4}, {2, 4}, {0}, {0}},
      {"bi", "bk", "bik", {1, 3}, {5, 2}, {5, 3, 2}, {0, 1}, {0, 1}, {1, 1, 1, 3}, {1, 1, 1, 10}, {3, 5, 2}, {},
       {1, 0, 2}},
      {"ij", "jk", "", {2, 3}, {3, 4}, {}, {0, 1}, {0, 1}, {2, 3, 1, 1}, {1, 3, 1, 4}, {2, 4}, {0, 1}, {}},
  };
  for (const LayoutCase& c : cases) {
    auto p = plan_two_input_einsum(c.in1, c.s1, c.in2, c.s2, c.out, c.so);
    // Stops the test on a refusal, as the lines below dereference the plan.
    ASSERT_TRUE(p) << c.in1 << "," << c.in2 << "->" << c.out;
    EXPECT_EQ(p->perm_1, c.perm_1);
    EXPECT_EQ(p->perm_2, c.perm_2);
    EXPECT_EQ(p->target_1, c.target_1);
    EXPECT_EQ(p->target_2, c.target_2);
    EXPECT_EQ(p->out_split, c.out_split);
    EXPECT_EQ(p->reduce_axes, c.reduce);
    EXPECT_EQ(p->out_perm, c.out_perm);
  }
}

TEST(EinsumPlan, Refusals) {
  struct R {
    const char *in1, *in2, *out;
    Shape s1, s2, so;
  };
  const R cases[] = {
      {"aKbL", "cKL", "ab", {2, 3, 4, 5}, {6, 3, 5}, {2, 4}},  // the rewrite of the second input
      {"ij", "jk", "ik", {2, 3}, {3, 4}, {2, 5}},              // an output shape that disagrees
      {"ij", "jk", "ik", {2, 3}, {3, 4}, {2, 4, 1}},           // of another rank
      {"ijk", "jk", "ik", {2, 3}, {3, 4}, {2, 4}},             // a term longer than its shape
      {"ij", "jk", "ii", {2, 3}, {3, 4}, {2, 2}},              // a repeated output symbol
      {"ij", "jk", "iz", {2, 3}, {3, 4}, {2, 4}},              // an output symbol of no input
      {"ij", "jk", "ik", {2, -1}, {-1, 4}, {2, 4}},            // unknown sizes
      {"ij", "jk", "ijk", {2, 3}, {5, 4}, {2, 3, 4}},          // j of 3 and 5: no broadcast
      {"ij", "jk", "ik", {INT64_MAX / 2, 4}, {4, 4}, {INT64_MAX / 2, 4}},  // past 64 bits
  };
  // A refusal has to arrive as an empty result; an exception would fail the test as well.
  for (const R& c : cases) EXPECT_FALSE(plan_two_input_einsum(c.in1, c.s1, c.in2, c.s2, c.out, c.so)) << c.in1;
}

// Every plan accepted for random equations keeps the element counts and
// gives permutations: what the rule builds from it is well formed.
TEST(EinsumPlan, RandomEquationsGiveConsistentPlans) {
  // The seed is fixed so that a failure repeats, though std::shuffle may order terms differently
  // between standard libraries.
  std::mt19937 rng(37);
  const std::string letters = "abcdefg";
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string in1, in2, out;
    Shape s1, s2;
    int64_t size[7];
    for (int64_t& v : size) v = 1 + static_cast<int64_t>(rng() % 3);
    for (size_t i = 0; i < letters.size(); ++i) {
      // Three bits place the letter: 1 in the first input, 2 in the second, 4 in the output. So 3
      // makes a summed letter, 5 a free one of the first input, and 4 alone places it nowhere.
      const unsigned r = rng() % 8;
      const bool a = r & 1, b = r & 2;
      if (a) in1 += letters[i], s1.push_back(rng() % 4 == 0 ? 1 : size[i]);
      if (b) in2 += letters[i], s2.push_back(rng() % 4 == 0 ? 1 : size[i]);
      if ((a || b) && (r & 4)) out += letters[i];
    }
    // Empty terms are skipped; the modulo by s1.size() further down also needs at least one axis.
    if (in1.empty() || in2.empty()) continue;
    std::shuffle(in1.begin(), in1.end(), rng);
    std::shuffle(out.begin(), out.end(), rng);
    // shapes follow the shuffled terms
    auto sized = [&](const std::string& t) {
      Shape s;
      for (char c : t) s.push_back(size[c - 'a']);
      return s;
    };
    // Sizes are looked up by letter, so a letter in both inputs has the same extent until the next
    // step sets one to 1.
    s1 = sized(in1);
    s2 = sized(in2);
    if (rng() % 3 == 0) s1[rng() % s1.size()] = 1;  // a broadcast
    Shape so;
    for (char c : out) {
      const size_t i = in1.find(c), j = in2.find(c);
      // Takes the broadcast extent: 1 against 3 gives 3, and an input without the letter counts as
      // 1.
      so.push_back(std::max(i != std::string::npos ? s1[i] : 1, j != std::string::npos ? s2[j] : 1));
    }
    auto p = plan_two_input_einsum(in1, s1, in2, s2, out, so);
    // A refusal is allowed here; the count at the end keeps the test from passing with hardly any
    // plans checked.
    if (!p) continue;
    ++accepted;
    EXPECT_TRUE(is_perm(p->perm_1) && is_perm(p->perm_2));
    EXPECT_EQ(prod(p->target_1), prod(s1));
    EXPECT_EQ(prod(p->target_2), prod(s2));
    EXPECT_TRUE(is_perm(p->out_perm));
    // An axis of the split product is either reduced or kept for the final permutation: a split of
    // [2, 4] reducing axis 0 leaves a permutation of one entry.
    EXPECT_EQ(p->out_perm.size() + p->reduce_axes.size(), p->out_split.size());
  }
  EXPECT_GT(accepted, 500);
}

TEST(EinsumPlan, PairsSplitOffManyInputs) {
  struct C {
    std::vector<std::string> terms;
    std::vector<Shape> shapes;
    const char* out;
    size_t first, second;
    const char* kept;
    Shape shape;
  };
  // The kept letters are those that the output or a remaining term still needs. Joining "ab" and
  // "bc" drops b, since neither "cd" nor "ad" uses it, and leaves "ac" of [2, 4]. Two "a" terms
  // with output "b" leave an empty term and shape.
  const C cases[] = {
      {{"ab", "bc", "cd"}, {{2, 3}, {3, 4}, {4, 5}}, "ad", 0, 1, "ac", {2, 4}},
      {{"ab", "bc", "cd", "de"}, {{2, 3}, {3, 4}, {4, 5}, {5, 6}}, "ae", 0, 1, "ac", {2, 4}},
      {{"ac", "cd", "de"}, {{2, 4}, {4, 5}, {5, 6}}, "ae", 0, 1, "ad", {2, 5}},
      {{"a", "a", "b"}, {{3}, {3}, {4}}, "b", 0, 1, "", {}},
      {{"ab", "cd", "bc"}, {{2, 3}, {4, 5}, {3, 4}}, "ad", 0, 2, "ac", {2, 4}},  // (0, 1) keeps four
      // a broadcast letter takes its size other than 1 within the pair
      {{"ab", "ab", "bc"}, {{1, 3}, {2, 3}, {3, 4}}, "ac", 0, 1, "ab", {2, 3}},
  };
  for (const C& c : cases) {
    auto p = choose_einsum_pair(c.terms, c.shapes, c.out);
    ASSERT_TRUE(p) << c.terms[0];
    EXPECT_EQ(p->first, c.first);
    EXPECT_EQ(p->second, c.second);
    EXPECT_EQ(p->kept, c.kept);
    EXPECT_EQ(p->shape, c.shape);
  }
  EXPECT_FALSE(choose_einsum_pair({"ab", "ab", "bc"}, {{2, 3}, {4, 3}, {3, 4}}, "ac"));  // a of 2 and 4
  EXPECT_FALSE(choose_einsum_pair({"abc", "bc", "c"}, {{2, 3}, {3, 4}, {4}}, "a"));     // a term too long
}

TEST(EinsumPlan, OneInput) {
  struct C {
    const char *term, *out;
    std::vector<int64_t> reduce;
    Perm perm;
  };
  // The permutation numbers the axes left after the reduction, not those of the input. For "ijkl"
  // to "lj", removing axes 0 and 2 leaves j and l, which {1, 0} then exchanges.
  const C cases[] = {
      {"ij", "ji", {}, {1, 0}},      {"ij", "ij", {}, {0, 1}},   {"bij", "bji", {}, {0, 2, 1}},
      {"ijk", "ik", {1}, {0, 1}},    {"ijk", "kj", {0}, {1, 0}}, {"ijkl", "lj", {0, 2}, {1, 0}},
      {"ij", "", {0, 1}, {}},        {"ij", "i", {1}, {0}},      {"ijk", "ji", {2}, {1, 0}},
  };
  for (const C& c : cases) {
    auto p = plan_one_input_einsum(c.term, std::string(c.term).size(), c.out);
    ASSERT_TRUE(p) << c.term << "->" << c.out;
    EXPECT_EQ(p->reduce_axes, c.reduce);
    EXPECT_EQ(p->perm, c.perm);
  }
  // Refused in turn: a rank other than the term's length, an output letter the input lacks, a
  // repeated output letter, and an empty term for rank 2.
  EXPECT_FALSE(plan_one_input_einsum("ij", 3, "ij"));
  EXPECT_FALSE(plan_one_input_einsum("ij", 2, "ik"));
  EXPECT_FALSE(plan_one_input_einsum("ij", 2, "ii"));
  EXPECT_FALSE(plan_one_input_einsum("", 2, ""));
}
