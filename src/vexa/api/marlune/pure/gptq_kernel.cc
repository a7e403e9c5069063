#include "gptq_kernel.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace vx::marlune {

namespace {

// Nearest integer, exact halves up.
template <class T>
inline T round_halves_up(T x) {
  T r = std::nearbyint(x);
  if (std::fabs(r - x) == T(0.5)) r = std::nearbyint(x + T(0.5));
  return r;
}

// x / y with |y| kept at least 1e-15; a zero y counts as positive.
template <class T>
inline T guarded_div(T x, T y) {
  T sign = y > T(0) ? T(1) : (y < T(0) ? T(-1) : T(1));
  T mag = std::fabs(y);
  if (mag < T(1e-15)) mag = T(1e-15);  // NaN stays NaN
  return x / (mag * sign);
}

// w[j] -= e * h[j] (the product rounded, then the difference), vectorised for
// the machine it runs on.
__attribute__((target_clones("avx2", "default"), optimize("O3"))) void sub_scaled(float* w, const float* h, float e,
                                                                                   int64_t n) {
  for (int64_t j = 0; j < n; ++j) {
    const float p = e * h[j];
    w[j] = w[j] - p;
  }
}
__attribute__((target_clones("avx2", "default"), optimize("O3"))) void sub_scaled(double* w, const double* h,
                                                                                   double e, int64_t n) {
  for (int64_t j = 0; j < n; ++j) {
    const double p = e * h[j];
    w[j] = w[j] - p;
  }
}

constexpr int64_t kBlock = 16;  // rows updated together, so each row of Hinv is read once per block

template <class T>
void rows_block(T* W, T* Q, T* newW, const T* S, const T* Z, const T* Hinv, int64_t r0, int64_t r1, int64_t cols,
                T lo, T hi) {
  T err[kBlock];
  for (int64_t i = 0; i < cols; ++i) {
    const T* h = Hinv + i * cols;
    const T d = h[i];
    for (int64_t r = r0; r < r1; ++r) {
      const int64_t at = r * cols + i;
      const T w = W[at];
      newW[at] = w;
      T q = round_halves_up(guarded_div(w - Z[at], S[at]));
      if (q < lo) q = lo;
      if (q > hi) q = hi;
      q = q * S[at];
      q = q + Z[at];
      Q[at] = q;
      err[r - r0] = (w - q) / d;
    }
    for (int64_t r = r0; r < r1; ++r) sub_scaled(W + r * cols + i, h + i, err[r - r0], cols - i);
  }
}

}  // namespace

template <class T>
void gptq_columns(T* W, T* Q, T* newW, const T* S, const T* Z, const T* Hinv, int64_t rows, int64_t cols, T lo,
                  T hi, int threads) {
  if (rows <= 0 || cols <= 0) return;
  const int64_t blocks = (rows + kBlock - 1) / kBlock;
  const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(threads, blocks));
  auto run = [&](int64_t p) {
    for (int64_t b = blocks * p / parts; b < blocks * (p + 1) / parts; ++b)
      rows_block(W, Q, newW, S, Z, Hinv, b * kBlock, std::min(rows, (b + 1) * kBlock), cols, lo, hi);
  };
  std::vector<std::thread> pool;
  int64_t p = 1;
  try {
    for (; p < parts; ++p) pool.emplace_back(run, p);
  } catch (...) {  // no thread to be had: the caller does the rest
    for (; p < parts; ++p) run(p);
  }
  run(0);
  for (auto& t : pool) t.join();
}

template void gptq_columns<float>(float*, float*, float*, const float*, const float*, const float*, int64_t, int64_t,
                                  float, float, int);
template void gptq_columns<double>(double*, double*, double*, const double*, const double*, const double*, int64_t,
                                   int64_t, double, double, int);

}  // namespace vx::marlune
