// Helpers that several rule families of the miscellaneous module share;
// nothing here is visible from Python.
#pragma once

#include "bridge.h"
#include "rule_helpers.h"

namespace vx::other {

// An axis normalised by the rank of the tensor it works on, the way the rules
// read it: a negative axis gains the rank when the rank is known (> 0).
int64_t normalised(int64_t axis, size_t rank);

// The rank of a tensor as recorded, 0 when its shape is unknown or empty.
size_t rank_or_zero(const Ir& ir, const std::string& name);

// The optional bias input of a Conv: nullopt for none (absent or unnamed),
// refused when the Conv names one that is not a constant.
std::optional<py::array> conv_bias(const Ir& ir, const Node& conv);

}  // namespace vx::other
