/*
 * Works out shapes and axis orders on plain integer vectors, with no tensor data involved. inverse
 * and compose rest on is_perm, which has to pass before a value may serve as an index. Squeeze and
 * unsqueeze first send their axes through norm_axes, so their loops compare plain positions.
 * reshape_target balances element counts with prod, which falls back on the sign of the factors
 * when checked_prod overflows. No function keeps state between calls.
 */
#include "algebra.h"

#include <algorithm>
#include <climits>

namespace vx {

bool is_perm(const Perm& p) {
  std::vector<bool> seen(p.size(), false);
  for (int64_t v : p) {
    // The range test has to come before seen is indexed. With n values, all in range and none
    // repeated, each of 0..n-1 must be present, so no second pass is needed.
    if (v < 0 || static_cast<size_t>(v) >= p.size() || seen[static_cast<size_t>(v)]) return false;
    seen[static_cast<size_t>(v)] = true;
  }
  return true;
}

bool is_identity(const Perm& p) {
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != static_cast<int64_t>(i)) return false;
  return true;
}

std::optional<Perm> inverse(const Perm& p) {
  if (!is_perm(p)) return std::nullopt;
  Perm q(p.size());
  for (size_t i = 0; i < p.size(); ++i) q[static_cast<size_t>(p[i])] = static_cast<int64_t>(i);
  return q;
}

std::optional<Perm> compose(const Perm& first, const Perm& second) {
  if (first.size() != second.size() || !is_perm(first) || !is_perm(second)) return std::nullopt;
  Perm out(first.size());
  // For first {0, 2, 3, 1} and second {3, 1, 0, 2} this gives {1, 2, 0, 3}.
  for (size_t i = 0; i < second.size(); ++i) out[i] = first[static_cast<size_t>(second[i])];
  return out;
}

std::optional<int64_t> norm_axis(int64_t axis, int64_t rank) {
  if (rank < 0 || axis < -rank || axis >= rank) return std::nullopt;
  return axis < 0 ? axis + rank : axis;
}

std::optional<std::vector<int64_t>> norm_axes(const std::vector<int64_t>& axes, int64_t rank,
                                              bool unique) {
  std::vector<int64_t> out;
  out.reserve(axes.size());
  for (int64_t a : axes) {
    auto n = norm_axis(a, rank);
    if (!n) return std::nullopt;
    // Compared after normalising, so {-1, 2} at rank 3 counts as a repeat.
    if (unique && std::find(out.begin(), out.end(), *n) != out.end()) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

std::optional<int64_t> checked_prod(const Shape& dims, size_t begin, size_t end) {
  end = std::min(end, dims.size());
  int64_t p = 1;
  for (size_t i = begin; i < end; ++i)
    if (__builtin_mul_overflow(p, dims[i], &p)) return std::nullopt;
  return p;
}

int64_t prod(const Shape& dims, size_t begin, size_t end) {
  if (auto p = checked_prod(dims, begin, end)) return *p;
  end = std::min(end, dims.size());
  bool negative = false;
  // Reached on overflow: an odd number of negative factors selects INT64_MIN.
  for (size_t i = begin; i < end; ++i) negative ^= dims[i] < 0;
  return negative ? INT64_MIN : INT64_MAX;
}

bool is_static(const Shape& dims) {
  return std::all_of(dims.begin(), dims.end(), [](int64_t d) { return d >= 0; });
}

Shape pad_left(const Shape& a, size_t rank) {
  if (a.size() >= rank) return a;
  Shape out(rank - a.size(), 1);
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

std::optional<Shape> broadcast(const Shape& a, const Shape& b) {
  size_t r = std::max(a.size(), b.size());
  Shape pa = pad_left(a, r), pb = pad_left(b, r), out(r);
  for (size_t i = 0; i < r; ++i) {
    if (pa[i] == pb[i] || pb[i] == 1)
      out[i] = pa[i];
    else if (pa[i] == 1)
      out[i] = pb[i];
    else
      return std::nullopt;
  }
  return out;
}

std::optional<Shape> squeeze_axes(const Shape& s, const std::vector<int64_t>& axes) {
  auto ax = norm_axes(axes, static_cast<int64_t>(s.size()));
  if (!ax) return std::nullopt;
  Shape out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::find(ax->begin(), ax->end(), static_cast<int64_t>(i)) != ax->end()) {
      if (s[i] != 1) return std::nullopt;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<Shape> unsqueeze_axes(const Shape& s, const std::vector<int64_t>& axes) {
  // The axes refer to the output, so its rank is the bound: for {3} and axis -1, r is 2, the axis
  // becomes 1 and the result is {3, 1}.
  int64_t r = static_cast<int64_t>(s.size() + axes.size());
  auto ax = norm_axes(axes, r);
  if (!ax) return std::nullopt;
  Shape out;
  size_t k = 0;
  for (int64_t i = 0; i < r; ++i) {
    if (std::find(ax->begin(), ax->end(), i) != ax->end())
      out.push_back(1);
    else
      out.push_back(s[k++]);
  }
  return out;
}

std::optional<Shape> reshape_target(const Shape& in, const Shape& target, bool allowzero) {
  Shape out(target.size());
  int64_t known = 1;
  int infer = -1;
  for (size_t i = 0; i < target.size(); ++i) {
    int64_t t = target[i];
    if (t == -1) {
      if (infer >= 0) return std::nullopt;
      infer = static_cast<int>(i);
      continue;
    }
    if (t == 0 && !allowzero) {
      if (i >= in.size()) return std::nullopt;
      t = in[i];
    }
    if (t < 0) return std::nullopt;
    out[i] = t;
    known *= t;
  }
  int64_t total = prod(in);
  if (infer >= 0) {
    // The zero test shields the modulo after it. For input {2, 3, 4} and target {0, -1}, known is
    // 2 and total 24, so the -1 becomes 12.
    if (known == 0 || total % known) return std::nullopt;
    out[static_cast<size_t>(infer)] = total / known;
  } else if (known != total) {
    return std::nullopt;
  }
  return out;
}

}  // namespace vx
