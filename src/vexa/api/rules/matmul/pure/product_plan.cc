/*
 * Works out how a MatMul maps onto a batched product with four-entry operands, and spells the same
 * MatMul as an Einsum equation. The planner multiplies out batch dimensions separately for each
 * operand, so a caller checks for two-way broadcasting before using the plan.
 */
#include "product_plan.h"

#include <algorithm>

namespace vx::matmul {

static Shape batch_of(const Shape& s, size_t rank) {
  Shape p = pad_left(s, rank);
  return Shape(p.begin(), p.end() - std::min<size_t>(2, p.size()));
}

static bool all_ones(const Shape& s) {
  return std::all_of(s.begin(), s.end(), [](int64_t d) { return d == 1; });
}

bool batches_broadcast_both_ways(const Shape& a, const Shape& b) {
  const size_t r = std::max(a.size(), b.size());
  const Shape ba = batch_of(a, r), bb = batch_of(b, r);
  return ba != bb && !all_ones(ba) && !all_ones(bb);
}

std::optional<std::string> matmul_einsum_equation(size_t ra, size_t rb) {
  const size_t r = std::max(ra, rb);
  // At 23 dimensions the batch letters run from a to u, which keeps them clear of x, y and z.
  if (ra == 0 || rb == 0 || r > 23) return std::nullopt;
  std::string letters;
  for (size_t i = 0; i + 2 < r; ++i) letters.push_back(static_cast<char>('a' + i));
  // Takes letters from the right, as batches align there: ranks 2 and 4 give "xy,abyz->abxz".
  auto last = [&](size_t n) { return letters.substr(letters.size() - n); };
  std::string ta = (ra > 2 ? last(ra - 2) : "") + (ra > 1 ? "x" : "") + "y";
  std::string tb = (rb > 2 ? last(rb - 2) : "") + "y" + (rb > 1 ? "z" : "");
  std::string ty = letters + (ra > 1 ? "x" : "") + (rb > 1 ? "z" : "");
  return ta + "," + tb + "->" + ty;
}

std::optional<ProductPlan> plan_product(const Shape& a, const Shape& b, bool dynamic_shapes) {
  if (a.empty() || b.empty() || !is_static(a) || !is_static(b)) return std::nullopt;
  if (!checked_prod(a) || !checked_prod(b)) return std::nullopt;
  const size_t ra = a.size(), rb = b.size();
  ProductPlan p;

  // first stays at ra when all extents are 1; the branch below needs not_one == 2, so there it is
  // a real index.
  size_t not_one = 0, first = ra;
  for (size_t i = 0; i < ra; ++i)
    if (a[i] != 1) {
      if (first == ra) first = i;
      ++not_one;
    }
  if (ra > 1) {
    p.a_perm.resize(ra);
    for (size_t i = 0; i < ra; ++i) p.a_perm[i] = static_cast<int64_t>(i);
  }
  if (rb == 2 && ra > 2 && not_one == 2 && a[1] == 1 && a[ra - 1] != 1) {
    // first < ra - 1, since the last dimension is the other one; the three
    // writes in this order make a 3-cycle (or the plain exchange of the last two).
    const int64_t i0 = static_cast<int64_t>(first);
    const int64_t r = static_cast<int64_t>(ra);
    // For [8, 1, 1, 16] this gives {2, 1, 3, 0}. When first is ra - 2, the second write replaces
    // the first, leaving a plain swap.
    p.a_perm[first] = r - 2;
    p.a_perm[ra - 2] = r - 1;
    p.a_perm[ra - 1] = i0;
    p.a_target = {1, a[ra - 1], 1, prod(a, 0, ra - 1)};
    p.rearranged = true;
  } else {
    if (ra > 1) std::swap(p.a_perm[ra - 2], p.a_perm[ra - 1]);
    if (ra > 1)
      p.a_target = {prod(a, 0, ra - 2), a[ra - 1], 1, a[ra - 2]};
    else
      p.a_target = {1, a[0], 1, 1};
  }
  if (rb > 1)
    p.b_target = {prod(b, 0, rb - 2), b[rb - 2], 1, b[rb - 1]};
  else
    p.b_target = {1, b[0], 1, 1};
  // Merely a flag: the permutation and targets above are still in unexchanged order.
  p.row_vector = ra > 1 && a[ra - 2] == 1 && rb != 1 && b[rb - 1] != 1 && !dynamic_shapes;
  return p;
}

}  // namespace vx::matmul
