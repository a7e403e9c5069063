/*
 * Decides from dimension lists alone whether an element-wise rewrite applies, and with which
 * target shape or channel count. The functions share no state, and each tests ranks before it
 * indexes, so those checks must stay first.
 */
#include "shapes.h"

namespace vx::elemwise {

std::optional<ExpandPlan> expand_plan(const Shape& a, const Shape& b) {
  if (a.size() != 4 || b.size() != 4 || !is_static(a) || !is_static(b)) return std::nullopt;
  // Past this check two sizes are equal or one is 1, so the loop need only test a: [1,8,1,16] with
  // [1,8,16,1] gives [1,8,16,16].
  if (!broadcast(a, b)) return std::nullopt;
  ExpandPlan p;
  p.target.resize(4);
  // the broadcast extent: a 1 takes the other's, also an extent of 0
  for (size_t i = 0; i < 4; ++i) p.target[i] = a[i] == 1 ? b[i] : a[i];
  p.expand[0] = (a[2] == 1 && b[2] != 1) || (a[3] == 1 && b[3] != 1);
  p.expand[1] = (a[2] != 1 && b[2] == 1) || (a[3] != 1 && b[3] == 1);
  return p;
}

std::optional<int64_t> bn_channels(const Shape& x, const Shape& m, const Shape& a, bool m_single, bool a_single) {
  if (x.size() <= 2 || m.size() > x.size() || a.size() > x.size()) return std::nullopt;
  if (!(m_single && a_single) && x.size() != 4) return std::nullopt;
  const Shape per_channel{1, x[1], 1, 1};
  const Shape& mm = m_single ? per_channel : m;
  const Shape& aa = a_single ? per_channel : a;
  if (mm != aa || mm.size() < 3) return std::nullopt;
  const int64_t c = mm[mm.size() - 3];
  // The product equals c only if the other sizes multiply to 1: [1,8,2,1] gives 16 against 8 and
  // is refused.
  if (prod(mm) != c || x[1] != c) return std::nullopt;
  return c;
}

bool bn_fold_fits(const Shape& c, int64_t channels, size_t out_rank) {
  const int64_t n = prod(c);
  if (n == 1) return c.size() <= out_rank;
  if (out_rank != 4 || c.size() < 3 || c.size() > 4) return false;
  const size_t r = c.size();
  return n == channels && c[r - 3] == channels && c[r - 2] == 1 && c[r - 1] == 1;
}

std::optional<OneChannel> one_channel_input(const Shape& a, const Shape& b) {
  if (a.size() != 4 || b.size() != 4 || a[1] == b[1]) return std::nullopt;
  // Requiring more than 1 also turns away an extent of 0.
  if (a[1] == 1 && b[1] > 1) return OneChannel{0, b[1]};
  if (b[1] == 1 && a[1] > 1) return OneChannel{1, a[1]};
  return std::nullopt;
}

}  // namespace vx::elemwise
