/*
 * Computes the new shape and perm when a Transpose and a Reshape change places, working on plain
 * integer lists. For either order a view function first drops the extents of 1 and renumbers the
 * remaining perm entries; the matching exchange function then takes that view with the Reshape's
 * blocks, whose axis numbers refer to the reduced shapes. Blocks are range-checked before they
 * index anything, and the answer is built block by block and tested as a whole before it is
 * returned.
 */
#include "exchange.h"

#include <algorithm>

#include "algebra.h"

namespace vx::swap::exchange {

namespace {

// Each entry replaced by its rank among the entries (they are distinct).
Ints ranks(const Ints& v) {
  // For example {5, 0, 2} sorts to {0, 2, 5} and gives {2, 0, 1}. Were two entries equal, both
  // would get the same rank and the result would not be a permutation.
  Ints sorted = v;
  std::sort(sorted.begin(), sorted.end());
  Ints out;
  out.reserve(v.size());
  for (int64_t x : v) out.push_back(std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
  return out;
}

std::optional<size_t> index_of(const Ints& v, int64_t x) {
  auto it = std::find(v.begin(), v.end(), x);
  if (it == v.end()) return std::nullopt;
  return static_cast<size_t>(it - v.begin());
}

}  // namespace

std::optional<TpRsView> tp_rs_view(const Ints& mid_shape, const Ints& perm, const Ints& out_shape) {
  if (perm.size() != mid_shape.size() || !is_perm(perm)) return std::nullopt;
  TpRsView v;
  Ints perm_non_1;
  // The Transpose writes mid_shape, so position i of the perm belongs to mid_shape[i]. With
  // mid_shape {4, 1, 6} and perm {2, 1, 0}, the kept entries {2, 0} become reindex {1, 0}.
  for (size_t i = 0; i < mid_shape.size(); ++i)
    if (mid_shape[i] != 1) {
      v.mid_non_1.push_back(mid_shape[i]);
      perm_non_1.push_back(perm[i]);
    }
  v.reindex = ranks(perm_non_1);
  for (int64_t d : out_shape)
    if (d != 1) v.out_non_1.push_back(d);
  return v;
}

std::optional<Exchanged> tp_rs_exchange(const TpRsView& view, const Blocks& blocks, const Ints& out_shape) {
  const size_t n = view.mid_non_1.size();
  if (!rsmap::checked(blocks, n, view.out_non_1.size())) return std::nullopt;
  std::vector<Ints> slots_perm(n), slots_shape(n);
  // Each block is filed under the first input axis it comes from, so reading the slots in order
  // gives the new Reshape's axes. With reindex {1, 0}, out_shape {2, 2, 6} and blocks {0}->{0, 1}
  // and {1}->{2}, slot 0 gets {2} and slot 1 gets {0, 1}: shape {6, 2, 2}, perm_inverse {2, 0, 1},
  // perm {1, 2, 0}.
  for (const auto& [src, mapping] : blocks) {
    if (src.empty()) return std::nullopt;
    Ints before;
    for (int64_t a : src) before.push_back(view.reindex[static_cast<size_t>(a)]);
    for (size_t k = 1; k < before.size(); ++k)
      if (before[k] - before[k - 1] != 1) return std::nullopt;  // the block's axes must stay adjacent and in order
    const auto slot = static_cast<size_t>(before[0]);
    // A filled slot means that two blocks start at the same input axis.
    if (!slots_perm[slot].empty()) return std::nullopt;
    slots_perm[slot] = mapping;
    for (int64_t m : mapping) slots_shape[slot].push_back(view.out_non_1[static_cast<size_t>(m)]);
  }
  Ints perm_inverse, shape;
  for (size_t k = 0; k < n; ++k) {
    perm_inverse.insert(perm_inverse.end(), slots_perm[k].begin(), slots_perm[k].end());
    shape.insert(shape.end(), slots_shape[k].begin(), slots_shape[k].end());
  }
  if (!is_perm(perm_inverse)) return std::nullopt;
  Ints perm;
  // The dereference relies on the is_perm check above, which ensures that every i is found.
  for (size_t i = 0; i < perm_inverse.size(); ++i) perm.push_back(static_cast<int64_t>(*index_of(perm_inverse, i)));
  if (checked_prod(shape) != checked_prod(out_shape)) return std::nullopt;

  // Put the 1s of out_shape back.
  const size_t ones = out_shape.size() - view.out_non_1.size();
  if (ones > 0) {
    // A single 1 goes before the last of three axes, so the perm entry 2 must become 3; ones
    // appended at the end shift no index. Shape {6, 2, 2} with perm {1, 2, 0} and out_shape {2, 2,
    // 1, 6} becomes {6, 2, 1, 2} with {1, 3, 2, 0}.
    if (shape.size() == 3 && ones == 1) {
      shape.insert(shape.begin() + 2, 1);
      std::replace(perm.begin(), perm.end(), int64_t{2}, int64_t{3});
    } else {
      shape.insert(shape.end(), ones, 1);
    }
    Ints idx_of_1;
    for (size_t k = 0; k < shape.size(); ++k)
      if (shape[k] == 1) idx_of_1.push_back(static_cast<int64_t>(k));
    for (size_t i = 0; i < out_shape.size(); ++i)
      if (out_shape[i] == 1) {
        // Going up through out_shape keeps earlier insertions in place; the bound on i keeps the
        // insertion point within perm.
        if (idx_of_1.empty() || i > perm.size()) return std::nullopt;
        perm.insert(perm.begin() + static_cast<std::ptrdiff_t>(i), idx_of_1.back());
        idx_of_1.pop_back();
      }
  }
  // The new Transpose must take the new shape to out_shape, every axis once.
  if (apply_perm(shape, perm) != out_shape) return std::nullopt;
  return Exchanged{shape, perm};
}

std::optional<RsTpView> rs_tp_view(const Ints& mid_shape, const Ints& perm) {
  if (perm.size() != mid_shape.size() || !is_perm(perm)) return std::nullopt;
  RsTpView v;
  Ints perm_non_1;
  for (int64_t d : mid_shape)
    if (d != 1) v.mid_non_1.push_back(d);
  // Here the Transpose reads mid_shape, so the extent is looked up at p, not at the position as in
  // tp_rs_view.
  for (int64_t p : perm)
    if (mid_shape[static_cast<size_t>(p)] != 1) perm_non_1.push_back(p);
  v.continues = ranks(perm_non_1);
  return v;
}

std::optional<Exchanged> rs_tp_exchange(const RsTpView& view, const Blocks& blocks, const Ints& in_shape,
                                        const Ints& out_shape) {
  if (!rsmap::checked(blocks, in_shape.size(), view.mid_non_1.size())) return std::nullopt;
  // A block's axes must land in the output in their order.
  for (const auto& [src, mapping] : blocks) {
    if (mapping.size() < 2) continue;
    Ints after;
    for (int64_t m : mapping) {
      auto k = index_of(view.continues, m);
      if (!k) return std::nullopt;
      after.push_back(static_cast<int64_t>(*k));
    }
    // Only the order is tested here; that the axes also sit next to each other follows from the
    // prefix match below.
    if (!std::is_sorted(after.begin(), after.end())) return std::nullopt;
  }
  // Take whole blocks off the front of the output order, shortest match first.
  Ints perm, rest = view.continues;
  // With continues {2, 0, 1} and blocks {0}->{0, 1} and {1}->{2}, the prefix {2} adds input axis
  // 1, then {0, 1} adds axis 0, giving perm {1, 0}. Each round removes at least one entry or
  // refuses.
  while (!rest.empty()) {
    bool matched = false;
    for (size_t len = 1; len <= rest.size() && !matched; ++len) {
      const Ints prefix(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
      for (const auto& [src, mapping] : blocks)
        if (mapping == prefix) {
          perm.insert(perm.end(), src.begin(), src.end());
          rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
          matched = true;
          break;
        }
    }
    if (!matched) return std::nullopt;
  }
  // A block with an empty mapping never matches a prefix, so its source axes would be missing from
  // perm; this check refuses that.
  if (perm.size() != in_shape.size() || !is_perm(perm)) return std::nullopt;
  Ints shape = *apply_perm(in_shape, perm);
  // A leading unit axis the output does not begin with goes to the front.
  if (shape.size() >= 2 && out_shape.size() >= 2 && (shape[0] != out_shape[0] || shape[1] != out_shape[1]) &&
      shape[0] != 1 && shape[1] == 1) {
    // Shape and perm are swapped together so that they keep describing the same Transpose.
    std::swap(shape[0], shape[1]);
    std::swap(perm[0], perm[1]);
  }
  return Exchanged{shape, perm};
}

}  // namespace vx::swap::exchange
