// Permutation tests of the Transpose folds into matrix products.  Plain C++.
#pragma once

#include "algebra.h"

namespace vx::matmul::fold {

// Whether Transpose(tail) behind MatMul(Transpose(front)(x), y) can go in
// favour of exchanged operands: both perms are permutations of one rank of
// at least 2 that swap the last two axes, and the tail's other axes undo the
// front's (the tail's leading part is the inverse of the front's).
bool tail_undoes_front(const Perm& front, const Perm& tail);

}  // namespace vx::matmul::fold
