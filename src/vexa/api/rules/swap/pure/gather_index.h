// The index of a Gather moved across a Reshape that merges the gathered axis
// with its neighbours into one axis: every picked row of the gathered axis
// becomes the run of rows of the merged axis it covers.  Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::swap::gather {

using Ints = std::vector<int64_t>;

// The number of entries of the expanded index (batch * n * width), nullopt
// when it passes the 64-bit range.
std::optional<int64_t> expanded_size(int64_t batch, int64_t n, int64_t width);

// Whether an index of n entries may grow to `grown` entries: an index of more
// than 1024 entries at most tenfold, and none by more than 10240 entries.
bool growth_allowed(int64_t n, int64_t grown);

// For b < batch, each value l of `index`, w < width: b*length*width +
// l*width + w.  Negative values count from the end of the axis; nullopt for a
// value outside [-length, length) or for a zero length.
std::optional<Ints> expand_index(const Ints& index, int64_t batch, int64_t length, int64_t width);

}  // namespace vx::swap::gather
