/*
 * Recognises a ScatterND that replaces whole slices along one axis: the shapes are checked first,
 * then each index tuple is compared with a row-major position counter. Target coordinates are
 * collected per update slice and finally inverted into a map from data position to update slice.
 */
#include "scatter.h"

namespace vx::other {

std::optional<SliceScatter> slice_scatter(const Shape& data, const Shape& indices, const std::vector<int64_t>& values,
                                          const Shape& updates) {
  if (data.size() != updates.size() || data == updates || !is_static(data) || !is_static(indices) ||
      !is_static(updates))
    return std::nullopt;
  std::optional<size_t> axis;
  for (size_t i = 0; i < data.size(); ++i)
    if (data[i] != updates[i]) {
      if (axis) return std::nullopt;
      axis = i;
    }
  const size_t q = indices.size();
  // q < 2 is tested first, so the unsigned q - 1 cannot wrap.
  if (!axis || q < 2 || *axis >= q - 1) return std::nullopt;
  const size_t m = q - 1;  // coordinates per tuple: whole slices of the remaining axes
  if (indices.back() != static_cast<int64_t>(m)) return std::nullopt;
  for (size_t j = 0; j < m; ++j)
    if (indices[j] != updates[j]) return std::nullopt;
  const std::optional<int64_t> tuples = checked_prod(indices, 0, m);
  if (!tuples || *tuples == 0 || static_cast<int64_t>(values.size()) != *tuples * static_cast<int64_t>(m))
    return std::nullopt;

  const size_t a = *axis;
  const int64_t extent = data[a];
  std::vector<std::optional<int64_t>> coord(static_cast<size_t>(indices[a]));
  std::vector<int64_t> pos(m, 0);  // the tuple's position, row-major over indices[0..m)
  for (int64_t t = 0; t < *tuples; ++t) {
    const int64_t* tuple = values.data() + t * static_cast<int64_t>(m);
    for (size_t j = 0; j < m; ++j)
      if (j != a && tuple[j] != pos[j]) return std::nullopt;
    int64_t c = tuple[a];
    // With extent 5, -1 becomes 4, while 5 and -6 are refused.
    if (c < -extent || c >= extent) return std::nullopt;
    if (c < 0) c += extent;
    auto& slot = coord[static_cast<size_t>(pos[a])];
    // Tuples sharing pos[a] belong to one update slice and must agree on its target, compared
    // after negatives are normalised.
    if (slot && *slot != c) return std::nullopt;
    slot = c;
    for (size_t j = m; j-- > 0;) {  // next position
      if (++pos[j] < indices[j]) break;
      pos[j] = 0;
    }
  }
  SliceScatter out{static_cast<int64_t>(a), {}};
  // Ascending order lets a later slice overwrite an earlier one: coordinates {1, 1} leave {1: 1}.
  for (size_t i = 0; i < coord.size(); ++i)
    if (coord[i]) out.slice_at[*coord[i]] = static_cast<int64_t>(i);
  return out;
}

}  // namespace vx::other
