/*
 * Translates axes and pads into the layout an operator has once a Transpose has crossed it, with
 * op_perm_of supplying the permutation the other helpers can work from.
 */
#include "perm.h"

#include "algebra.h"

namespace vx::swap::perm {

std::optional<Ints> op_perm_of(const Ints& perm, int tp_idx) {
  if (!is_perm(perm) || (tp_idx != 0 && tp_idx != 1)) return std::nullopt;
  // For perm {0, 2, 3, 1}, position 0 gives {0, 3, 1, 2} and position 1 gives perm unchanged.
  return tp_idx == 0 ? inverse(perm) : std::optional<Ints>(perm);
}

std::optional<int64_t> position_of(const Ints& perm, int64_t axis) {
  for (size_t k = 0; k < perm.size(); ++k)
    if (perm[k] == axis) return static_cast<int64_t>(k);
  return std::nullopt;
}

std::optional<Ints> positions_of(const Ints& perm, const Ints& axes) {
  Ints out;
  out.reserve(axes.size());
  for (int64_t a : axes) {
    auto k = position_of(perm, a);
    if (!k) return std::nullopt;
    out.push_back(*k);
  }
  return out;
}

std::optional<Ints> permute_pads(const Ints& pads, const Ints& op_perm) {
  const size_t n = op_perm.size();
  if (!is_perm(op_perm) || pads.size() != 2 * n) return std::nullopt;
  Ints out(2 * n);
  // With op_perm {0, 2, 3, 1}, begins {0, 0, 1, 2} become {0, 1, 2, 0}.
  for (size_t k = 0; k < n; ++k) {
    const auto from = static_cast<size_t>(op_perm[k]);
    out[k] = pads[from];
    out[n + k] = pads[n + from];
  }
  return out;
}

}  // namespace vx::swap::perm
