// Channel arithmetic of the convolution rules.  Plain C++, no Python; every
// function answers std::nullopt (or false) where its input does not describe
// a case it takes, and never indexes past an end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "algebra.h"

namespace vx::other {

// The bus alignment of a channel Concat, in channels.
constexpr int64_t kAlignChannels = 8;

// Whether a channel Concat of inputs with `channels` (in order) feeding a
// Conv of `out_channels` outputs is worth splitting into one Conv per input:
// some input other than the last is not a multiple of the alignment, or the
// Concat's `concat_channels` exceed out_channels times the number of inputs.
bool concat_conv_pays(const std::vector<int64_t>& channels, int64_t concat_channels, int64_t out_channels);

// The [begin, end) ranges of consecutive parts of the given sizes; nullopt
// for a size that is not positive or a total that is not `total`.
std::optional<std::vector<std::pair<int64_t, int64_t>>> part_ranges(const std::vector<int64_t>& sizes, int64_t total);

}  // namespace vx::other
