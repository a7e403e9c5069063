// The inner loops: runs of at most kBlock elements, dense, in the compute type
// T (float or double).  Each has an AVX2 and a baseline build, picked at load.
#pragma once

#include <cstdint>

namespace norbix {

// Element type conversions of one run: `n` elements of type `dt` at `p`, `s`
// bytes apart, to or from dense T.
template <class T> void load_row(int64_t n, const char* p, int64_t s, int dt, T* out);
template <class T> void store_row(int64_t n, const T* in, char* p, int64_t s, int dt);

// Reductions into double accumulators.
template <class T> void dot3_row(int64_t n, const T* u, const T* v, double acc[3]);  // uu, vv, uv
template <class T> double sqdiff_row(int64_t n, const T* u, const T* v);
template <class T> void posneg_row(int64_t n, const T* x, double acc[2]);             // > 0, < 0

// y = (clip(round_even(x / s) + z, lo, hi) - z) * s, with one or per-element s and z.
template <class T> void fake_row(int64_t n, const T* x, T s, T z, T lo, T hi, T* y);
template <class T> void fake_row_each(int64_t n, const T* x, const T* s, const T* z, T lo, T hi, T* y);

enum class Format { kFp16, kBf16, kTf32 };
template <class T> void round_row(Format f, int64_t n, const T* x, T* y);

// Local response normalization: acc += x^2 (sign +1) or acc -= x^2 (sign -1);
// y = x / (bias + k * acc)^beta.
template <class T> void sq_acc_row(int64_t n, const T* x, int sign, double* acc);
template <class T> void lrn_row(int64_t n, const T* x, const double* acc, T k, T beta, T bias, T* y);

}  // namespace norbix
