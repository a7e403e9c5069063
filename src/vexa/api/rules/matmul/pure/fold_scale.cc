/*
 * Compares shapes to tell whether a scale or factor can be absorbed by an operand of the batched
 * product. Values of lower rank are padded to four entries first, while operands must already have
 * four, so whole layouts can be compared.
 */
#include "fold_scale.h"

namespace vx::matmul::fold {

std::optional<Shape> four(const Shape& s) {
  if (s.size() > 4) return std::nullopt;
  return pad_left(s, 4);
}

bool can_mul_mm_const(const Shape& shape, const Shape& operand, int idx) {
  const auto s = four(shape);
  if (!s || operand.size() != 4) return false;
  const int64_t b = operand[0], last = operand[3];
  if (*s == Shape{b, 1, 1, 1}) return true;
  // For operand [2, 16, 1, 8], index 0 takes [2, 8, 1, 1] and index 1 takes [2, 1, 1, 8]; a batch
  // of 1 is refused here.
  if (idx == 0) return *s == Shape{b, last, 1, 1};
  if (idx == 1) return *s == Shape{b, 1, 1, last};
  return false;
}

Perm mul_const_perm(int idx) { return idx == 0 ? Perm{0, 2, 3, 1} : Perm{0, 1, 2, 3}; }

std::optional<Shape> factor_form(const Shape& factor) {
  auto s = four(factor);
  if (!s || (*s)[2] != 1) return std::nullopt;
  return s;
}

bool c_folds_into(const Shape& c, const Shape& operand, int w) {
  if (c.size() != 4 || operand.size() != 4) return false;
  // the value as it meets the operand: [cb, 1, 1, cm] for A, [cb, 1, 1, cn] for B
  Shape laid;
  if (w == 0) {
    if (c[2] != 1 || c[3] != 1) return false;
    laid = {c[0], 1, 1, c[1]};
  } else if (w == 1) {
    if (c[1] != 1 || c[2] != 1) return false;
    laid = c;
  } else {
    return false;
  }
  if (operand[0] < laid[0] || operand[3] < laid[3]) return false;
  // Broadcasting may stretch either side, so the result must equal the operand itself.
  return broadcast(operand, laid) == operand;
}

}  // namespace vx::matmul::fold
