// Shape and permutation arithmetic of folding a channel permutation into a
// weight: a node whose output channel axis a Reshape splits into parts that a
// Transpose then reorders.  Once the weight's output channels are reordered,
// the Reshape splits the channel straight into the Transpose's order of the
// parts, and what is left of the Transpose no longer reorders them.
// Plain C++, no Python; nullopt wherever the input is no case the fold takes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "algebra.h"

namespace vx::matmul {

// Independent blocks of a Reshape: (input axes, output axes) pairs.
using ReshapeBlocks = std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>>;

struct InnerPermPlan {
  Shape inner_shape;  // the parts of the channel larger than 1, in the Reshape's order
  Perm inner_perm;    // the Transpose's order of those parts, numbered from 0
  Shape new_shape;    // the Reshape target that splits the reordered channel
  Perm new_perm;      // the Transpose left after the fold (the identity: none)
};

// The fold of Transpose(`perm`) after Reshape(`in_shape` -> `out_shape`), the
// channel being `axis` of `in_shape`.  `blocks` are the Reshape's independent
// blocks; the first whose input side holds no axis larger than 1 but the
// channel, and whose output side splits it into two or more parts larger than
// 1, is the channel's.  nullopt when shapes are not static, the channel is 1,
// `perm` is no permutation of the output's axes, a block is not two runs of
// consecutive axes of equal element count at the same offset, no block
// qualifies, or the Transpose keeps the order of the channel's parts.
std::optional<InnerPermPlan> plan_inner_perm(const Shape& in_shape, const Shape& out_shape, const Perm& perm,
                                             int64_t axis, const ReshapeBlocks& blocks);

}  // namespace vx::matmul
