#include "trazzek.h"

#include <algorithm>

namespace vx::swap::trazzek {

Ints dims_swap(const Ints& perm) {
  Ints out;
  for (size_t i = 0; i < perm.size(); ++i)
    if (perm[i] != static_cast<int64_t>(i)) out.push_back(perm[i]);
  return out;
}

bool adjustable(const Ints& a_shape, const Ints& b_shape) {
  const auto ones = [](const Ints& s) { return std::count(s.begin(), s.end(), int64_t{1}); };
  return ones(a_shape) >= 2 || ones(b_shape) >= 2;
}

std::optional<Case> exchange_case(int tp_idx, const Ints& perm, bool mid_is_a, int64_t b1, int64_t b2) {
  const Ints swap_batch_w = {3, 1, 2, 0}, swap_batch_c = {1, 0, 2, 3};
  const Ints ds = dims_swap(perm);
  if (ds.size() != 2) return std::nullopt;
  const bool w = ds == Ints{3, 0}, c = ds == Ints{1, 0};
  const bool both_one = std::max(b1, b2) == 1;
  const bool a_batch_moves = b1 > b2 || both_one;  // B's batch broadcasts
  const bool b_batch_moves = b1 < b2 || both_one;  // A's batch broadcasts
  if (tp_idx == 0 && w && mid_is_a && a_batch_moves) return Case{swap_batch_c, -1, std::nullopt};
  if (tp_idx == 0 && w && !mid_is_a && b_batch_moves) return Case{swap_batch_w, -1, std::nullopt};
  if (tp_idx == 1 && c && a_batch_moves) return Case{swap_batch_w, 0, swap_batch_c};
  if (tp_idx == 1 && w && b_batch_moves) return Case{swap_batch_w, 1, std::nullopt};
  return std::nullopt;
}

}  // namespace vx::swap::trazzek
