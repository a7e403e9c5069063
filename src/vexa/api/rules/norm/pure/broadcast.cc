/*
 * Pure shape arithmetic: two checks line shapes up at their last axis, while the third function
 * builds an axis-1 shape from sizes alone.
 */
#include "broadcast.h"

namespace vx::norm::shapes {

bool can_broadcast(const Ints& expect, const Ints& ori) {
  if (ori.size() > expect.size()) return false;
  const size_t pad = expect.size() - ori.size();
  for (size_t i = 0; i < expect.size(); ++i) {
    const int64_t o = i < pad ? 1 : ori[i - pad];
    if (o != expect[i] && o != 1) return false;
  }
  return true;
}

std::optional<Ints> broadcast_channel_shape(const Ints& feature, const Ints& c) {
  int64_t p = 1;
  for (int64_t d : c)
    if (__builtin_mul_overflow(p, d, &p)) return std::nullopt;
  if (feature.size() <= 1) return Ints{p};
  Ints out(feature.size() - 1, 1);
  out[0] = p;
  return out;
}

bool per_channel(const Ints& feature, const Ints& c) {
  if (c.size() > feature.size()) return false;
  const size_t pad = feature.size() - c.size();
  // Against a 4-D feature, [8, 1, 1] has pad 1, so the 8 faces axis 1 and passes; a bare [8] faces
  // axis 3 and fails.
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i] != 1 && pad + i != 1) return false;
  return true;
}

}  // namespace vx::norm::shapes
