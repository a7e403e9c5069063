// Shape arithmetic of the element-wise rules.  Plain C++, no Python; every
// function answers std::nullopt where its input does not describe a case it
// takes, and never indexes past an end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "algebra.h"

namespace vx::elemwise {

// A two-feature Div or Sub of the 4-D shapes a and b, made explicit: the
// common shape (position by position the larger size) and, per input,
// whether it is brought there by an Expand: an input whose height or width is
// 1 where the other's is not.  nullopt unless both are static 4-D shapes
// that broadcast against each other.
struct ExpandPlan {
  Shape target;
  bool expand[2] = {false, false};
};
std::optional<ExpandPlan> expand_plan(const Shape& a, const Shape& b);

// x * m + a as a BatchNormalization of x: the channel count C when both
// constants come to the per-channel form [.., C, 1, 1] on x's axis 1.  A
// constant of one element (`m_single`, `a_single`) stands for [1, C, 1, 1]
// filled with it.  A constant of more dimensions than x widens the result
// and is refused, and a per-channel constant meets x's axis 1 only when x is
// four-dimensional; x must have more than two dimensions.
std::optional<int64_t> bn_channels(const Shape& x, const Shape& m, const Shape& a, bool m_single, bool a_single);

// A constant folded into a BatchNormalization of `channels` channels whose
// output has `out_rank` dimensions: a single value of no more dimensions than
// the output, or, on a 4-D output, the per-channel form [.., C, 1, 1] of at
// most four dimensions.  (A [C,1,1] constant on a 3-D output would meet the
// batch axis.)
bool bn_fold_fits(const Shape& c, int64_t channels, size_t out_rank);

// Two 4-D feature shapes whose channel counts differ, one of them 1: the
// position of the one-channel input and the other's channel count (> 1).
struct OneChannel {
  int pos;
  int64_t channels;
};
std::optional<OneChannel> one_channel_input(const Shape& a, const Shape& b);

}  // namespace vx::elemwise
