// Channel and layout arithmetic of the alignment and layout rules: aligned
// channel counts and where a channel lands once earlier pieces are widened,
// the Transpose and Reshape adjustments that move a size-1 channel away, and
// pads reordered from NHWC to NCHW.  Plain C++; nullopt for input the rules
// would have to refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::dims::layout {

using Ints = std::vector<int64_t>;

// The smallest multiple of `align` (> 0) that is not below c (>= 0).
int64_t align_up(int64_t c, int64_t align);

// Index, in the widened layout, of channel i of the packed layout whose pieces
// hold counts[j] channels each and aligned[j] once widened: i plus the padding
// of every piece that lies wholly before the channel.
int64_t widened_index(int64_t i, const Ints& counts, const Ints& aligned);

// A Transpose whose 4-D output `rs_in` = [N, 1, H, W] has a size-1 channel:
// the perm with entry 1 exchanged so that a size-1 axis leaves the channel,
// and the output shape it then gives.  nullopt unless rs_in has four entries,
// a channel of 1 and some entry other than 1, and perm has four entries.
struct TpAdjust {
  Ints perm, out_shape;
};
std::optional<TpAdjust> adjust_tp_perm(const Ints& rs_in, Ints perm);

// A Reshape whose 4-D output `tp_in` (the Transpose's input) has a size-1
// channel and two or three entries other than 1: the new Reshape target with
// the non-1 entries in order and a non-1 channel, and the Transpose perm that
// brings every entry back to where `src_perm` put it.  nullopt when the shapes
// do not fit that pattern, src_perm is not a permutation of four axes, or the
// new pair would not give `tp_out`.
struct RsAdjust {
  Ints shape, perm;
};
std::optional<RsAdjust> adjust_reshape_shape(const Ints& tp_in, const Ints& src_perm, const Ints& tp_out);

// ONNX pads [N0, H0, W0, C0, N1, H1, W1, C1] as [N0, C0, H0, W0, N1, C1, H1, W1].
std::optional<Ints> pads_nhwc_to_nchw(const Ints& pads);

}  // namespace vx::dims::layout
