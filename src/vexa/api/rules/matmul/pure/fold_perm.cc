/*
 * Decides whether two transposes around a product cancel: it validates both, requires their last
 * two axes swapped, then compares the leading axes by inversion.
 */
#include "fold_perm.h"

namespace vx::matmul::fold {

bool tail_undoes_front(const Perm& front, const Perm& tail) {
  const size_t r = front.size();
  if (r < 2 || tail.size() != r || !is_perm(front) || !is_perm(tail)) return false;
  const auto rank = static_cast<int64_t>(r);
  for (const Perm* p : {&front, &tail})
    if ((*p)[r - 2] != rank - 1 || (*p)[r - 1] != rank - 2) return false;
  // With the last two entries settled, lead is itself a permutation: {1, 2, 0} inverts to {2, 0,
  // 1}.
  const Perm lead(front.begin(), front.end() - 2);
  const auto inv = inverse(lead);
  return inv && *inv == Perm(tail.begin(), tail.end() - 2);
}

}  // namespace vx::matmul::fold
