/*
 * Turns Einsum equations and operand shapes into plans made of permutations, reshape targets and
 * reduction axes, without touching a graph. Text is first cut into terms; one term gets a
 * reduce-and-permute plan, two terms get a batched-product plan, and longer lists first have their
 * cheapest pair chosen. The two-input plan classifies each dimension, may turn leading dimensions
 * into batches, orders both operands as batch, sum, independent, and then derives the output
 * layout from those orders. The functions share no state, and a plan is handed out only after its
 * sizes agree with the recorded output shape.
 */
#include "einsum_plan.h"

#include <algorithm>
#include <set>

namespace vx::matmul {

// UTF-8 text as code points (a malformed byte stands for itself).
static std::vector<uint32_t> code_points(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps s[i + k]
    // below within bounds.
    if (i + n > s.size()) n = 1;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // With a bad continuation byte only the lead byte is consumed, so the bytes after it are
    // decoded again on their own.
    if (!ok) n = 1, cp = c;
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Yields at least one piece, and keeps empty ones: ",a" gives "" and "a", and an empty text gives
// one empty piece.
static std::vector<std::string> cut(const std::string& s, const std::string& sep) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + sep.size())
    pieces.push_back(s.substr(from, at - from));
  pieces.push_back(s.substr(from));
  return pieces;
}

bool has_repeat_symbol(const std::string& equation) {
  const std::string side = equation.substr(0, equation.find("->"));
  for (const std::string& term : cut(side, ",")) {
    const std::vector<uint32_t> cps = code_points(term);
    if (std::set<uint32_t>(cps.begin(), cps.end()).size() < cps.size()) return true;
  }
  return false;
}

std::optional<EinsumTerms> split_equation(const std::string& equation) {
  const size_t arrow = equation.find("->");
  if (arrow == std::string::npos) return std::nullopt;
  EinsumTerms t;
  t.inputs = cut(equation.substr(0, arrow), ",");
  const std::string rest = equation.substr(arrow + 2);
  t.output = rest.substr(0, rest.find("->"));
  return t;
}

// Works byte by byte, as do the planners below, where one char of a term stands for one dimension.
bool repeats(const std::string& term) { return std::set<char>(term.begin(), term.end()).size() < term.size(); }

static bool has(const std::string& s, char c) { return s.find(c) != std::string::npos; }

Dims einsum_dim_types(const std::string& q1, const Shape& s1, const std::string& q2, const Shape& s2,
                      const std::string& out) {
  Dims t;
  for (size_t i = 0; i < std::min(q1.size(), s1.size()); ++i) {
    const size_t j = q2.find(q1[i]);
    // Equal size is part of being shared. For bij [2,3,4] and bjk [2,4,5] with output bik, b is
    // batch, j is sum and i is ind; were b 1 on one side and 2 on the other, it would be ind on
    // both.
    const bool shared = j != std::string::npos && j < s2.size() && s2[j] == s1[i];
    t.push_back(!shared ? Dim::ind : has(out, q1[i]) ? Dim::batch : Dim::sum);
  }
  return t;
}

// The result is ascending, so front() is the earliest position and run_of can compare entry by
// entry.
static std::vector<size_t> positions(const Dims& t, Dim d) {
  std::vector<size_t> p;
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i] == d) p.push_back(i);
  return p;
}

static bool non_1_batch(const Shape& s, const Dims& t) {
  for (size_t i = 0; i < std::min(s.size(), t.size()); ++i)
    if (t[i] == Dim::batch && s[i] != 1) return true;
  return false;
}

// Whether the positions are the consecutive integers from `first` up to, not
// including, `end`.
static bool run_of(const std::vector<size_t>& p, size_t first, size_t end) {
  if (end < first || p.size() != end - first) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != first + i) return false;
  return true;
}

bool leading_batch_rewrite(const Shape& s1, Dims& t1, const Shape& s2, Dims& t2) {
  const std::vector<size_t> sum1 = positions(t1, Dim::sum), sum2 = positions(t2, Dim::sum);
  // Without a summed dimension there is no run to stand behind, and the classes stay as they are.
  if (sum1.empty()) return true;
  if (sum2.empty()) return false;  // a symbol summed on one side only: no such pair of terms
  const bool non_1_1 = non_1_batch(s1, t1), non_1_2 = non_1_batch(s2, t2);
  const size_t first1 = sum1.front(), first2 = sum2.front();
  const bool run1 = run_of(sum1, first1, first1 + sum1.size());
  // The second run is reckoned to end where the first input's run would: it
  // holds only when both runs start at one position.
  const bool run2 = run_of(sum2, first2, first1 + sum2.size());
  // The second input's batch has to be 1 because the enlarged first batch must broadcast against
  // it. For bij [2,3,4] and jk [4,5], b and i become batches, giving [6,4,1,1] and [1,4,1,5].
  if (first1 > 0 && run1 && !non_1_2) {
    std::fill(t1.begin(), t1.begin() + static_cast<std::ptrdiff_t>(first1), Dim::batch);
  } else if (first2 > 0 && run2 && !non_1_1) {
    // No dimension before first2 is summed, so once none is independent they are all batch already
    // and t2 needs no change.
    for (size_t i = 0; i < first2; ++i)
      if (t2[i] == Dim::ind) return false;
  }
  return true;
}

// v[p[0]], v[p[1]], ... for a permutation the plan made.
template <class T>
static T permuted(const T& v, const Perm& p) {
  T out;
  for (int64_t i : p) out.push_back(v[static_cast<size_t>(i)]);
  return out;
}

std::optional<EinsumPlan> plan_two_input_einsum(const std::string& in1, const Shape& s1, const std::string& in2,
                                                const Shape& s2, const std::string& out, const Shape& out_shape) {
  if (in1.size() != s1.size() || in2.size() != s2.size() || out.size() != out_shape.size()) return std::nullopt;
  if (repeats(in1) || repeats(in2) || repeats(out)) return std::nullopt;
  if (!is_static(s1) || !is_static(s2) || !is_static(out_shape)) return std::nullopt;
  EinsumPlan p;
  p.types_1 = einsum_dim_types(in1, s1, in2, s2, out);
  p.types_2 = einsum_dim_types(in2, s2, in1, s1, out);
  if (!leading_batch_rewrite(s1, p.types_1, s2, p.types_2)) return std::nullopt;

  // The first input's axes grouped batch, sum, ind, each in input order.
  for (Dim d : {Dim::batch, Dim::sum, Dim::ind})
    for (size_t i : positions(p.types_1, d)) p.perm_1.push_back(static_cast<int64_t>(i));
  const std::string eq1 = permuted(in1, p.perm_1);
  p.shape_1 = permuted(s1, p.perm_1);
  // From here on eq1, shape_1 and t1 are all in product order and share one index; p.types_1 stays
  // in input order.
  const Dims t1 = permuted(p.types_1, p.perm_1);
  // The second input's shared symbols in the first input's order, then its own.
  for (size_t i = 0; i < eq1.size(); ++i) {
    // Symbols the rewrite made batches may be absent from the second input and are skipped. Since
    // eq1 lists batch before sum, the second input's shared axes come out in that order too.
    const size_t j = in2.find(eq1[i]);
    if (j != std::string::npos && t1[i] != Dim::ind) p.perm_2.push_back(static_cast<int64_t>(j));
  }
  for (size_t i : positions(p.types_2, Dim::ind)) p.perm_2.push_back(static_cast<int64_t>(i));
  // A symbol the rewrite made a batch of the first input while the second
  // input holds it independently is named twice: no product holds it.
  if (p.perm_2.size() != in2.size() || !is_perm(p.perm_2)) return std::nullopt;
  const std::string eq2 = permuted(in2, p.perm_2);
  p.shape_2 = permuted(s2, p.perm_2);
  const Dims t2 = permuted(p.types_2, p.perm_2);

  std::string batch1, batch2, sum;
  for (size_t i = 0; i < eq1.size(); ++i) {
    if (t1[i] == Dim::batch) batch1 += eq1[i];
    if (t1[i] == Dim::sum) sum += eq1[i];
  }
  for (size_t i = 0; i < eq2.size(); ++i)
    if (t2[i] == Dim::batch) batch2 += eq2[i];
  // The rewrite can only add to the first side's batch, so b1 may exceed b2, as in bij,jk where
  // they are 2 and 0.
  const size_t b1 = batch1.size(), b2 = batch2.size(), ns = sum.size();

  // The summed symbols follow the batch on both sides, in one order and size.
  if (sub_range(eq2, b2, b2 + ns) != sum) return std::nullopt;
  if (sub_range(p.shape_1, b1, b1 + ns) != sub_range(p.shape_2, b2, b2 + ns)) return std::nullopt;

  // The product's output symbols: the batch, then each side's independent
  // symbols, a broadcast one (size 1 here, larger there) only from its larger side.
  std::string individual;
  for (size_t i = 0; i < eq1.size(); ++i)
    if (t1[i] == Dim::ind && !(has(in2, eq1[i]) && p.shape_1[i] == 1)) individual += eq1[i];
  for (size_t i = 0; i < eq2.size(); ++i)
    if (t2[i] == Dim::ind && !(has(in1, eq2[i]) && p.shape_2[i] == 1)) individual += eq2[i];
  // The longer batch names every batch symbol; a shorter one belongs to the side that is
  // broadcast. For bij,jk this gives "bi" followed by "k".
  const std::string output = (b1 > b2 ? batch1 : batch2) + individual;
  if (repeats(output)) return std::nullopt;  // sizes that cannot broadcast
  for (char c : out)
    if (!has(output, c)) return std::nullopt;

  // out_perm: each output symbol's position among the symbols kept.
  std::vector<int64_t> pos;
  // Ranks close the gaps left by symbols that are reduced away. With product output bjk and Einsum
  // output kb, the positions [2, 0] become the permutation [1, 0] over the kept b and k.
  for (char c : out) pos.push_back(static_cast<int64_t>(output.find(c)));
  for (int64_t x : pos)
    p.out_perm.push_back(std::count_if(pos.begin(), pos.end(), [x](int64_t y) { return y < x; }));

  // Sizes: a broadcast symbol keeps its larger size; the second side wins a tie.
  int64_t size_of[256];
  // size_of starts out unset; known marks the entries written, and a symbol without one is refused
  // before its size is read.
  bool known[256] = {};
  for (size_t i = 0; i < eq1.size(); ++i)
    if (!(t1[i] == Dim::ind && p.shape_1[i] == 1 && has(eq2, eq1[i])))
      size_of[static_cast<unsigned char>(eq1[i])] = p.shape_1[i], known[static_cast<unsigned char>(eq1[i])] = true;
  for (size_t i = 0; i < eq2.size(); ++i)
    if (!(t2[i] == Dim::ind && p.shape_2[i] == 1 && has(eq1, eq2[i])))
      size_of[static_cast<unsigned char>(eq2[i])] = p.shape_2[i], known[static_cast<unsigned char>(eq2[i])] = true;

  // K is taken from the first side alone, since the summed sizes were compared above. An empty
  // result from checked_prod, for any of the five groups, refuses the plan.
  const auto k = checked_prod(p.shape_1, b1, b1 + ns);
  const auto ba = checked_prod(p.shape_1, 0, b1), m = checked_prod(p.shape_1, b1 + ns);
  const auto bb = checked_prod(p.shape_2, 0, b2), n = checked_prod(p.shape_2, b2 + ns);
  if (!k || !ba || !m || !bb || !n) return std::nullopt;
  // The flattened batches must be equal or one of them 1: 6 against 1 broadcasts, 6 against 2 does
  // not.
  if (*ba != *bb && *ba != 1 && *bb != 1) return std::nullopt;
  p.target_1 = {*ba, *k, 1, *m};
  p.target_2 = {*bb, *k, 1, *n};

  // Splits the product's output symbols into those the Einsum keeps, whose sizes are collected in
  // product order, and those to be summed, recorded by their axis before any reduction.
  Shape kept;
  for (size_t i = 0; i < output.size(); ++i) {
    const auto c = static_cast<unsigned char>(output[i]);
    if (!known[c]) return std::nullopt;
    p.out_split.push_back(size_of[c]);
    if (has(out, output[i]))
      kept.push_back(size_of[c]);
    else
      p.reduce_axes.push_back(static_cast<int64_t>(i));
  }
  // Replays the reduction and permutation on the sizes alone, so a recorded output shape that
  // disagrees with the operands refuses the plan.
  const auto reordered = apply_perm(kept, p.out_perm);
  if (!reordered || *reordered != out_shape) return std::nullopt;
  // The product's elements are exactly those of the output Reshape.
  const auto batch = *ba == 1 ? bb : ba;
  // For bij [2,3,4] and jk [4,5] the product holds 6 * 1 * 5 = 30 elements, matching the split
  // [2,3,5].
  const auto elements = checked_prod(Shape{*batch, *m, *n});
  const auto split = checked_prod(p.out_split);
  if (!elements || !split || *elements != *split) return std::nullopt;
  return p;
}

std::optional<EinsumPair> choose_einsum_pair(const std::vector<std::string>& terms, const std::vector<Shape>& shapes,
                                             const std::string& out) {
  const size_t n = terms.size();
  if (n < 2 || shapes.size() != n) return std::nullopt;
  for (size_t i = 0; i < n; ++i)
    if (terms[i].size() != shapes[i].size()) return std::nullopt;
  std::optional<EinsumPair> best;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      // A symbol must survive the pair's contraction if the output or a third term still needs it;
      // the others are summed within the pair.
      std::string kept;
      for (char c : terms[i] + terms[j]) {
        if (has(kept, c)) continue;
        bool stays = has(out, c);
        for (size_t o = 0; o < n && !stays; ++o)
          if (o != i && o != j && has(terms[o], c)) stays = true;
        if (stays) kept += c;
      }
      // The strict comparison keeps the earliest pair on a tie. For ab,bc,cd->ad, pair (0, 1)
      // keeps "ac" and (1, 2) keeps "bd", so (0, 1) is chosen.
      if (!best || kept.size() < best->kept.size()) best = EinsumPair{i, j, kept, {}};
    }
  for (char c : best->kept) {
    int64_t size = 1;
    // Starting from 1, the size follows whichever side is not 1: 1 and 5 give 5, while 3 and 5
    // refuse the whole request, with no other pair tried.
    for (size_t side : {best->first, best->second}) {
      const size_t at = terms[side].find(c);
      if (at == std::string::npos) continue;
      const int64_t s = shapes[side][at];
      if (s != 1 && size != 1 && s != size) return std::nullopt;
      if (s != 1) size = s;
    }
    best->shape.push_back(size);
  }
  return best;
}

// For abc->ca, axis 1 is reduced, "ac" is left and the permutation is [1, 0]. The permutation
// counts axes after the reduction, so the reduced axes must be dropped, not kept as size 1, before
// it applies.
std::optional<OneInputPlan> plan_one_input_einsum(const std::string& term, size_t rank, const std::string& out) {
  if (term.size() != rank || repeats(out)) return std::nullopt;
  OneInputPlan p;
  std::string kept;
  for (size_t i = 0; i < term.size(); ++i)
    if (has(out, term[i]))
      kept += term[i];
    else
      p.reduce_axes.push_back(static_cast<int64_t>(i));
  for (char c : out) {
    const size_t at = kept.find(c);
    if (at == std::string::npos) return std::nullopt;
    p.perm.push_back(static_cast<int64_t>(at));
  }
  return p;
}

}  // namespace vx::matmul
