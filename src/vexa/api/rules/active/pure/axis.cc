/*
 * Computes on bare shapes for the softmax rules, checking the axis range before any dimension is
 * read.
 */
#include "axis.h"

#include <numeric>
#include <utility>

namespace vx::active::axis {

std::optional<Ints> channel_perm(const Ints& shape, int64_t axis) {
  const int64_t r = static_cast<int64_t>(shape.size());
  if (r < 2 || axis < 0 || axis >= r) return std::nullopt;
  Ints perm(shape.size());
  std::iota(perm.begin(), perm.end(), int64_t{0});
  std::swap(perm[1], perm[static_cast<size_t>(axis)]);
  // Shape [2, 3, 1, 5] with axis 3 starts as [0, 3, 2, 1]; the leading 2 makes it [2, 3, 0, 1],
  // giving [1, 5, 2, 3].
  if (shape[static_cast<size_t>(perm[0])] > 1) {
    for (int64_t i = 2; i < r; ++i) {
      if (i == axis) continue;
      if (shape[static_cast<size_t>(perm[static_cast<size_t>(i)])] == 1) {
        std::swap(perm[0], perm[static_cast<size_t>(i)]);
        break;
      }
    }
  }
  return perm;
}

bool trailing_ones(const Ints& shape, int64_t axis) {
  const int64_t r = static_cast<int64_t>(shape.size());
  if (axis < 0 || axis >= r) return false;
  for (int64_t i = axis + 1; i < r; ++i)
    if (shape[static_cast<size_t>(i)] != 1) return false;
  return true;
}

}  // namespace vx::active::axis
