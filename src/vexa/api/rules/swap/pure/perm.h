// Permutation arithmetic of the Transpose swaps.  A Transpose moved across an
// operator changes the operator's layout by `op_perm`: dimension k after the
// exchange is dimension op_perm[k] before it, so an axis a of the operator
// becomes the position of a in op_perm.  Plain C++; nullopt for input that a
// rule has to refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::swap::perm {

using Ints = std::vector<int64_t>;

// The operator's layout change for a Transpose `perm` at position `tp_idx` of
// the pair: the inverse of perm when the Transpose comes first (0), perm
// itself when it comes second (1).  nullopt unless perm is a permutation.
std::optional<Ints> op_perm_of(const Ints& perm, int tp_idx);

// The position of `axis` in `perm`; nullopt when perm does not hold it.
std::optional<int64_t> position_of(const Ints& perm, int64_t axis);

// The positions of every axis, in order (nullopt when one is missing).
std::optional<Ints> positions_of(const Ints& perm, const Ints& axes);

// Pads [begin..., end...] of a Pad moved across a Transpose: each half
// reordered by op_perm.  nullopt unless op_perm is a permutation of n and
// pads has 2n entries.
std::optional<Ints> permute_pads(const Ints& pads, const Ints& op_perm);

}  // namespace vx::swap::perm
