// Shape, axis and permutation arithmetic of the rank-lowering rules: how an
// operator on five or more dimensions is seen on four.  Plain C++, no Python;
// every function answers std::nullopt where its input does not describe a
// case it takes, and never indexes past an end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "algebra.h"

namespace vx::dims {

// --- dropping a size-1 axis of a five-dimensional operator ----------------

// The size-1 axis that a five-dimensional tensor can lose: 0 when its first
// dimension is 1, else 1 when its second is; nullopt otherwise.
std::optional<int64_t> unit_axis_5d(const Shape& s);

// Axes of the five-dimensional operator renumbered for four dimensions once
// `axis_rm` is gone: a negative axis counts from the back of five, and an
// axis at or behind `axis_rm` moves down by one.
std::vector<int64_t> axes_without(const std::vector<int64_t>& axes, int64_t axis_rm);

// `v` without its entry at `axis_rm` (a shape, scales, sizes); nullopt when
// `v` is too short to have one.
template <class T>
std::optional<std::vector<T>> drop_entry(const std::vector<T>& v, int64_t axis_rm) {
  if (axis_rm < 0 || static_cast<size_t>(axis_rm) >= v.size()) return std::nullopt;
  std::vector<T> out(v);
  out.erase(out.begin() + axis_rm);
  return out;
}

// Begin values of every dimension followed by their end values (pads, roi),
// without the begin and end of `axis_rm`; nullopt when there are fewer than
// `axis_rm` + 1 dimensions.
template <class T>
std::optional<std::vector<T>> drop_pair(const std::vector<T>& v, int64_t axis_rm) {
  const size_t half = v.size() / 2;
  if (axis_rm < 0 || static_cast<size_t>(axis_rm) >= half) return std::nullopt;
  std::vector<T> out(v);
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(half) + axis_rm);
  out.erase(out.begin() + axis_rm);
  return out;
}

// --- an operator along one axis: exSoftmax13, ReduceSum, TopK --------------

struct AxisView {
  Shape shape;   // four dimensions, the same element count
  int64_t axis;  // where the operator's axis lies in `shape`
};

// Size-1 dimensions dropped from the back until four remain (the axis
// dimension always stays), then the dimensions behind the axis and, failing
// that, in front of it merged pairwise from the back.  `axis` is normalised;
// nullopt unless 0 <= axis < rank and rank >= 4.
std::optional<AxisView> view_along_axis(const Shape& in, int64_t axis);

// --- Transpose -------------------------------------------------------------

struct TransposeView {
  Shape in_shape;  // the input as the lowered Transpose reads it
  Perm perm;       // the lowered permutation
};

// Size-1 output dimensions removed from the front while more than four
// remain (the input axes that `perm` sends there).  nullopt when `perm` does
// not map `in` onto `out`, the output has four or fewer dimensions, or none
// is 1.
std::optional<TransposeView> drop_unit_dims(const Shape& in, const Perm& perm, const Shape& out);

// Input axes that stay neighbours in the same order through `perm` merged,
// the leading ones first, until exactly four dimensions remain; nullopt when
// the input has fewer than five dimensions, no axis can merge, or more than
// four dimensions remain after every merge.
std::optional<TransposeView> merge_contiguous(const Shape& in, const Perm& perm);

// A five-dimensional Transpose with one dimension removed: the first size-1
// input axis dropped or, without one, the first pair of input axes that
// stays side by side in the output merged.  nullopt when there is neither.
std::optional<TransposeView> five_to_four(const Shape& in, const Perm& perm);

// --- Split and Concat on a merged run --------------------------------------

struct MergedRun {
  int64_t start;    // first axis of the run: the merged dimension's position
  int64_t length;   // rank - 3 axes
  Shape shape;      // `refer` with the run merged: four dimensions
};

// The run of rank - 3 consecutive axes, starting at 0..3, that holds `axis`:
// the one that starts at `axis` when there is one, else the lowest.  nullopt
// for a rank below 5 or an axis outside 0..rank-1 (a negative axis included).
std::optional<MergedRun> run_around(const Shape& refer, int64_t axis);

}  // namespace vx::dims
