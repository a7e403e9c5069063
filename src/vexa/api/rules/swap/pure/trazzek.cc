/*
 * Decides by shapes and permutations alone how a Transpose can cross the batched product.
 * exchange_case reduces the perm with dims_swap to a swap of two axes and picks the replacement
 * from the batches. reorder_perm handles a product that is transposed and then reshaped, tracing
 * each Reshape block back to the product's own axes.
 */
#include "trazzek.h"

#include <algorithm>

#include "algebra.h"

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
  // A swap of two axes leaves exactly two entries: [3, 1, 2, 0] gives {3, 0}, while a cycle of
  // three axes gives three and is refused.
  if (ds.size() != 2) return std::nullopt;
  const bool w = ds == Ints{3, 0}, c = ds == Ints{1, 0};
  // Equal batches above 1 set neither flag below, so no case applies to them.
  const bool both_one = std::max(b1, b2) == 1;
  const bool a_batch_moves = b1 > b2 || both_one;  // B's batch broadcasts
  const bool b_batch_moves = b1 < b2 || both_one;  // A's batch broadcasts
  if (tp_idx == 0 && w && mid_is_a && a_batch_moves) return Case{swap_batch_c, -1, std::nullopt};
  if (tp_idx == 0 && w && !mid_is_a && b_batch_moves) return Case{swap_batch_w, -1, std::nullopt};
  if (tp_idx == 1 && c && a_batch_moves) return Case{swap_batch_w, 0, swap_batch_c};
  if (tp_idx == 1 && w && b_batch_moves) return Case{swap_batch_w, 1, std::nullopt};
  return std::nullopt;
}

std::optional<Ints> reorder_perm(const Ints& product, const Ints& perm, const Ints& r_shape,
                                 const rsmap::Blocks& blocks) {
  if (product.size() != 4 || r_shape.size() != 4 || product[2] != 1 || product[1] == 1) return std::nullopt;
  const auto t = apply_perm(product, perm);
  if (!t) return std::nullopt;
  Ints t_axes, r_axes;  // positions of the entries other than 1
  for (size_t k = 0; k < 4; ++k) {
    if ((*t)[k] != 1) t_axes.push_back(static_cast<int64_t>(k));
    if (r_shape[k] != 1) r_axes.push_back(static_cast<int64_t>(k));
  }
  if (r_axes.size() != 2 || blocks.size() != 2 || !rsmap::checked(blocks, t_axes.size(), r_axes.size()))
    return std::nullopt;
  Ints batch_width;
  for (int64_t a : {int64_t{0}, int64_t{3}})
    if (product[static_cast<size_t>(a)] != 1) batch_width.push_back(a);
  Ints out(4, -1);
  bool channel = false, merged = false;
  for (const auto& [src, dst] : blocks) {
    if (dst.size() != 1) return std::nullopt;
    Ints axes;  // the product axes the block holds, in order
    // Two lookups: block position to transposed axis, then through `perm` to the product axis.
    for (int64_t s : src) axes.push_back(perm[static_cast<size_t>(t_axes[static_cast<size_t>(s)])]);
    const auto at = static_cast<size_t>(r_axes[static_cast<size_t>(dst[0])]);
    if (axes == Ints{1}) {
      out[at] = 3;
      channel = true;
    } else if (axes == batch_width) {
      out[at] = 1;
      merged = true;
    } else {
      return std::nullopt;
    }
  }
  if (!channel || !merged) return std::nullopt;
  // The two unfilled places take axes 0 and 2, the 1s of [1, b*m, 1, n]. Product [2, 5, 1, 3] with
  // perm [0, 3, 1, 2] and r_shape [1, 6, 5, 1] gives [0, 1, 3, 2].
  int64_t one = 0;
  for (int64_t& p : out)
    if (p < 0) {
      p = one;
      one += 2;
    }
  return out;
}

}  // namespace vx::swap::trazzek
