/*
 * Plans how a channel permutation moves from a Transpose into the weight before it. The planner
 * validates its input, finds the Reshape block that splits the channel, and reads the Transpose's
 * order of that block's axes. From this order it derives the permutation for the weight and the
 * Reshape and Transpose that remain. Small helpers filter axis lists, and they rely on the planner
 * having checked ranges first.
 */
#include "inner_perm.h"

#include <algorithm>

namespace vx::matmul {

namespace {

bool in_range(const std::vector<int64_t>& axes, size_t rank) {
  return std::all_of(axes.begin(), axes.end(), [&](int64_t a) { return a >= 0 && static_cast<size_t>(a) < rank; });
}

bool consecutive(const std::vector<int64_t>& axes) {
  for (size_t i = 1; i < axes.size(); ++i)
    if (axes[i] != axes[i - 1] + 1) return false;
  return !axes.empty();
}

// Indexes shape without a check, so the axes must have passed in_range with the rank of this same
// shape.
std::vector<int64_t> larger_than_one(const std::vector<int64_t>& axes, const Shape& shape) {
  std::vector<int64_t> out;
  for (int64_t a : axes)
    if (shape[static_cast<size_t>(a)] != 1) out.push_back(a);
  return out;
}

bool contains(const std::vector<int64_t>& v, int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The entries of `perm` that are in `axes`, in the order of `perm`.
std::vector<int64_t> in_perm_order(const Perm& perm, const std::vector<int64_t>& axes) {
  std::vector<int64_t> out;
  for (int64_t p : perm)
    if (contains(axes, p)) out.push_back(p);
  return out;
}

}  // namespace

std::optional<InnerPermPlan> plan_inner_perm(const Shape& in_shape, const Shape& out_shape, const Perm& perm,
                                             int64_t axis, const ReshapeBlocks& blocks) {
  if (!is_static(in_shape) || !is_static(out_shape)) return std::nullopt;
  // The negative test comes first because the cast would turn a negative axis into a huge index.
  if (axis < 0 || static_cast<size_t>(axis) >= in_shape.size() || in_shape[static_cast<size_t>(axis)] == 1)
    return std::nullopt;
  if (perm.size() != out_shape.size() || !is_perm(perm)) return std::nullopt;

  // The channel's block.
  const std::vector<int64_t>* out_axes = nullptr;
  std::vector<int64_t> out_axes_non_s1;
  for (const auto& [in_axes, outs] : blocks) {
    // Must precede larger_than_one, which indexes the shapes. Blocks after the chosen one are not
    // looked at, since the loop breaks there.
    if (!in_range(in_axes, in_shape.size()) || !in_range(outs, out_shape.size())) return std::nullopt;
    const std::vector<int64_t> in_non_s1 = larger_than_one(in_axes, in_shape);
    std::vector<int64_t> out_non_s1 = larger_than_one(outs, out_shape);
    if (in_non_s1 == std::vector<int64_t>{axis} && out_non_s1.size() > 1) {
      // the block must be one: the same elements before it and within it
      if (!consecutive(in_axes) || !consecutive(outs)) return std::nullopt;
      const auto i0 = static_cast<size_t>(in_axes.front()), i1 = static_cast<size_t>(in_axes.back()) + 1;
      const auto o0 = static_cast<size_t>(outs.front()), o1 = static_cast<size_t>(outs.back()) + 1;
      auto before_in = checked_prod(in_shape, 0, i0), before_out = checked_prod(out_shape, 0, o0);
      auto within_in = checked_prod(in_shape, i0, i1), within_out = checked_prod(out_shape, o0, o1);
      if (!before_in || !before_out || !within_in || !within_out || *before_in != *before_out ||
          *within_in != *within_out)
        return std::nullopt;
      // Points into the caller's blocks, not into a copy, so it stays valid after the loop.
      out_axes = &outs;
      out_axes_non_s1 = std::move(out_non_s1);
      break;
    }
  }
  if (!out_axes) return std::nullopt;

  const std::vector<int64_t> axes_perm = in_perm_order(perm, *out_axes);
  const std::vector<int64_t> axes_non_s1_perm = in_perm_order(perm, out_axes_non_s1);
  // Judged on parts larger than 1: a Transpose that moves just extents of 1 within the block
  // leaves nothing to fold.
  if (std::is_sorted(axes_non_s1_perm.begin(), axes_non_s1_perm.end())) return std::nullopt;  // nothing reordered

  InnerPermPlan plan;
  for (int64_t a : out_axes_non_s1) plan.inner_shape.push_back(out_shape[static_cast<size_t>(a)]);
  std::vector<int64_t> sorted_non_s1 = axes_non_s1_perm;
  std::sort(sorted_non_s1.begin(), sorted_non_s1.end());
  // Renumbers axes by rank among the parts. Splitting 24 into [2, 3, 4] on axes 1 to 3 with perm
  // {0, 3, 1, 2, 4} gives the order 3, 1, 2 and so inner_perm {2, 0, 1}.
  for (int64_t a : axes_non_s1_perm)
    plan.inner_perm.push_back(std::lower_bound(sorted_non_s1.begin(), sorted_non_s1.end(), a) - sorted_non_s1.begin());

  // The block's axes take, in ascending order, the extents in the order the
  // Transpose emits them; the Transpose then keeps the block's axes in order
  // at the positions where it put them.
  plan.new_shape = out_shape;
  std::vector<int64_t> sorted_perm = axes_perm;
  std::sort(sorted_perm.begin(), sorted_perm.end());
  // In that example [1, 2, 3, 4, 10] becomes [1, 4, 2, 3, 10]. It reads from out_shape, not
  // new_shape, so earlier writes cannot disturb later reads.
  for (size_t k = 0; k < axes_perm.size(); ++k)
    plan.new_shape[static_cast<size_t>(sorted_perm[k])] = out_shape[static_cast<size_t>(axes_perm[k])];
  plan.new_perm = perm;
  // Entries outside the block stay as they are. In the example 3, 1, 2 become 1, 2, 3, which
  // leaves the identity.
  for (int64_t& p : plan.new_perm) {
    auto at = std::find(axes_perm.begin(), axes_perm.end(), p);
    if (at != axes_perm.end()) p = sorted_perm[static_cast<size_t>(at - axes_perm.begin())];
  }
  return plan;
}

}  // namespace vx::matmul
