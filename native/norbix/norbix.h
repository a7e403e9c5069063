// The numeric helper library: C entry points over array descriptors.
//
// Every entry reads its arrays through their descriptors (any strides, any
// readable element type) and writes its outputs in their own layout.  Entries
// that answer an int return 0 on success and a negative Status otherwise, and
// leave the outputs untouched when they fail a check.
#pragma once

#include "array_c.h"

#define NORBIX_API extern "C" __attribute__((visibility("default")))

// Cosine similarity of the two arrays taken as flat vectors (same element count);
// NaN when a norm is zero or the arguments are invalid.
NORBIX_API double cosine(const ArrayC* u, const ArrayC* v);
// Mean of the squared element differences (same element count); NaN when invalid.
NORBIX_API double mean_squared_error(const ArrayC* u, const ArrayC* v);
// ret[c] = mean squared error over channel c of u and v (same shape); the channel
// axis is 1 for a four-dimensional u, else 0; ret holds one element per channel.
NORBIX_API int mean_squared_error_channel(const ArrayC* u, const ArrayC* v, ArrayC* ret);
// ret = (clip(round_half_even(x / scale) + zp, d_min, d_max) - zp) * scale, with
// scale and zp of one element or of one element per index of axis 0.
NORBIX_API int fake(const ArrayC* tensor, const ArrayC* scale, const ArrayC* zp, int d_min, int d_max, ArrayC* ret);
// ret = tensor rounded (to nearest, ties to even) to half, bfloat16 or tf32 precision.
NORBIX_API int fake_fp16(const ArrayC* tensor, ArrayC* ret);
NORBIX_API int fake_bfp16(const ArrayC* tensor, ArrayC* ret);
NORBIX_API int fake_tfp32(const ArrayC* tensor, ArrayC* ret);
// Local response normalization across channels of batch_size x channels x
// inHeight x inWidth values in row-major order:
//   ret = x / (bias + alpha / local_size * sum of x^2 over the channel window)^beta,
// the window running from c - (local_size - 1) / 2 to c + local_size / 2.
NORBIX_API int exLRN(const ArrayC* tensor, int inWidth, int inHeight, int channels, int batch_size, float alpha,
                     float beta, float bias, int local_size, ArrayC* ret);
// The elements in row-major order, one per line, in their shortest exact text form.
NORBIX_API int savetxt(const char* path, const ArrayC* tensor);
// Over the histogram, for every candidate end bin i from target_bin to its length:
// the histogram cut at i (the cut-off mass added to bin i - 1) against its
// target_bin-bin quantization; ret[0] = the smallest KL divergence, ret[1] = its i.
NORBIX_API int calc_kl(const ArrayC* distrib, int target_bin, ArrayC* ret);
// ret[0] = sum of the positive elements, ret[1] = sum of the negative elements.
NORBIX_API int sum_p_n(const ArrayC* tensor, ArrayC* ret);
