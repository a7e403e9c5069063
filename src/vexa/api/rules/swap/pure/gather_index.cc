/*
 * Turns a Gather's index into the flat index for a merged axis, with separate helpers to judge its
 * size beforehand.
 */
#include "gather_index.h"

#include "algebra.h"

namespace vx::swap::gather {

std::optional<int64_t> expanded_size(int64_t batch, int64_t n, int64_t width) {
  return checked_prod({batch, n, width});
}

bool growth_allowed(int64_t n, int64_t grown) {
  // The tenfold limit is the tighter one only for n from 1025 to 1137.
  if (n > 1024 && grown > 10 * n) return false;
  return grown - n <= 10240;
}

std::optional<Ints> expand_index(const Ints& index, int64_t batch, int64_t length, int64_t width) {
  if (length <= 0 || batch < 0 || width < 0) return std::nullopt;
  const auto size = expanded_size(batch, static_cast<int64_t>(index.size()), width);
  if (!size) return std::nullopt;
  Ints rows;
  rows.reserve(index.size());
  for (int64_t l : index) {
    if (l < -length || l >= length) return std::nullopt;
    rows.push_back(l < 0 ? l + length : l);
  }
  Ints out;
  out.reserve(static_cast<size_t>(*size));
  // Index {1, -1} with batch 2, length 3 and width 2 gives {2, 3, 4, 5, 8, 9, 10, 11}.
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t l : rows)
      for (int64_t w = 0; w < width; ++w) out.push_back((b * length + l) * width + w);
  return out;
}

}  // namespace vx::swap::gather
