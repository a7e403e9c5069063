#include "swapper_shapes.h"

#include <algorithm>

namespace vx::swap::swapper {

std::optional<Ints> dim_map(const Ints& inp, const Ints& mid) {
  Ints map(mid.size(), -1);
  std::vector<bool> taken(inp.size(), false);
  for (size_t idx = 0; idx < mid.size(); ++idx) {
    if (mid[idx] == 1) continue;
    size_t p = 0;
    while (p < inp.size() && (taken[p] || inp[p] != mid[idx])) ++p;
    if (p == inp.size()) return std::nullopt;
    taken[p] = true;
    map[idx] = static_cast<int64_t>(p);
  }
  return map;
}

std::optional<Ints> operand_shape(const Ints& operand, const Ints& mid, const Ints& map, size_t inp_rank) {
  if (operand.size() > mid.size() || map.size() != mid.size()) return std::nullopt;
  Ints out(inp_rank, 1);
  const size_t start = mid.size() - operand.size();
  for (size_t idx = 0; idx < operand.size(); ++idx) {
    const size_t p = start + idx;
    const int64_t dim = operand[idx];
    if (map[p] == -1) continue;  // a middle axis of size 1: dropped
    if (dim != 1 && dim != mid[p]) return std::nullopt;
    if (map[p] < 0 || static_cast<size_t>(map[p]) >= inp_rank) return std::nullopt;
    out[static_cast<size_t>(map[p])] = dim;
  }
  return out;
}

Ints trim_leading_ones(Ints s) {
  size_t k = 0;
  while (k + 1 < s.size() && s[k] == 1) ++k;
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k));
  return s;
}

std::optional<size_t> py_index(int64_t i, size_t n) {
  const auto len = static_cast<int64_t>(n);
  if (i < -len || i >= len) return std::nullopt;
  return static_cast<size_t>(i < 0 ? i + len : i);
}

std::optional<int64_t> mapped_axis(const Ints& map, int64_t axis) {
  const auto k = py_index(axis, map.size());
  if (!k || map[*k] < 0) return std::nullopt;
  return map[*k];
}

std::optional<Ints> mapped_pads(const Ints& pads, const Ints& map, size_t inp_rank) {
  const size_t n = map.size();
  if (pads.size() != 2 * n) return std::nullopt;
  if (std::any_of(pads.begin(), pads.end(), [](int64_t v) { return v < 0; })) return std::nullopt;
  Ints out(2 * inp_rank, 0);
  for (size_t i = 0; i < n; ++i) {
    if (pads[i] == 0 && pads[n + i] == 0) continue;
    const int64_t idx = map[i];
    if (idx < 0 || static_cast<size_t>(idx) >= inp_rank) return std::nullopt;
    out[static_cast<size_t>(idx)] = pads[i];
    out[inp_rank + static_cast<size_t>(idx)] = pads[n + i];
  }
  return out;
}

std::optional<Ints> group_perm(const std::vector<Ints>& groups, const Ints& perm) {
  if (perm.size() != groups.size()) return std::nullopt;
  std::vector<bool> seen(perm.size(), false);
  Ints out;
  for (int64_t p : perm) {
    if (p < 0 || static_cast<size_t>(p) >= groups.size() || seen[static_cast<size_t>(p)]) return std::nullopt;
    seen[static_cast<size_t>(p)] = true;
    const Ints& g = groups[static_cast<size_t>(p)];
    out.insert(out.end(), g.begin(), g.end());
  }
  return out;
}

}  // namespace vx::swap::swapper
