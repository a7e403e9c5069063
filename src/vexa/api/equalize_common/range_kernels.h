// The two loops of the range collection that touch every activation value:
// per-channel maxima and the concentration score.  Plain C++ on raw float32
// buffers, no Python: callers check the sizes, hold the arrays alive and
// release the interpreter lock around a call.  Large inputs are shared out
// over the extended operators' worker pool.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::equalize {

// One sample viewed as [d0, d1, inner], channels on d1: out[c * out_stride]
// becomes the largest magnitude of channel c (NaN where the channel holds a
// NaN), for c in [0, d1).
struct Sample {
  const float* data;
  float* out;
  int64_t out_stride;
};
void channel_maxima(const Sample* samples, int64_t n_samples, int64_t d0, int64_t d1, int64_t inner);

// The Gini coefficient of the magnitudes of p[0, n) that are at least 1e-4
// (compared in float32), in double precision; 0 when none is.
double gini_float32(const float* p, size_t n);

}  // namespace vx::equalize
