#include "layout.h"

#include <algorithm>
#include <numeric>

namespace vx::norm::layout {

namespace {

// The product of the extents of `in` at `positions`, nullopt past int64.
std::optional<int64_t> product_at(const Ints& in, const Ints& positions) {
  int64_t p = 1;
  for (int64_t i : positions)
    if (__builtin_mul_overflow(p, in[static_cast<size_t>(i)], &p)) return std::nullopt;
  return p;
}

bool has(const Ints& v, int64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

Ints range(int64_t begin, int64_t end) {
  Ints r;
  for (int64_t i = begin; i < end; ++i) r.push_back(i);
  return r;
}

// The dimensions of [from, rank) that are not normalized, in increasing order.
Ints rest_of(int64_t rank, const Ints& axes, int64_t from) {
  Ints rest;
  for (int64_t d = from; d < rank; ++d)
    if (!has(axes, d)) rest.push_back(d);
  return rest;
}

}  // namespace

std::optional<Layout> plan(const Ints& in, const Ints& axes, bool dynamic_shapes) {
  const auto r = static_cast<int64_t>(in.size());
  if (r == 0) return std::nullopt;
  if (std::any_of(in.begin(), in.end(), [](int64_t d) { return d < 0; })) return std::nullopt;
  for (size_t i = 0; i < axes.size(); ++i) {
    if (axes[i] < 0 || axes[i] >= r) return std::nullopt;
    if (std::find(axes.begin(), axes.begin() + static_cast<std::ptrdiff_t>(i), axes[i]) !=
        axes.begin() + static_cast<std::ptrdiff_t>(i))
      return std::nullopt;
  }
  const auto k = static_cast<int64_t>(axes.size());
  auto reduced = product_at(in, axes);
  if (!reduced) return std::nullopt;

  Layout l;
  if (k == 1 && r == 4) {
    // The one axis goes to position 1, the others keep their order.
    l.kind = Kind::single_axis;
    l.tp1 = rest_of(4, axes, 0);
    l.tp1.insert(l.tp1.begin() + 1, axes[0]);
    l.groups = {{0}, {1}, {2}, {3}};
  } else if (k < r) {
    Ints rest = rest_of(r, axes, 1);
    auto width = product_at(in, rest);
    if (!width) return std::nullopt;
    if (*width == 1 && !dynamic_shapes) {
      // Nothing but the batch besides the normalized axes: the batch becomes the width.
      l.kind = Kind::batch_to_width;
      rest = rest_of(r, axes, 0);
      width = product_at(in, rest);
      if (!width) return std::nullopt;
      l.tp1 = axes;
      l.tp1.insert(l.tp1.end(), rest.begin(), rest.end());
      l.rs1 = {1, *reduced, 1, *width};
      l.groups = {{}, range(0, k), {}, range(k, r)};
    } else {
      // [batch, normalized, 1, rest]: the batch must not be normalized.
      if (has(axes, 0)) return std::nullopt;
      l.kind = Kind::batch_kept;
      l.tp1 = {0};
      l.tp1.insert(l.tp1.end(), axes.begin(), axes.end());
      l.tp1.insert(l.tp1.end(), rest.begin(), rest.end());
      l.rs1 = {in[0], *reduced, 1, *width};
      l.groups = {{0}, range(1, k + 1), {}, range(k + 1, r)};
    }
  } else {
    // Distinct axes in range as many as the rank: a permutation of every axis.
    l.kind = Kind::whole_tensor;
    l.tp1 = axes;
    l.rs1 = {1, *reduced, 1, 1};
    l.groups = {{}, range(0, r), {}, {}};
  }
  for (int64_t p : l.tp1) l.rs2.push_back(in[static_cast<size_t>(p)]);
  if (l.kind == Kind::single_axis) l.rs1 = l.rs2;
  l.tp2.assign(l.tp1.size(), 0);
  for (size_t i = 0; i < l.tp1.size(); ++i) l.tp2[static_cast<size_t>(l.tp1[i])] = static_cast<int64_t>(i);
  return l;
}

bool needs_transpose(const Layout& l) {
  for (size_t i = 0; i < l.tp1.size(); ++i)
    if (l.tp1[i] != static_cast<int64_t>(i)) return true;
  return false;
}

bool needs_reshape(const Layout& l, bool forced) {
  return !l.rs1.empty() && !l.rs2.empty() && (forced || l.rs1 != l.rs2);
}

std::optional<ConstLayout> relayout_const(const Layout& l, const Ints& in, const Ints& c_shape) {
  const size_t r = in.size();
  if (c_shape.size() > r || l.tp1.size() != r) return std::nullopt;
  ConstLayout out;
  out.padded.assign(r - c_shape.size(), 1);
  out.padded.insert(out.padded.end(), c_shape.begin(), c_shape.end());
  for (size_t i = 0; i < r; ++i)
    if (out.padded[i] != 1 && out.padded[i] != in[i]) return std::nullopt;

  Ints t, dt;
  for (int64_t p : l.tp1) {
    t.push_back(out.padded[static_cast<size_t>(p)]);
    dt.push_back(in[static_cast<size_t>(p)]);
  }
  for (const Ints& group : l.groups) {
    bool full = false, ones = false;
    int64_t size = 1;
    for (int64_t p : group) {
      const auto i = static_cast<size_t>(p);
      if (i >= r) return std::nullopt;
      if (dt[i] == 1) continue;  // a size-1 axis of the data says nothing
      (t[i] == dt[i] ? full : ones) = true;
      size *= t[i];  // within the data's element count, which the plan checked
    }
    if (full && ones) return std::nullopt;
    out.merged.push_back(full ? size : 1);
  }
  return out;
}

}  // namespace vx::norm::layout
