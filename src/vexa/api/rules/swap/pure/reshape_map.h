// Block arithmetic of the Reshape swaps.  A Reshape between two shapes falls
// into independent blocks: runs of consecutive axes on each side with the
// same element count (the host's shape maps give them as pairs of axis
// lists).  An operator crosses the Reshape when what it does along an axis
// stays with an axis that the Reshape carries over unchanged, or when it acts
// on a whole block.  Plain C++; nullopt for what a rule has to refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vx::swap::rsmap {

using Ints = std::vector<int64_t>;
using Blocks = std::vector<std::pair<Ints, Ints>>;  // (one side's axes, the other side's axes)

// The blocks as read from a helper's answer, checked: every axis within its
// side's rank.  nullopt for an entry out of range.
std::optional<Blocks> checked(const Blocks& blocks, size_t first_rank, size_t second_rank);

// The axis of the first side that a block carries over as the single axis
// `axis` of the second side (first pair whose second list is [axis] and whose
// first list has one entry); nullopt when none does.
std::optional<int64_t> carried_axis(const Blocks& blocks, int64_t axis);

// The first axis on the second side of the block whose first side starts
// with `axis` (the outermost axis of its block); nullopt when `axis` heads
// no block or that block is empty on the second side.
std::optional<int64_t> block_head(const Blocks& blocks, int64_t axis);

// Whether an operator may move from a tensor of rank `m_rank` to one of rank
// `i_rank`: a 4-D operator stays 4-D, and one of at most four dimensions
// never moves onto more.
bool rank_allows(size_t i_rank, size_t m_rank);

// Pads of a Pad on the middle shape (rank n = m_rank, [begins, ends]) moved
// onto the outer shape `i_shape`: each padded axis must be carried over
// (blocks: outer axes, middle axes).  The new pads and the middle shape after
// the exchange (i_shape with each padded axis at o_shape's size).
struct Moved {
  Ints values;
  Ints m_shape_new;
};
std::optional<Moved> move_pads(const Ints& pads, const Blocks& blocks, const Ints& i_shape, const Ints& m_shape,
                               const Ints& o_shape);

// The axes of a Slice on the middle shape moved onto the outer shape, each
// carried over on its own (negative axes refuse), with the middle shape after
// the exchange.
std::optional<Moved> move_slice_axes(const Ints& axes, const Blocks& blocks, const Ints& i_shape,
                                     const Ints& o_shape);

}  // namespace vx::swap::rsmap
