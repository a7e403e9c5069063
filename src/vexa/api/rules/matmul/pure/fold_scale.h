// Shape tests of the scale and bias folds into the batched matrix product
//   A [b, k, 1, m] . B [b, k, 1, n] = P [b, m, 1, n], then P + C or P * C.
// A value laid out like P that varies along m belongs to A's last axis, one
// that varies along n to B's.  Shapes of fewer than four entries are taken as
// they broadcast against P: filled up with leading 1s.  Plain C++.
#pragma once

#include <optional>

#include "algebra.h"

namespace vx::matmul::fold {

// The shape filled up with leading 1s to four entries; nullopt for more.
std::optional<Shape> four(const Shape& s);

// Whether a value of `shape` (laid out like P) can be multiplied into the
// constant operand at `idx` (0: A [b, k, 1, m], 1: B [b, k, 1, n]) of shape
// `operand`: one value per batch, or one per batch and per m (A) or n (B).
bool can_mul_mm_const(const Shape& shape, const Shape& operand, int idx);

// The permutation that brings such a value (filled up to four entries) into
// the operand's layout: [b, m, 1, 1] to [b, 1, 1, m] for A, none for B.
Perm mul_const_perm(int idx);

// The four-dimensional form of a factor in front of the product (the Mul
// feeding A or B), for the fold into the other operand or into C; nullopt
// when it cannot take part: more than four dimensions, or an extent above 1
// on axis 2 (it would widen the operand beyond the product's layout).
std::optional<Shape> factor_form(const Shape& factor);

// Whether a multiplying C of shape `c` folds into the constant operand at
// `w` of shape `operand` (both four entries): C varies only along m (A) or
// only along n (B), and broadcasts into the operand without widening it.
bool c_folds_into(const Shape& c, const Shape& operand, int w);

}  // namespace vx::matmul::fold
