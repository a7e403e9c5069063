// Index arithmetic of the ScatterND rule.  Plain C++, no Python.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "algebra.h"

namespace vx::other {

// A ScatterND of data `data` by indices of shape `indices` (values row-major
// in `values`) with updates `updates`, read as whole slices written along
// one axis a: the map from a data position along a to the update slice
// written there (a later slice wins), or nullopt unless
// - data and updates have one rank and differ at exactly one axis a,
// - the indices are [d0, ..., d(q-2), q-1] with a < q - 1 and d the leading
//   sizes of the updates, none of them 0, and
// - every index tuple at position (i0, ..., i(q-2)) holds i_j for j != a and,
//   for all tuples of one i_a, one coordinate along a inside the data
//   (a negative one counts from the end).
struct SliceScatter {
  int64_t axis;
  std::map<int64_t, int64_t> slice_at;  // data position -> update slice
};
std::optional<SliceScatter> slice_scatter(const Shape& data, const Shape& indices, const std::vector<int64_t>& values,
                                          const Shape& updates);

}  // namespace vx::other
