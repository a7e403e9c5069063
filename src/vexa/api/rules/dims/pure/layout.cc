/*
 * Works out channel padding, and rewrites a Transpose or Reshape so that a size-1 channel trades
 * places with a larger axis. The functions share no state and return new values, so a nullopt
 * leaves the caller's shapes untouched. Both adjusters check ranks before indexing;
 * adjust_reshape_shape also recomputes the output shape before it accepts its result.
 */
#include "layout.h"

#include <algorithm>
#include <map>
#include <utility>

namespace vx::dims::layout {

// Integer division drops the remainder: 17 with align 16 gives 32 / 16 * 16 = 32, while 16 gives
// 31 / 16 * 16 = 16.
int64_t align_up(int64_t c, int64_t align) { return (c + align - 1) / align * align; }

int64_t widened_index(int64_t i, const Ints& counts, const Ints& aligned) {
  int64_t out = i;
  for (size_t j = 0; j < counts.size() && j < aligned.size(); ++j) {
    // Here i is relative to piece j. With counts {3, 5}, aligned {4, 8} and i = 4, piece 0 is
    // passed, i becomes 1 and out 5; 1 < 5 then stops the loop.
    if (i < counts[j]) break;
    i -= counts[j];
    out += aligned[j] - counts[j];
  }
  return out;
}

static bool is_perm4(const Ints& p) {
  if (p.size() != 4) return false;
  Ints s = p;
  std::sort(s.begin(), s.end());
  return s == Ints{0, 1, 2, 3};
}

std::optional<TpAdjust> adjust_tp_perm(const Ints& rs_in, Ints perm) {
  if (rs_in.size() != 4 || rs_in[1] != 1 || perm.size() != 4) return std::nullopt;
  if (std::all_of(rs_in.begin(), rs_in.end(), [](int64_t d) { return d == 1; })) return std::nullopt;
  Ints hw_non_1;
  for (size_t k = 2; k < 4; ++k)
    if (rs_in[k] != 1) hw_non_1.push_back(rs_in[k]);
  Ints out_shape;
  size_t swap_d;
  if (hw_non_1.empty()) {
    // only N is not 1: N moves to the channel
    out_shape = {1, rs_in[0], 1, 1};
    swap_d = 0;
  } else {
    out_shape = {rs_in[0], hw_non_1[0], 1, hw_non_1.size() == 2 ? hw_non_1[1] : 1};
    // Picks the axis whose extent became the channel. [2, 1, 3, 4] swaps with axis 2 and gives [2,
    // 3, 1, 4]; [2, 1, 1, 4] swaps with axis 3 and gives [2, 4, 1, 1].
    swap_d = rs_in[2] == hw_non_1[0] ? 2 : 3;
  }
  std::swap(perm[1], perm[swap_d]);
  return TpAdjust{std::move(perm), std::move(out_shape)};
}

std::optional<RsAdjust> adjust_reshape_shape(const Ints& tp_in, const Ints& src_perm, const Ints& tp_out) {
  if (tp_in.size() != 4 || tp_out.size() != 4 || !is_perm4(src_perm) || tp_in[1] != 1) return std::nullopt;
  Ints non_1;
  for (int64_t d : tp_in)
    if (d != 1) non_1.push_back(d);
  Ints src_perm_non_1;
  for (size_t k = 0; k < 4; ++k)
    if (tp_out[k] != 1) src_perm_non_1.push_back(src_perm[k]);
  // Sorted source axes line up with non_1, which was gathered in axis order, so entry k of both
  // describes the same dimension.
  std::sort(src_perm_non_1.begin(), src_perm_non_1.end());
  const size_t num = non_1.size();
  if ((num != 2 && num != 3) || src_perm_non_1.size() != num) return std::nullopt;

  const bool lead = tp_in[0] > 1;
  Ints shape, to;
  if (num == 2) {
    shape = lead ? Ints{non_1[0], non_1[1], 1, 1} : Ints{1, non_1[0], 1, non_1[1]};
    to = lead ? Ints{0, 1} : Ints{1, 3};
  } else {
    shape = lead ? Ints{non_1[0], non_1[1], 1, non_1[2]} : Ints{1, non_1[0], non_1[1], non_1[2]};
    to = lead ? Ints{0, 1, 3} : Ints{1, 2, 3};
  }
  // Maps old axes to new ones. For tp_in [1, 1, 6, 8] and src_perm [0, 1, 3, 2], shape is [1, 6,
  // 1, 8], dmap is {2: 1, 3: 3} and perm ends as [0, 2, 3, 1], giving [1, 1, 8, 6].
  std::map<int64_t, int64_t> dmap;
  for (size_t k = 0; k < num; ++k) dmap[src_perm_non_1[k]] = to[k];

  Ints perm(4, -1);
  std::vector<bool> used(4, false);
  for (size_t k = 0; k < 4; ++k) {
    auto it = dmap.find(src_perm[k]);
    if (it == dmap.end()) continue;
    perm[k] = it->second;
    used[static_cast<size_t>(it->second)] = true;
  }
  // The slots still at -1 take the unused axes in ascending order, which makes perm a full
  // permutation.
  size_t next = 0;
  for (size_t k = 0; k < 4; ++k) {
    if (perm[k] >= 0) continue;
    while (used[next]) ++next;  // as many free axes as empty slots: never runs past 3
    perm[k] = static_cast<int64_t>(next);
    used[next] = true;
  }
  Ints new_tp_out;
  for (int64_t p : perm) new_tp_out.push_back(shape[static_cast<size_t>(p)]);
  if (new_tp_out != tp_out) return std::nullopt;
  return RsAdjust{std::move(shape), std::move(perm)};
}

std::optional<Ints> pads_nhwc_to_nchw(const Ints& pads) {
  if (pads.size() != 8) return std::nullopt;
  return Ints{pads[0], pads[3], pads[1], pads[2], pads[4], pads[7], pads[5], pads[6]};
}

}  // namespace vx::dims::layout
