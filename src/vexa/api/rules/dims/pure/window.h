// Shape and index arithmetic of the window fusions: where a Transpose regroups
// four window axes, where a run of axes holds a window block, the index order
// of a Gather that swaps the two window layouts, and the positions a Slice
// keeps.  Plain C++; every function answers nullopt (or an empty result) for
// input it cannot handle instead of reading past an end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::dims::window {

using Ints = std::vector<int64_t>;

// The window operator's modes, by their attribute text.
inline constexpr const char* kPartition = "partition";
inline constexpr const char* kReverse = "reverse";
inline constexpr const char* kPartitionNumFirst = "partition_num_first";

struct WindowBlock {
  std::string mode;  // one of the three mode texts
  int64_t pos;       // first axis of the four window axes
};

// The first position i (ascending) whose four perm entries, less i, read
// [0, 2, 1, 3] over sizes AABB ("partition") or ABAB ("reverse"), or
// [1, 3, 0, 2] over sizes AABB ("partition_num_first").  nullopt for a shape of
// four axes or fewer, a perm shorter than the shape, or no such block.
std::optional<WindowBlock> get_window_and_pos(const Ints& shape, const Ints& perm);

// The run of axes of `input` that holds `target`: starting at the first axis
// whose size equals target[0] (and at later ones if the axes run out), the
// axes are multiplied until the product reaches the target's.  Answers
// (start, last axis multiplied) on an exact product and (start, one past the
// last axis multiplied) on an overshoot; nullopt when the target holds more
// elements than the input, does not divide it, any size is not positive, or
// a product passes int64.
std::optional<std::pair<int64_t, int64_t>> find_shape_position(const Ints& input, const Ints& target);

// The indices of a Gather along one spatial axis of n windows of w positions
// that, put in front of the window operator in mode `mode`, make it compute
// the other partition mode.  "partition": entry a*w + r holds r*n + a;
// "partition_num_first": entry r*n + a holds a*w + r.  Empty for another mode,
// a non-positive n or w, or n*w past int64.
Ints window_gather_indices(const std::string& mode, int64_t n, int64_t w);

// The positions 0..dim-1 that the slice (start, end, step) keeps, in order,
// with Python's slicing rules (negative bounds count from the end, bounds are
// clipped, a negative step walks backwards).  nullopt for step 0 or dim < 0.
std::optional<Ints> slice_positions(int64_t dim, int64_t start, int64_t end, int64_t step);

// Row-major numbers, in the grid of extents `dims`, of the sub-grid that keeps
// picks[i] along axis i, listed row-major.  nullopt when the sizes disagree or
// a pick lies outside its axis.
std::optional<Ints> grid_select(const Ints& dims, const std::vector<Ints>& picks);

}  // namespace vx::dims::window
