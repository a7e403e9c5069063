/*
 * Follows axes, pads and slices across a Reshape by means of its blocks, each pairing axes of the
 * first shape with axes of the second. The two move functions rely on carried_axis, so an axis
 * that is split or merged cannot be moved.
 */
#include "reshape_map.h"

namespace vx::swap::rsmap {

std::optional<Blocks> checked(const Blocks& blocks, size_t first_rank, size_t second_rank) {
  const auto within = [](const Ints& axes, size_t rank) {
    for (int64_t a : axes)
      if (a < 0 || static_cast<size_t>(a) >= rank) return false;
    return true;
  };
  // Only the range is tested, not that every axis appears or appears once.
  for (const auto& [a, b] : blocks)
    if (!within(a, first_rank) || !within(b, second_rank)) return std::nullopt;
  return blocks;
}

std::optional<int64_t> carried_axis(const Blocks& blocks, int64_t axis) {
  for (const auto& [first, second] : blocks)
    if (second.size() == 1 && second[0] == axis && first.size() == 1) return first[0];
  return std::nullopt;
}

// Looks from the first shape to the second, the opposite way to carried_axis, and accepts blocks
// of several axes as long as axis leads its block.
std::optional<int64_t> block_head(const Blocks& blocks, int64_t axis) {
  for (const auto& [first, second] : blocks)
    if (!first.empty() && first[0] == axis) {
      if (second.empty()) return std::nullopt;
      return second[0];
    }
  return std::nullopt;
}

// An m_rank of 4 needs an i_rank of 4, and an i_rank above 4 needs an m_rank above 4: 4 with 3
// passes, 5 with 3 does not.
bool rank_allows(size_t i_rank, size_t m_rank) {
  if (i_rank > 4 && m_rank <= 4) return false;
  if (i_rank != 4 && m_rank == 4) return false;
  return true;
}

std::optional<Moved> move_pads(const Ints& pads, const Blocks& blocks, const Ints& i_shape, const Ints& m_shape,
                               const Ints& o_shape) {
  const size_t n = m_shape.size(), n_new = i_shape.size();
  if (pads.size() != 2 * n || o_shape.size() != n) return std::nullopt;
  for (int64_t p : pads)
    if (p < 0) return std::nullopt;
  Ints begins(n_new, 0), ends(n_new, 0);
  Moved out{{}, i_shape};
  for (size_t k = 0; k < n; ++k) {
    // Unpadded axes are skipped first, so they may belong to merged blocks. With i_shape {2, 12,
    // 5}, m_shape {2, 3, 4, 5} and one pad on each side of axis 3, values become {0, 0, 1, 0, 0,
    // 1} and the shape {2, 12, 7}.
    if (pads[k] == 0 && pads[n + k] == 0) continue;
    const auto to = carried_axis(blocks, static_cast<int64_t>(k));
    if (!to || static_cast<size_t>(*to) >= n_new) return std::nullopt;
    const auto t = static_cast<size_t>(*to);
    begins[t] = pads[k];
    ends[t] = pads[n + k];
    out.m_shape_new[t] = o_shape[k];
  }
  out.values = begins;
  out.values.insert(out.values.end(), ends.begin(), ends.end());
  return out;
}

std::optional<Moved> move_slice_axes(const Ints& axes, const Blocks& blocks, const Ints& i_shape,
                                     const Ints& o_shape) {
  Moved out{{}, i_shape};
  for (int64_t a : axes) {
    if (a < 0 || static_cast<size_t>(a) >= o_shape.size()) return std::nullopt;
    const auto to = carried_axis(blocks, a);
    if (!to || static_cast<size_t>(*to) >= i_shape.size()) return std::nullopt;
    // Pushed in the order of axes, so lists parallel to axes still line up.
    out.values.push_back(*to);
    out.m_shape_new[static_cast<size_t>(*to)] = o_shape[static_cast<size_t>(a)];
  }
  return out;
}

}  // namespace vx::swap::rsmap
