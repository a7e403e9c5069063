// The column loop of GPTQ rounding on plain row-major arrays.
#pragma once

#include <cstdint>

namespace vx::marlune {

// For each column i in increasing order: the column of W as it stands goes to
// newW; it is rounded onto the grid q * S + Z of its elements (the integer
// nearest to (w - Z) / S, halves up, the divisor kept at least 1e-15 from 0,
// clamped to [lo, hi]) into Q; its error (w - q) / Hinv[i][i] is fed into
// columns i.. of W through row i of Hinv.  Every element goes through the same
// operations, in the same order, as the whole-column tensor form.  W, Q, newW,
// S and Z are rows x cols, Hinv is cols x cols.  Rows are independent: they
// are shared out over up to `threads` threads.
template <class T>
void gptq_columns(T* W, T* Q, T* newW, const T* S, const T* Z, const T* Hinv, int64_t rows, int64_t cols, T lo,
                  T hi, int threads);

extern template void gptq_columns<float>(float*, float*, float*, const float*, const float*, const float*, int64_t,
                                         int64_t, float, float, int);
extern template void gptq_columns<double>(double*, double*, double*, const double*, const double*, const double*,
                                          int64_t, int64_t, double, double, int);

}  // namespace vx::marlune
