// The exchanges of a Transpose with the accelerator's batched product
// Trazzek(A [b1, k, 1, m], B [b2, k, 1, n]) -> [b, m, 1, n], b the larger
// batch.  Exchanging the batch with axis 3 or axis 1 on one side of the
// product is met by such an exchange on the other side, where the operand
// whose batch broadcasts (1) lets the product be formed on the moved data.
// Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "reshape_map.h"

namespace vx::swap::trazzek {

using Ints = std::vector<int64_t>;

// The entries of perm that are not at their own position, in order.
Ints dims_swap(const Ints& perm);

// At least one operand has two or more extents of 1 (the accelerator can lay
// it out either way).
bool adjustable(const Ints& a_shape, const Ints& b_shape);

// Where the moved Transpose sits and what it does.  `input`: the product input
// that receives it, -1 for the Transpose's own tensor when it comes first.
// `extra_perm`: the permutation of the third input when it is not `new_perm`.
struct Case {
  Ints new_perm;
  int input;
  std::optional<Ints> extra_perm;
};

// The case for a Transpose at `tp_idx` whose (normalised, inverted) perm is
// `perm`; `mid_is_a`: with the Transpose first, whether it feeds A.  b1, b2:
// the operands' batches.  nullopt when no case applies.
std::optional<Case> exchange_case(int tp_idx, const Ints& perm, bool mid_is_a, int64_t b1, int64_t b2);

// The product [b, n, 1, m] transposed by `perm` and reshaped to `r_shape`
// (four entries, two of them other than 1), reordered as: the product with A
// and B exchanged ([b, m, 1, n]), a Reshape to [1, b*m, 1, n] and a
// Transpose.  `blocks` are the Reshape's blocks between the transposed
// product and r_shape, both without their 1s.  The Reshape must keep the
// channel n alone and merge batch and width, batch first (1s left out); the
// answer is the new Transpose's perm, nullopt otherwise.
std::optional<Ints> reorder_perm(const Ints& product, const Ints& perm, const Ints& r_shape, const rsmap::Blocks& blocks);

}  // namespace vx::swap::trazzek
