// Block arithmetic of the Transpose-Reshape exchanges.  A Transpose next to
// a Reshape trades places with it when the Transpose only reorders whole
// independent blocks of the Reshape and each block's axes stay together and
// in order.  Axes of extent 1 take no part in the matching.  Plain C++;
// nullopt for what the rules refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "reshape_map.h"

namespace vx::swap::exchange {

using Ints = std::vector<int64_t>;
using rsmap::Blocks;

// The other side of the exchange: the new Reshape's target (Transpose then
// Reshape) or the new Transpose's output (Reshape then Transpose), and the
// new Transpose's perm.
struct Exchanged {
  Ints shape;
  Ints perm;
};

// Transpose(perm) of a tensor of shape `mid_shape`'s source, then a Reshape
// from `mid_shape` to `out_shape`, seen without extents of 1.
struct TpRsView {
  Ints mid_non_1;  // the entries of mid_shape other than 1
  Ints reindex;    // perm on those axes, renumbered 0..n-1 by rank
  Ints out_non_1;  // the entries of out_shape other than 1
};
std::optional<TpRsView> tp_rs_view(const Ints& mid_shape, const Ints& perm, const Ints& out_shape);

// Reshape(new shape) then Transpose(new perm) for the view, given the blocks
// of mid_non_1 -> out_non_1.  Each block's source axes must come from
// adjacent input axes in ascending order; the 1s of out_shape are put back.
// nullopt unless the result is a Transpose of the new shape to out_shape.
std::optional<Exchanged> tp_rs_exchange(const TpRsView& view, const Blocks& blocks, const Ints& out_shape);

// A Reshape to `mid_shape`, then Transpose(perm), seen without extents of 1.
struct RsTpView {
  Ints mid_non_1;
  Ints continues;  // the perm's entries on non-1 axes, renumbered 0..n-1 by rank
};
std::optional<RsTpView> rs_tp_view(const Ints& mid_shape, const Ints& perm);

// Transpose(new perm) of the Reshape's input, then a Reshape to out_shape,
// given the blocks of in_shape -> mid_non_1: the Transpose's output order must
// take each block whole and in order.  A leading axis of extent 1 that the
// output does not begin with is moved to the front.  nullopt unless the new
// perm lists every axis of in_shape once.
std::optional<Exchanged> rs_tp_exchange(const RsTpView& view, const Blocks& blocks, const Ints& in_shape,
                                        const Ints& out_shape);

}  // namespace vx::swap::exchange
