// The layout of a Doravel normalization: the Doravel operator normalizes
// along axis 1 of a 4-D tensor, so the normalized axes of any input are
// brought there by a Transpose and a Reshape, undone after it.  Plain C++;
// nullopt for input that has no such layout.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::norm::layout {

using Ints = std::vector<int64_t>;

enum class Kind { single_axis, batch_to_width, batch_kept, whole_tensor };

struct Layout {
  Kind kind;
  Ints tp1;   // Transpose in front: the normalized axes next to each other
  Ints rs1;   // the 4-D shape the Doravel reads
  Ints rs2;   // the input shape after the Transpose alone
  Ints tp2;   // inverse of tp1
  // For each entry of rs1, the positions of the transposed input that it merges
  // (consecutive, in order; empty for an inserted 1).
  std::vector<Ints> groups;
};

// The layout for normalizing a tensor of shape `in` over `axes` (non-negative,
// distinct, each below the rank).  With `dynamic_shapes` the batch is never
// moved to the width.  nullopt for a rank-0 input, a negative size, an axis
// out of range or repeated, axis 0 where the batch must stay in front, axes
// that cover the rank without being a permutation of it, or a size product
// beyond 64 bits.
std::optional<Layout> plan(const Ints& in, const Ints& axes, bool dynamic_shapes);

// Whether the Transpose pair is needed (tp1 is not the identity).
bool needs_transpose(const Layout& l);
// Whether the Reshape pair is needed: forced, or rs1 differs from rs2.
bool needs_reshape(const Layout& l, bool forced);

// A constant that broadcasts against `in` (rank at most `in`'s, each size 1 or
// the data's size), re-laid for the Doravel input: padded with leading 1s to
// the rank, transposed by tp1 and merged group by group as rs1 merges the
// input.  A group where the constant is 1 wherever the data is not gives 1, a
// group where it equals the data gives the product; nullopt when a group mixes
// the two or the constant does not broadcast without enlarging the data.
struct ConstLayout {
  Ints padded;  // the constant's shape with leading 1s
  Ints merged;  // its shape for the Doravel input
};
std::optional<ConstLayout> relayout_const(const Layout& l, const Ints& in, const Ints& c_shape);

}  // namespace vx::norm::layout
