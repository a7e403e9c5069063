/*
 * Converts strided runs of array elements to and from dense float or double buffers and does the
 * arithmetic on those buffers. load_row brings any readable element type into T, the arithmetic
 * rows see only T, and store_row writes results out with the output's stride. No state is kept
 * between calls: most reductions add to accumulators that the caller owns and must clear, while
 * sqdiff_row returns its sum. The template bodies are visible only here, so the list at the end
 * has to instantiate each row for both types or callers will not link.
 */
#include "rows.h"

#include <cmath>
#include <cstring>

#include "array_c.h"
#include "convert.h"

#define NORBIX_CLONES __attribute__((target_clones("avx2", "default")))

namespace norbix {
namespace {

template <class S>
inline S get(const char* p) {
  S v;
  std::memcpy(&v, p, sizeof(S));  // numpy arrays need not be aligned
  return v;
}
template <class S>
inline void put(char* p, S v) {
  std::memcpy(p, &v, sizeof(S));
}

// A run of S values as T.  Dense runs and every-other-element runs (a view
// taking each second element) get loops of constant stride, which vectorise.
template <class S, class T>
inline void load_as(int64_t n, const char* p, int64_t s, T* __restrict out) {
  if (s == int64_t(sizeof(S)))
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(value_of(get<S>(p + i * sizeof(S))));
  else if (s == int64_t(2 * sizeof(S)))
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(value_of(get<S>(p + i * 2 * sizeof(S))));
  else
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<T>(value_of(get<S>(p + i * s)));
}

}  // namespace

template <class T>
NORBIX_CLONES void load_row(int64_t n, const char* p, int64_t s, int dt, T* out) {
  // The element type is settled once per run, so the copying loop inside has a fixed source type.
  with_element_type(dt, [&](auto type) { load_as<typename decltype(type)::type>(n, p, s, out); });
}

template <class T>
NORBIX_CLONES void store_row(int64_t n, const T* in, char* p, int64_t s, int dt) {
  // A type number outside these three writes nothing and reports nothing, so the caller has to
  // check it beforehand.
  switch (dt) {
    case kF32:
      for (int64_t i = 0; i < n; ++i) put<float>(p + i * s, static_cast<float>(in[i]));
      return;
    case kF64:
      for (int64_t i = 0; i < n; ++i) put<double>(p + i * s, static_cast<double>(in[i]));
      return;
    case kF16:
      // Doubles go to half in one step, because passing through float would round twice: 1 + 2^-11
      // + 2^-40 would first become 1 + 2^-11, then tie down to 1 instead of rounding up to 1 +
      // 2^-10.
      if constexpr (sizeof(T) == 8)
        for (int64_t i = 0; i < n; ++i) put<uint16_t>(p + i * s, double_to_half(in[i]));
      else
        for (int64_t i = 0; i < n; ++i) put<uint16_t>(p + i * s, float_to_half(in[i]));
      return;
  }
}

template <class T>
NORBIX_CLONES void dot3_row(int64_t n, const T* u, const T* v, double acc[3]) {
  // Summing in locals gives the loop plain reduction variables; adding them to acc at the end lets
  // successive runs build one total.
  double uu = 0, vv = 0, uv = 0;
#pragma omp simd reduction(+ : uu, vv, uv)
  for (int64_t i = 0; i < n; ++i) {
    double a = u[i], b = v[i];
    uu += a * a;
    vv += b * b;
    uv += a * b;
  }
  acc[0] += uu;
  acc[1] += vv;
  acc[2] += uv;
}

template <class T>
NORBIX_CLONES double sqdiff_row(int64_t n, const T* u, const T* v) {
  double sum = 0;
#pragma omp simd reduction(+ : sum)
  for (int64_t i = 0; i < n; ++i) {
    // Widening before the subtraction keeps the rounding of a float difference out of the sum.
    double d = double(u[i]) - double(v[i]);
    sum += d * d;
  }
  return sum;
}

template <class T>
NORBIX_CLONES void posneg_row(int64_t n, const T* x, double acc[2]) {
  double pos = 0, neg = 0;
#pragma omp simd reduction(+ : pos, neg)
  for (int64_t i = 0; i < n; ++i) {
    double a = x[i];
    // Zeros and NaNs fail both comparisons and add to neither sum.
    pos += a > 0 ? a : 0.0;
    neg += a < 0 ? a : 0.0;
  }
  acc[0] += pos;
  acc[1] += neg;
}

namespace {
template <class T>
inline T fake_one(T x, T s, T z, T lo, T hi) {
  // With x = 1.3, s = 0.5, z = 10 and the range 0 to 12: 2.6 rounds to 3, plus 10 is 13, clipped
  // to 12, and (12 - 10) * 0.5 gives 1. A NaN fails both clip tests and stays NaN.
  T q = round_even(x / s) + z;
  q = q < lo ? lo : q;
  q = q > hi ? hi : q;
  return (q - z) * s;
}
}  // namespace

template <class T>
NORBIX_CLONES void fake_row(int64_t n, const T* __restrict x, T s, T z, T lo, T hi, T* __restrict y) {
  for (int64_t i = 0; i < n; ++i) y[i] = fake_one(x[i], s, z, lo, hi);
}

template <class T>
NORBIX_CLONES void fake_row_each(int64_t n, const T* __restrict x, const T* __restrict s, const T* __restrict z,
                                 T lo, T hi, T* __restrict y) {
  for (int64_t i = 0; i < n; ++i) y[i] = fake_one(x[i], s[i], z[i], lo, hi);
}

template <class T>
NORBIX_CLONES void round_row(Format f, int64_t n, const T* __restrict x, T* __restrict y) {
  // Choosing the format outside the loops leaves one fixed rounding in each.
  switch (f) {
    case Format::kFp16:
      for (int64_t i = 0; i < n; ++i) y[i] = round_fp16(x[i]);
      return;
    case Format::kBf16:
      for (int64_t i = 0; i < n; ++i) y[i] = round_bf16(x[i]);
      return;
    case Format::kTf32:
      for (int64_t i = 0; i < n; ++i) y[i] = round_tf32(x[i]);
      return;
  }
}

template <class T>
NORBIX_CLONES void sq_acc_row(int64_t n, const T* __restrict x, int sign, double* __restrict acc) {
  double sg = sign;
  for (int64_t i = 0; i < n; ++i) {
    double a = x[i];
    // The square of a float fits a double exactly, so sign -1 takes off the very term that +1
    // added; only the running sum is rounded.
    acc[i] += sg * (a * a);
  }
}

template <class T>
NORBIX_CLONES void lrn_row(int64_t n, const T* __restrict x, const double* __restrict acc, T k, T beta, T bias,
                           T* __restrict y) {
  // With x = 2, acc = 4, k = 0.5, bias = 1 and beta = 0.5 this is 2 / sqrt(3), about 1.155.
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] / std::pow(bias + k * static_cast<T>(acc[i]), beta);
}

#define NORBIX_ROWS(T)                                                                       \
  template void load_row<T>(int64_t, const char*, int64_t, int, T*);                         \
  template void store_row<T>(int64_t, const T*, char*, int64_t, int);                        \
  template void dot3_row<T>(int64_t, const T*, const T*, double[3]);                         \
  template double sqdiff_row<T>(int64_t, const T*, const T*);                                \
  template void posneg_row<T>(int64_t, const T*, double[2]);                                 \
  template void fake_row<T>(int64_t, const T*, T, T, T, T, T*);                              \
  template void fake_row_each<T>(int64_t, const T*, const T*, const T*, T, T, T*);           \
  template void round_row<T>(Format, int64_t, const T*, T*);                                 \
  template void sq_acc_row<T>(int64_t, const T*, int, double*);                              \
  template void lrn_row<T>(int64_t, const T*, const double*, T, T, T, T*);
NORBIX_ROWS(float)
NORBIX_ROWS(double)

}  // namespace norbix
