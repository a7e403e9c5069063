#include "gptq_kernel.h"

#include <algorithm>
#include <atomic>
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
// the machine it runs on; never fused into one rounding.
#define VX_GPTQ_LOOP __attribute__((target_clones("avx2", "default"), optimize("O3", "fp-contract=off")))
VX_GPTQ_LOOP void sub_scaled(float* w, const float* h, float e, int64_t n) {
  for (int64_t j = 0; j < n; ++j) {
    const float p = e * h[j];
    w[j] = w[j] - p;
  }
}
VX_GPTQ_LOOP void sub_scaled(double* w, const double* h, double e, int64_t n) {
  for (int64_t j = 0; j < n; ++j) {
    const double p = e * h[j];
    w[j] = w[j] - p;
  }
}

constexpr int64_t kChunk = 64;  // columns of one row kept at hand while a panel's updates go in

// w[j] -= e[i] * h[i * ld + j] for i = 0 .. k-1 in this order, for j < n: the
// updates of k consecutive columns, one after the other, as the column loop
// makes them.
template <class T>
VX_GPTQ_LOOP void sub_panel_chunk(T* w, const T* h, int64_t ld, const T* e, int64_t k) {
  T acc[kChunk];
  for (int64_t j = 0; j < kChunk; ++j) acc[j] = w[j];
  for (int64_t i = 0; i < k; ++i) {
    const T ei = e[i];
    const T* hi = h + i * ld;
    for (int64_t j = 0; j < kChunk; ++j) {
      const T p = ei * hi[j];
      acc[j] = acc[j] - p;
    }
  }
  for (int64_t j = 0; j < kChunk; ++j) w[j] = acc[j];
}
constexpr int64_t kBlock = 16;  // rows settled together, so each row of Hinv is read once per block
constexpr int64_t kPanel = 32;  // columns settled before the columns after them take their updates

// Rows r0..r1 through every column.  The columns go in panels: within a panel
// column by column, each column's update reaching the panel's later columns;
// then the columns after the panel take the panel's updates in column order.
// Every element thus sees the same updates in the same order as in the plain
// column loop, only fewer passes over the rows.
template <class T>
void rows_block(T* W, T* Q, T* newW, const T* S, const T* Z, const T* Hinv, int64_t r0, int64_t r1, int64_t cols,
                T lo, T hi) {
  T err[kBlock][kPanel];
  for (int64_t c0 = 0; c0 < cols; c0 += kPanel) {
    const int64_t c1 = std::min(cols, c0 + kPanel);
    for (int64_t i = c0; i < c1; ++i) {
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
        const T e = (w - q) / d;
        err[r - r0][i - c0] = e;
        sub_scaled(W + at, h + i, e, c1 - i);
      }
    }
    // the columns after the panel, a chunk at a time (its rows of Hinv at hand for every row)
    const T* h = Hinv + c0 * cols;
    int64_t j = c1;
    for (; j + kChunk <= cols; j += kChunk)
      for (int64_t r = r0; r < r1; ++r) sub_panel_chunk(W + r * cols + j, h + j, cols, err[r - r0], c1 - c0);
    if (j < cols)
      for (int64_t r = r0; r < r1; ++r)
        for (int64_t i = 0; i < c1 - c0; ++i) sub_scaled(W + r * cols + j, h + i * cols + j, err[r - r0][i], cols - j);
  }
}

}  // namespace

template <class T>
void gptq_columns(T* W, T* Q, T* newW, const T* S, const T* Z, const T* Hinv, int64_t rows, int64_t cols, T lo,
                  T hi, int threads) {
  if (rows <= 0 || cols <= 0) return;
  const int64_t blocks = (rows + kBlock - 1) / kBlock;
  const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(threads, blocks));
  // Blocks are handed out one at a time: a thread the machine holds back does fewer.
  std::atomic<int64_t> next{0};
  auto run = [&] {
    for (int64_t b; (b = next.fetch_add(1)) < blocks;)
      rows_block(W, Q, newW, S, Z, Hinv, b * kBlock, std::min(rows, (b + 1) * kBlock), cols, lo, hi);
  };
  std::vector<std::thread> pool;
  try {
    for (int64_t p = 1; p < parts; ++p) pool.emplace_back(run);
  } catch (...) {  // no further thread to be had: those running and the caller do the rest
  }
  run();
  for (auto& t : pool) t.join();
}

template void gptq_columns<float>(float*, float*, float*, const float*, const float*, const float*, int64_t, int64_t,
                                  float, float, int);
template void gptq_columns<double>(double*, double*, double*, const double*, const double*, const double*, int64_t,
                                   int64_t, double, double, int);

}  // namespace vx::marlune
