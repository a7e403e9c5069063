/*
 * Carries operand shapes, axes, pads and permutations across a Reshape by working on sizes and
 * positions alone, with no state kept between calls. dim_map comes first: its result, one entry
 * per middle axis with -1 for a size of 1, is the map that operand_shape, mapped_axis and
 * mapped_pads read. The other functions stand on their own and handle permutations, orderings and
 * sliced axes.
 */
#include "swapper_shapes.h"

#include <algorithm>
#include <numeric>

#include "algebra.h"

namespace vx::swap::swapper {

std::optional<Ints> dim_map(const Ints& inp, const Ints& mid) {
  Ints map(mid.size(), -1);
  std::vector<bool> taken(inp.size(), false);
  for (size_t idx = 0; idx < mid.size(); ++idx) {
    // Skipped before the search, so a 1 in `mid` uses up no axis of `inp`: [2, 1, 3] to [1, 2, 3,
    // 1] gives [-1, 0, 2, -1].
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
  // Broadcasting aligns shapes at the right: operand [3] against mid [1, 2, 3] starts at 2 and,
  // with map [-1, 0, 1] and two input axes, becomes [1, 3].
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
  // Testing k + 1 spares the last entry, so [1, 1] becomes [1], and an empty shape stays empty.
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
    // Tested before the map is read, so an unpadded middle axis of size 1 does not refuse the Pad.
    // Pads [0, 1, 0, 2] with map [-1, 0] on three input axes become [1, 0, 0, 2, 0, 0].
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
    // With the lengths already equal, refusing repeats makes `perm` a full permutation. Groups {0,
    // 1} and {2} taken by [1, 0] give [2, 0, 1].
    if (p < 0 || static_cast<size_t>(p) >= groups.size() || seen[static_cast<size_t>(p)]) return std::nullopt;
    seen[static_cast<size_t>(p)] = true;
    const Ints& g = groups[static_cast<size_t>(p)];
    out.insert(out.end(), g.begin(), g.end());
  }
  return out;
}

std::optional<Ints> size_perm(const Ints& from, const Ints& to) {
  std::vector<bool> taken(from.size(), false);
  Ints perm;
  for (int64_t size : to) {
    size_t p = 0;
    while (p < from.size() && (taken[p] || from[p] != size)) ++p;
    if (p == from.size()) return std::nullopt;
    // Keeps equal sizes on separate positions: from [2, 3, 2] to [3, 2, 2] gives [1, 0, 2].
    taken[p] = true;
    perm.push_back(static_cast<int64_t>(p));
  }
  return perm;
}

bool moves_only_ones(const Ints& perm, const Ints& shape) {
  int64_t last = -1;
  for (int64_t p : perm) {
    if (p < 0 || static_cast<size_t>(p) >= shape.size()) return false;
    // Axes of size 1 do not advance `last`: for shape [1, 3, 4], perm [1, 0, 2] passes and [0, 2,
    // 1] fails.
    if (shape[static_cast<size_t>(p)] == 1) continue;
    if (p < last) return false;
    last = p;
  }
  return true;
}

Ints without(const Ints& shape, const Ints& positions) {
  Ints out;
  for (size_t i = 0; i < shape.size(); ++i)
    if (std::find(positions.begin(), positions.end(), static_cast<int64_t>(i)) == positions.end())
      out.push_back(shape[i]);
  return out;
}

Ints sort_order(const Ints& values) {
  Ints order(values.size());
  std::iota(order.begin(), order.end(), 0);
  // Stability keeps ties in their original order: [3, 1, 3] gives [1, 0, 2].
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t a, int64_t b) { return values[static_cast<size_t>(a)] < values[static_cast<size_t>(b)]; });
  return order;
}

bool carries_sliced_axes(const Ints& x, const Ints& target, const Ints& axes, const Ints& new_axes) {
  if (axes.size() != new_axes.size()) return false;
  const auto total = checked_prod(x);
  if (!total || checked_prod(target) != total) return false;
  for (size_t k = 0; k < axes.size(); ++k) {
    const int64_t a = axes[k], j = new_axes[k];
    if (a < 0 || j < 0 || static_cast<size_t>(a) >= x.size() || static_cast<size_t>(j) >= target.size()) return false;
    if (x[static_cast<size_t>(a)] != target[static_cast<size_t>(j)]) return false;
    // An equal size with an equal count before it puts the axis at the same place in the data:
    // axis 2 of [2, 3, 4] matches axis 1 of [6, 4], with 6 before each.
    if (checked_prod(x, 0, static_cast<size_t>(a)) != checked_prod(target, 0, static_cast<size_t>(j))) return false;
    // the same order on both sides, each axis once
    for (size_t l = 0; l < k; ++l)
      if ((axes[l] < a) != (new_axes[l] < j) || axes[l] == a || new_axes[l] == j) return false;
  }
  return true;
}

}  // namespace vx::swap::swapper
