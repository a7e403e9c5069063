// The per-operator sub-rules of the Transpose framework.  Each decides
// whether a Transpose may cross the operator and, where an attribute or a
// constant names dimensions, re-expresses it in the new layout.
//
// `op` is the framework's copy of the matched operator (its tensor names still
// those of the matched node); `op_perm` is a valid permutation that carries
// the operator's layout before the exchange to its layout after it (dimension
// k after is dimension op_perm[k] before).  A sub-rule that answers false has
// changed nothing; one that answers true has made its edits on `op` and, for
// constants, through the graph.  `reader` is the matched node that `op`
// replaces (or `op` itself): a constant something else reads is rewritten
// under a fresh name.
#pragma once

#include "bridge.h"

namespace vx::swap {

bool swap_transpose_softmax(const Ir& ir, const Node& op, const Perm& op_perm);
bool swap_transpose_gather(const Ir& ir, const Node& op, const Perm& op_perm, const Shape& m_shape,
                           const Shape& o_shape);
bool swap_transpose_pad(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm);
bool swap_transpose_bn(const Ir& ir, const Node& op, const Perm& op_perm);
bool swap_transpose_conv(const Ir& ir, const Node& op, const Perm& op_perm);
// `tp_idx`: position in the pair of the node that crosses `op` (a Transpose,
// or the Expand of the Expand-Cast exchange).
bool swap_transpose_cast(const Ir& ir, const Node& op, int64_t tp_idx);
bool swap_transpose_exdataconvert(const Ir& ir, const Node& op, int64_t tp_idx);

bool swap_transpose_slice(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm);
bool swap_transpose_reduce(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm);
bool swap_transpose_expand(const Ir& ir, const Node& op, const Perm& op_perm);
bool swap_transpose_elemwise(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm);
// `op_inp_idx`: the position of the one input that is not a constant.
bool swap_transpose_concat(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm, int64_t op_inp_idx);
bool swap_transpose_doravel(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm);

// Trazzek: `tp` is the copy of the Transpose that moves, `tp_idx` its place
// in the pair, `op_perm` as above and `mid` the tensor between the two.  On
// acceptance the moved Transpose's perm, which the sub-rule has set on `tp`;
// nullopt refuses.
std::optional<Perm> swap_transpose_trazzek(const Ir& ir, const Node& op, const Node& reader, const Node& tp,
                                           int64_t tp_idx, const Perm& op_perm, const std::string& mid);

}  // namespace vx::swap
