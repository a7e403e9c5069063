// Broadcast arithmetic of the normalization rules that work on constants
// laid out against their data.  Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vx::norm::shapes {

using Ints = std::vector<int64_t>;

// Whether a tensor of shape `ori` broadcasts one way onto `expect`: aligned at
// their ends, missing leading entries of `ori` count as 1, and every entry of
// `ori` equals the one it meets or is 1.  An `ori` longer than `expect` fails.
bool can_broadcast(const Ints& expect, const Ints& ori);

// The shape that puts a constant of shape `c` on axis 1 of a feature tensor of
// shape `feature`: the constant's element count P followed by len(feature) - 2
// ones ([P, 1, 1] for a 4-D feature); [P] for a feature of fewer than three
// entries.  nullopt when P passes 64 bits.
std::optional<Ints> broadcast_channel_shape(const Ints& feature, const Ints& c);

// Whether a constant of shape `c` broadcast against `feature` (aligned at the
// right) varies along axis 1 of `feature` alone: every entry other than 1
// faces axis 1.  A constant of one value passes.
bool per_channel(const Ints& feature, const Ints& c);

}  // namespace vx::norm::shapes
