// Shape and permutation algebra on plain integer vectors.
//
// Everything here is pure C++ with no Python in sight, so it is unit tested on
// its own.  Functions that can meet bad input (a permutation that is not one,
// an axis out of range) answer std::nullopt instead of indexing past an end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vx {

using Shape = std::vector<int64_t>;
using Perm = std::vector<int64_t>;

// True when p holds every value 0..n-1 exactly once.
bool is_perm(const Perm& p);
bool is_identity(const Perm& p);

// q with q[p[i]] = i.  Requires is_perm(p).
std::optional<Perm> inverse(const Perm& p);

// The permutation of Transpose(first) followed by Transpose(second):
// out[i] = first[second[i]].  nullopt when the two are not permutations of one rank.
std::optional<Perm> compose(const Perm& first, const Perm& second);

// out[i] = v[p[i]]: what Transpose(perm=p) does to a shape.
template <class T>
std::optional<std::vector<T>> apply_perm(const std::vector<T>& v, const Perm& p) {
  if (p.size() != v.size() || !is_perm(p)) return std::nullopt;
  std::vector<T> out(v.size());
  for (size_t i = 0; i < p.size(); ++i) out[i] = v[static_cast<size_t>(p[i])];
  return out;
}

// The entries [begin, end) of a vector or string, both ends clamped to its size
// (empty when end <= begin).
template <class C>
C sub_range(const C& v, size_t begin, size_t end) {
  begin = begin < v.size() ? begin : v.size();
  end = end < begin ? begin : (end < v.size() ? end : v.size());
  return C(v.begin() + static_cast<std::ptrdiff_t>(begin), v.begin() + static_cast<std::ptrdiff_t>(end));
}

// axis normalised into [0, rank); nullopt unless -rank <= axis < rank.
std::optional<int64_t> norm_axis(int64_t axis, int64_t rank);
// every axis normalised; nullopt if any is out of range or (unique) repeats.
std::optional<std::vector<int64_t>> norm_axes(const std::vector<int64_t>& axes, int64_t rank,
                                              bool unique = true);

// Product of dims[begin, end); 1 for an empty range.  Clamped to the vector.
// A product beyond the 64-bit range saturates at INT64_MAX (or INT64_MIN)
// instead of wrapping; checked_prod answers nullopt for it.
int64_t prod(const Shape& dims, size_t begin = 0, size_t end = SIZE_MAX);
std::optional<int64_t> checked_prod(const Shape& dims, size_t begin = 0, size_t end = SIZE_MAX);
// All dims known and >= 0.
bool is_static(const Shape& dims);

// Numpy broadcasting of two shapes; nullopt when they do not broadcast.
std::optional<Shape> broadcast(const Shape& a, const Shape& b);
// a left-padded with 1s to `rank` (a itself when already that long).
Shape pad_left(const Shape& a, size_t rank);

// Remove the listed (normalised, distinct) axes / insert size-1 axes at the listed
// output positions, as Squeeze and Unsqueeze do.
std::optional<Shape> squeeze_axes(const Shape& s, const std::vector<int64_t>& axes);
std::optional<Shape> unsqueeze_axes(const Shape& s, const std::vector<int64_t>& axes);

// The shape a Reshape target (with 0 = copy and one -1 = infer) gives for input `in`;
// nullopt when it does not fit.  allowzero follows the ONNX attribute.
std::optional<Shape> reshape_target(const Shape& in, const Shape& target, bool allowzero = false);

}  // namespace vx
