// Shape and permutation arithmetic of the MatMul lowering: how a MatMul of
// any ranks is laid out as the batched matrix product
//   first operand [batch, k, 1, m] . second operand [batch, k, 1, n] = [batch, m, 1, n].
// Plain C++, no Python; every function answers std::nullopt where its input
// does not describe a case it takes, and never indexes past an end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "algebra.h"

namespace vx::matmul {

// Whether the batch dimensions (all but the last two, aligned from the right)
// broadcast from both sides: they differ, and neither is all 1s.
bool batches_broadcast_both_ways(const Shape& a, const Shape& b);

// The Einsum equation of a MatMul of operands of ranks ra and rb ("abxy,byz->abxz"):
// batch letters from "a", then x (rows), y (contracted), z (columns).  nullopt
// beyond 23 dimensions or for a rank of 0.
std::optional<std::string> matmul_einsum_equation(size_t ra, size_t rb);

struct ProductPlan {
  Perm a_perm;               // Transpose of A before its Reshape; empty for a one-dimensional A
  Shape a_target;            // [batch, k, 1, m]
  Shape b_target;            // [batch, k, 1, n]
  bool rearranged = false;   // A's one leading dimension other than 1 joins m, batch 1
  bool row_vector = false;   // A is a row vector: the operands are exchanged
};

// The layout of a MatMul of A (shape a) by B (shape b), shapes known and
// non-empty; nullopt for a negative size or a product past int64.  Batches
// that broadcast both ways are the caller's to refuse first.
//
// A is transposed so that k comes before m (the last two axes exchanged).  A
// "rearranged" A, used with a two-dimensional B when A has three or more
// dimensions of which exactly two differ from 1, its second dimension is 1
// and its last is one of the two (k): its other dimension joins m, so
// [8, 1, 1, 16] is read as [1, 16, 1, 8].  The operands are exchanged for a
// row vector A (second-to-last dimension 1) when B is not one-dimensional and
// its last dimension is not 1, under static shapes only.
std::optional<ProductPlan> plan_product(const Shape& a, const Shape& b, bool dynamic_shapes);

}  // namespace vx::matmul
