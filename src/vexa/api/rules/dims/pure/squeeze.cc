/*
 * Computes how a tensor of five or more dimensions is read with fewer, by dropping size-1
 * dimensions or multiplying neighbours together, and renumbers axes and permutations to match.
 * Both moves keep the element count and row-major order, so a plain Reshape leads from one shape
 * to the other. The functions share no state; the rules in rank_lower.cc turn their results into
 * graph edits.
 */
#include "squeeze.h"

#include <algorithm>

namespace vx::dims {

std::optional<int64_t> unit_axis_5d(const Shape& s) {
  if (s.size() != 5) return std::nullopt;
  if (s[0] == 1) return 0;
  if (s[1] == 1) return 1;
  return std::nullopt;
}

std::vector<int64_t> axes_without(const std::vector<int64_t>& axes, int64_t axis_rm) {
  std::vector<int64_t> out;
  out.reserve(axes.size());
  for (int64_t a : axes) {
    // Negative axes are resolved before the comparison: with axis_rm 1, {-1, 0, 2} becomes {3, 0,
    // 1}. An axis equal to axis_rm would be shifted too, so check_operator refuses it beforehand.
    if (a < 0) a += 5;
    out.push_back(a >= axis_rm ? a - 1 : a);
  }
  return out;
}

std::optional<AxisView> view_along_axis(const Shape& in, int64_t axis) {
  const int64_t rank = static_cast<int64_t>(in.size());
  auto a = norm_axis(axis, rank);
  if (!a || rank < 4) return std::nullopt;
  Shape shape = in;
  int64_t ax = *a;
  // Size-1 dimensions go first, from the back; the axis dimension stays even
  // when it is 1, since the operator still works along it.
  for (int64_t i = rank - 1; i >= 0 && shape.size() > 4; --i) {
    // Going from the back keeps the indices below i valid after an erase. {2, 1, 3, 4, 1, 5} with
    // axis 2 loses index 4, then index 1, giving {2, 3, 4, 5} and axis 1.
    if (i == ax || shape[static_cast<size_t>(i)] != 1) continue;
    shape.erase(shape.begin() + i);
    if (i < ax) --ax;
  }
  if (shape.size() > 4) {
    // Merge behind the axis first, then in front of it, the last two each time.
    Shape before(shape.begin(), shape.begin() + ax);
    Shape after(shape.begin() + ax + 1, shape.end());
    while (before.size() + after.size() > 3) {
      // At least four sizes remain here, so `before` has three or more whenever `after` has fewer
      // than two. {2, 3, 4, 5, 6} gives {2, 3, 4, 30} for axis 1 and {2, 3, 20, 6} for axis 4.
      Shape& part = after.size() >= 2 ? after : before;
      int64_t last = part.back();
      part.pop_back();
      part.back() *= last;
    }
    int64_t dim = shape[static_cast<size_t>(ax)];
    shape = before;
    shape.push_back(dim);
    shape.insert(shape.end(), after.begin(), after.end());
    ax = static_cast<int64_t>(before.size());
  }
  return AxisView{shape, ax};
}

// The checked Transpose: `perm` is a permutation of the input's rank and
// maps `in` onto `out`.
static bool maps_onto(const Shape& in, const Perm& perm, const Shape& out) {
  auto moved = apply_perm(in, perm);
  return moved && *moved == out;
}

// `perm` restricted to the kept input axes (ascending), renumbered 0, 1, ...
static Perm renumber(const Perm& perm, const std::vector<int64_t>& kept) {
  Perm out;
  for (int64_t p : perm) {
    // The position in `kept` is the new axis number: perm {3, 0, 4, 1, 2} with kept {0, 1, 3, 4}
    // gives {2, 0, 3, 1}.
    auto it = std::find(kept.begin(), kept.end(), p);
    if (it != kept.end()) out.push_back(it - kept.begin());
  }
  return out;
}

std::optional<TransposeView> drop_unit_dims(const Shape& in, const Perm& perm, const Shape& out) {
  if (!maps_onto(in, perm, out) || out.size() <= 4) return std::nullopt;
  if (std::find(out.begin(), out.end(), 1) == out.end()) return std::nullopt;
  std::vector<bool> drop(out.size(), false);
  size_t left = out.size();
  for (size_t k = 0; k < out.size() && left > 4; ++k)
    if (out[k] == 1) {
      drop[k] = true;
      --left;
    }
  std::vector<int64_t> kept;
  for (size_t k = 0; k < perm.size(); ++k)
    if (!drop[k]) kept.push_back(perm[k]);
  // Gathered in output order, but the shape and renumber() need input order.
  std::sort(kept.begin(), kept.end());
  Shape shape;
  for (int64_t p : kept) shape.push_back(in[static_cast<size_t>(p)]);
  return TransposeView{shape, renumber(perm, kept)};
}

std::optional<TransposeView> merge_contiguous(const Shape& in, const Perm& perm) {
  const size_t n = in.size();
  if (n < 5 || perm.size() != n || !is_perm(perm)) return std::nullopt;
  // Axis a can join axis a - 1 when it directly follows it in the output.
  std::vector<bool> joins(n, false);
  for (size_t k = 1; k < n; ++k)
    if (perm[k] == perm[k - 1] + 1) joins[static_cast<size_t>(perm[k])] = true;
  // Each axis that does not join opens a group, so this counts the dimensions left after merging
  // the first `end` axes.
  auto independent = [&](size_t end) {
    return static_cast<size_t>(std::count(joins.begin(), joins.begin() + static_cast<std::ptrdiff_t>(end), false));
  };
  const size_t minimum = independent(n);
  if (minimum == n || minimum > 4) return std::nullopt;
  // Keep the trailing axes apart when merging every run would go below four.
  size_t keep = 0;
  if (minimum < 4) {
    // Keeping one more axis apart adds at most one dimension, so the count cannot skip four. {2,
    // 3, 4, 5, 6} with perm {3, 4, 0, 1, 2} has two groups; keeping three axes apart gives {6, 4,
    // 5, 6} and perm {2, 3, 0, 1}.
    keep = 1;
    while (keep < n && independent(n - keep) + keep != 4) ++keep;
    if (keep == n) return std::nullopt;
  }
  const size_t merge = n - keep;
  Shape shape;
  int64_t group = in[0];
  for (size_t a = 1; a < merge; ++a) {
    if (joins[a]) {
      group *= in[a];
    } else {
      shape.push_back(group);
      group = in[a];
    }
  }
  shape.push_back(group);
  shape.insert(shape.end(), in.begin() + static_cast<std::ptrdiff_t>(merge), in.end());
  // A group is represented by its first axis, which also leads the group in the output.
  std::vector<int64_t> kept;
  for (size_t a = 0; a < n; ++a)
    if (!(a < merge && joins[a])) kept.push_back(static_cast<int64_t>(a));
  if (shape.size() != 4) return std::nullopt;
  return TransposeView{shape, renumber(perm, kept)};
}

std::optional<TransposeView> five_to_four(const Shape& in, const Perm& perm) {
  if (in.size() != 5 || perm.size() != 5 || !is_perm(perm)) return std::nullopt;
  Shape shape = in;
  int64_t gone = -1;
  auto unit = std::find(in.begin(), in.end(), 1);
  if (unit != in.end()) {
    gone = unit - in.begin();
    shape.erase(shape.begin() + gone);
  } else {
    // `gone` is the second axis of the pair, hence at least 1. {2, 3, 4, 5, 6} with perm {0, 3, 4,
    // 1, 2} becomes {2, 3, 4, 30} with perm {0, 3, 1, 2}.
    for (size_t k = 1; k < 5 && gone < 0; ++k)
      if (perm[k] == perm[k - 1] + 1) gone = perm[k];
    if (gone < 0) return std::nullopt;
    shape[static_cast<size_t>(gone - 1)] *= in[static_cast<size_t>(gone)];
    shape.erase(shape.begin() + gone);
  }
  Perm p;
  for (int64_t v : perm)
    if (v != gone) p.push_back(v > gone ? v - 1 : v);
  return TransposeView{shape, p};
}

std::optional<MergedRun> run_around(const Shape& refer, int64_t axis) {
  const int64_t rank = static_cast<int64_t>(refer.size());
  if (rank < 5 || axis < 0 || axis >= rank) return std::nullopt;
  const int64_t length = rank - 3;
  std::optional<int64_t> start;
  for (int64_t i = 0; i <= 3; ++i) {
    if (i <= axis && axis < i + length) {
      if (i == axis) {
        start = i;
        break;
      }
      // Kept only if no later run starts at the axis: at rank 5, axis 2 notes 1 and then takes 2,
      // while axis 4 stays with 3.
      if (!start) start = i;
    }
  }
  if (!start) return std::nullopt;
  const size_t s = static_cast<size_t>(*start), e = s + static_cast<size_t>(length);
  Shape shape(refer.begin(), refer.begin() + static_cast<std::ptrdiff_t>(s));
  shape.push_back(prod(refer, s, e));
  shape.insert(shape.end(), refer.begin() + static_cast<std::ptrdiff_t>(e), refer.end());
  return MergedRun{*start, length, shape};
}

}  // namespace vx::dims
