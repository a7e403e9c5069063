#include "shapes.h"

namespace vx::elemwise {

std::optional<ExpandPlan> expand_plan(const Shape& a, const Shape& b) {
  if (a.size() != 4 || b.size() != 4 || !is_static(a) || !is_static(b)) return std::nullopt;
  if (!broadcast(a, b)) return std::nullopt;
  ExpandPlan p;
  p.target.resize(4);
  for (size_t i = 0; i < 4; ++i) p.target[i] = b[i] > a[i] ? b[i] : a[i];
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
  if (prod(mm) != c || x[1] != c) return std::nullopt;
  return c;
}

}  // namespace vx::elemwise
