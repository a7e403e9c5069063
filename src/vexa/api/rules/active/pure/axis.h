// Axis arithmetic of the activation rules: the permutation that brings a
// softmax axis to the channel position, and the block sizes a softmax over
// an axis spans.  Plain C++; functions answer nullopt for input they cannot
// handle instead of reading past an end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::active::axis {

using Ints = std::vector<int64_t>;

// The permutation of a Transpose that moves `axis` of a tensor of `shape` to
// position 1: positions 1 and `axis` are exchanged; then, when the dimension
// that would lead is larger than 1, the first later position (from 2 on, the
// axis position left out) holding a dimension of size 1 is exchanged with
// position 0, so that a size-1 dimension leads.  nullopt for a rank below 2
// or an axis outside [0, rank).
std::optional<Ints> channel_perm(const Ints& shape, int64_t axis);

// Whether every dimension after `axis` is 1 (then a softmax over the block
// from the axis to the end is one over the axis alone).  False for an axis
// outside [0, rank).
bool trailing_ones(const Ints& shape, int64_t axis);

}  // namespace vx::active::axis
