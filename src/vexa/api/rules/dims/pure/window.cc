/*
 * Recognises window partition and reverse patterns in shapes and permutations, and computes the
 * element positions that a Gather or Slice picks. The functions are independent and stateless, and
 * work on plain integer lists. Sizes and bounds are checked before the loops that multiply or
 * step, which rely on those checks to stay inside int64.
 */
#include "window.h"

#include "algebra.h"

namespace vx::dims::window {

std::optional<WindowBlock> get_window_and_pos(const Ints& shape, const Ints& perm) {
  const size_t n = shape.size();
  if (n <= 4 || perm.size() < n) return std::nullopt;
  for (size_t i = 0; i + 4 <= n; ++i) {
    const int64_t b = static_cast<int64_t>(i);
    const Ints part = {perm[i] - b, perm[i + 1] - b, perm[i + 2] - b, perm[i + 3] - b};
    const bool aabb = shape[i] == shape[i + 1] && shape[i + 2] == shape[i + 3];
    const bool abab = shape[i] == shape[i + 2] && shape[i + 1] == shape[i + 3];
    // With shape {3, 8, 8, 7, 7} and perm {0, 1, 3, 2, 4}, i = 1 reads {0, 2, 1, 3} over AABB: a
    // partition at 1. Four equal sizes fit both patterns and count as a partition, since AABB is
    // tested first.
    if (part == Ints{0, 2, 1, 3}) {
      if (aabb) return WindowBlock{kPartition, b};
      if (abab) return WindowBlock{kReverse, b};
    } else if (part == Ints{1, 3, 0, 2}) {
      if (aabb) return WindowBlock{kPartitionNumFirst, b};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<int64_t, int64_t>> find_shape_position(const Ints& input, const Ints& target) {
  if (target.empty()) return std::nullopt;
  for (int64_t d : input)
    if (d < 1) return std::nullopt;
  for (int64_t d : target)
    if (d < 1) return std::nullopt;
  const std::optional<int64_t> in_size = checked_prod(input), tg_size = checked_prod(target);
  if (!in_size || !tg_size) return std::nullopt;
  // Every partial product below is one of a run of `input`'s sizes (all >= 1): it fits.
  const int64_t input_size = *in_size, target_size = *tg_size;
  if (target_size > input_size || input_size % target_size != 0) return std::nullopt;
  const int64_t n = static_cast<int64_t>(input.size());
  for (int64_t i = 0; i < n; ++i) {
    if (input[static_cast<size_t>(i)] != target[0]) continue;
    int64_t in_prod = 1, j = i;
    while (target_size > in_prod && j < n) in_prod *= input[static_cast<size_t>(j++)];
    // The second value is inclusive here but exclusive on an overshoot. In {2, 3, 4, 5}, target
    // {3, 4} gives (1, 2); in {2, 3, 20}, the same target overshoots at 60 and gives (1, 3).
    if (in_prod == target_size) return std::make_pair(i, j - 1);
    if (in_prod > target_size) return std::make_pair(i, j);
  }
  return std::nullopt;
}

Ints window_gather_indices(const std::string& mode, int64_t n, int64_t w) {
  Ints out;
  if (n < 1 || w < 1 || n > INT64_MAX / w) return out;
  out.resize(static_cast<size_t>(n * w));
  for (int64_t a = 0; a < n; ++a)
    for (int64_t r = 0; r < w; ++r) {
      // The two modes yield inverse permutations: n = 2, w = 3 gives {0, 2, 4, 1, 3, 5} for the
      // first and {0, 3, 1, 4, 2, 5} for the second.
      if (mode == kPartition)
        out[static_cast<size_t>(a * w + r)] = r * n + a;
      else if (mode == kPartitionNumFirst)
        out[static_cast<size_t>(r * n + a)] = a * w + r;
      else
        return {};
    }
  return out;
}

// Python's slice.indices(): bounds brought into range for the step's direction.
static int64_t clip_bound(int64_t v, int64_t dim, bool forward) {
  if (v < 0) {
    v = v + dim;  // v >= INT64_MIN and dim >= 0: no overflow
    // Walking backwards, -1 is the bound just before position 0, so an end clipped to it still
    // lets the walk include 0.
    if (v < 0) v = forward ? 0 : -1;
  } else if (v >= dim) {
    v = forward ? dim : dim - 1;
  }
  return v;
}

std::optional<Ints> slice_positions(int64_t dim, int64_t start, int64_t end, int64_t step) {
  if (step == 0 || dim < 0) return std::nullopt;
  const bool forward = step > 0;
  const int64_t s = clip_bound(start, dim, forward), e = clip_bound(end, dim, forward);
  Ints out;
  if (forward)
    for (int64_t k = s; k < e; k += step) {
      out.push_back(k);
      // With dim 10, start 1, end 8 and step 3, the walk keeps 1, 4, 7 and stops because 1 - 3 is
      // not positive.
      if ((e - k) - step <= 0) break;  // the next k would reach e (k + step may overflow)
    }
  else
    for (int64_t k = s; k > e; k += step) {
      out.push_back(k);
      if ((k - e) + step <= 0) break;
    }
  return out;
}

std::optional<Ints> grid_select(const Ints& dims, const std::vector<Ints>& picks) {
  if (dims.size() != picks.size()) return std::nullopt;
  for (size_t i = 0; i < dims.size(); ++i)
    for (int64_t p : picks[i])
      if (p < 0 || p >= dims[i]) return std::nullopt;
  Ints strides(dims.size(), 1);
  for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
  // The single 0 seeds the first axis. Dims {3, 4} with picks {0, 2} and {1, 3} have strides {4,
  // 1} and grow {0} to {0, 8}, then {1, 3, 9, 11}. An axis without picks empties the result, which
  // differs from nullopt.
  Ints out = {0};
  for (size_t i = 0; i < dims.size(); ++i) {
    Ints next;
    next.reserve(out.size() * picks[i].size());
    for (int64_t base : out)
      for (int64_t p : picks[i]) next.push_back(base + p * strides[i]);
    out = std::move(next);
  }
  return out;
}

}  // namespace vx::dims::window
