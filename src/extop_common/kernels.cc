#include "kernels.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

namespace vx::extop {

// The hot loops are compiled for AVX-512, AVX2 with FMA and the baseline, and
// the loader picks the best one this processor runs.
#define VX_CLONES __attribute__((target_clones("avx512f", "avx2,fma", "default")))
#define VX_INLINE inline __attribute__((always_inline))

static int cores() {
  static const int n = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return n;
}

void parallel_for(int64_t n, double cost, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  constexpr double kGrain = 50e3;  // about 50 microseconds of work is worth a thread
  double want = std::max(1.0, static_cast<double>(n) * cost / kGrain);
  int t = static_cast<int>(std::min<double>({want, static_cast<double>(n), static_cast<double>(cores())}));
  if (t <= 1) {
    fn(0, n);
    return;
  }
  std::vector<std::exception_ptr> errors(t);
  auto chunk = [&](int w) {
    int64_t b = n * w / t, e = n * (w + 1) / t;
    try {
      if (b < e) fn(b, e);
    } catch (...) {
      errors[w] = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(t - 1);
  for (int w = 1; w < t; ++w) {
    try {
      pool.emplace_back(chunk, w);
    } catch (...) {
      chunk(w);  // no thread to be had: do that share here
    }
  }
  chunk(0);
  for (auto& th : pool) th.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// ---------------------------------------------------------------------------
// Matrix product.  Register tiles of MR rows by NR columns, blocked so that a
// KC x NC panel of B stays in cache while the rows of a block pass over it.
namespace {
constexpr int64_t MC = 96, NC = 256, KC = 128;
constexpr int MR = 6, NV = 2;  // register tile: MR rows by NV vectors

typedef float vec_f __attribute__((vector_size(32)));
typedef double vec_d __attribute__((vector_size(32)));
template <class T>
struct VecOf;
template <>
struct VecOf<float> {
  using type = vec_f;
};
template <>
struct VecOf<double> {
  using type = vec_d;
};
template <class T>
using Vec = typename VecOf<T>::type;
template <class T>
constexpr int64_t kLanes = 32 / sizeof(T);
template <class T>
constexpr int64_t kNR = NV * kLanes<T>;

// C[0:R, 0:NR] (+)= A[0:R, 0:k] * B[0:k, 0:NR], accumulators in registers.
template <class T, int R>
VX_INLINE void tile(const T* a, int64_t ar, int64_t ac, const T* b, int64_t ldb, T* c, int64_t ldc, int64_t k,
                    bool add) {
  using V = Vec<T>;
  V acc[R][NV] = {};
  for (int64_t t = 0; t < k; ++t) {
    V bv[NV];
    for (int v = 0; v < NV; ++v) std::memcpy(&bv[v], b + t * ldb + v * kLanes<T>, sizeof(V));
    for (int r = 0; r < R; ++r) {
      const V av = V{} + a[r * ar + t * ac];
      for (int v = 0; v < NV; ++v) acc[r][v] += av * bv[v];
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) {
      T* cp = c + r * ldc + v * kLanes<T>;
      if (add) {
        V old;
        std::memcpy(&old, cp, sizeof(V));
        acc[r][v] += old;
      }
      std::memcpy(cp, &acc[r][v], sizeof(V));
    }
}

template <class T>
VX_INLINE void tile_rows(int64_t rows, const T* a, int64_t ar, int64_t ac, const T* b, int64_t ldb, T* c,
                         int64_t ldc, int64_t k, bool add) {
  switch (rows) {
    case 6: return tile<T, 6>(a, ar, ac, b, ldb, c, ldc, k, add);
    case 5: return tile<T, 5>(a, ar, ac, b, ldb, c, ldc, k, add);
    case 4: return tile<T, 4>(a, ar, ac, b, ldb, c, ldc, k, add);
    case 3: return tile<T, 3>(a, ar, ac, b, ldb, c, ldc, k, add);
    case 2: return tile<T, 2>(a, ar, ac, b, ldb, c, ldc, k, add);
    default: return tile<T, 1>(a, ar, ac, b, ldb, c, ldc, k, add);
  }
}

// One block of C: rows [i0, i1), columns [j0, j1) of batch bt.  Columns
// short of a full tile go through a zero-padded copy of B and of C.
template <class T>
VX_INLINE void gemm_block(const T* A, const T* B, T* C, const Gemm& g, int64_t bt, int64_t i0, int64_t i1,
                          int64_t j0, int64_t j1) {
  constexpr int64_t NR = kNR<T>;
  const T* a = A + bt * g.a_batch;
  const T* b = B + bt * g.b_batch;
  T* c = C + bt * g.m * g.n;
  T bpad[KC * NR];
  T cpad[MR * NR];
  for (int64_t p = 0; p < g.k; p += KC) {
    const int64_t kc = std::min(KC, g.k - p);
    const bool add = p > 0;
    for (int64_t j = j0; j < j1; j += NR) {
      const int64_t nr = std::min(NR, j1 - j);
      const bool full = nr == NR;
      if (!full) {
        std::fill(bpad, bpad + kc * NR, T(0));
        for (int64_t t = 0; t < kc; ++t) std::memcpy(bpad + t * NR, b + (p + t) * g.n + j, sizeof(T) * nr);
      }
      for (int64_t i = i0; i < i1; i += MR) {
        const int64_t mr = std::min<int64_t>(MR, i1 - i);
        const T* at = a + i * g.a_row + p * g.a_col;
        T* ct = c + i * g.n + j;
        if (full) {
          tile_rows<T>(mr, at, g.a_row, g.a_col, b + p * g.n + j, g.n, ct, g.n, kc, add);
          continue;
        }
        for (int64_t r = 0; r < mr; ++r)
          for (int64_t q = 0; q < NR; ++q) cpad[r * NR + q] = add && q < nr ? ct[r * g.n + q] : T(0);
        tile_rows<T>(mr, at, g.a_row, g.a_col, bpad, NR, cpad, NR, kc, add);
        for (int64_t r = 0; r < mr; ++r) std::memcpy(ct + r * g.n, cpad + r * NR, sizeof(T) * nr);
      }
    }
  }
}

VX_CLONES void gemm_block_f(const float* A, const float* B, float* C, const Gemm& g, int64_t bt, int64_t i0,
                            int64_t i1, int64_t j0, int64_t j1) {
  gemm_block<float>(A, B, C, g, bt, i0, i1, j0, j1);
}
VX_CLONES void gemm_block_d(const double* A, const double* B, double* C, const Gemm& g, int64_t bt, int64_t i0,
                            int64_t i1, int64_t j0, int64_t j1) {
  gemm_block<double>(A, B, C, g, bt, i0, i1, j0, j1);
}

template <class T, class F>
void gemm_run(const T* a, const T* b, T* c, const Gemm& g, F block) {
  if (g.m == 0 || g.n == 0 || g.batch == 0) return;
  if (g.k == 0) {
    std::fill(c, c + g.batch * g.m * g.n, T(0));
    return;
  }
  const int64_t mb = (g.m + MC - 1) / MC, nb = (g.n + NC - 1) / NC;
  const double cost = static_cast<double>(std::min(g.m, MC)) * std::min(g.n, NC) * g.k / 20.0;
  parallel_for(g.batch * mb * nb, cost, [&](int64_t lo, int64_t hi) {
    for (int64_t t = lo; t < hi; ++t) {
      const int64_t bt = t / (mb * nb), ib = (t / nb) % mb, jb = t % nb;
      block(a, b, c, g, bt, ib * MC, std::min(g.m, (ib + 1) * MC), jb * NC, std::min(g.n, (jb + 1) * NC));
    }
  });
}
}  // namespace

void gemm(const float* a, const float* b, float* c, const Gemm& g) { gemm_run(a, b, c, g, gemm_block_f); }
void gemm(const double* a, const double* b, double* c, const Gemm& g) { gemm_run(a, b, c, g, gemm_block_d); }

// ---------------------------------------------------------------------------
// Reductions along len.  With inner == 1 a slice is one contiguous row; with
// inner > 1 a task takes a chunk of IC neighbouring slices and walks the len
// rows once per pass, so every access is contiguous.
namespace {
constexpr int64_t IC = 64;

// Tasks of a split: one per row, or one per (outer, chunk of inner).
struct Tasks {
  int64_t count, chunks;
  explicit Tasks(const Slices& s) : count(0), chunks(s.inner == 1 ? 1 : (s.inner + IC - 1) / IC) {
    count = s.outer * chunks;
  }
};

template <class T>
VX_INLINE T max_nan(T m, T v) {
  return (v > m || v != v) ? v : m;  // a NaN wins, as numpy's maximum
}

template <class T>
VX_INLINE T sigmoid(T v) {
  if (v >= 0) return T(1) / (T(1) + std::exp(-v));
  const T e = std::exp(v);
  return e / (T(1) + e);
}

template <class T>
void softmax_chunk(const T* x, T* y, const Slices& s, int64_t o, int64_t i0, int64_t w, bool scaled, T sc) {
  T mx[IC];
  double sum[IC];
  std::fill(mx, mx + w, -std::numeric_limits<T>::infinity());
  std::fill(sum, sum + w, 0.0);
  const int64_t base = o * s.len * s.inner + i0;
  for (int64_t l = 0; l < s.len; ++l) {
    const T* xr = x + base + l * s.inner;
    for (int64_t i = 0; i < w; ++i) mx[i] = max_nan(mx[i], scaled ? T(xr[i] * sc) : xr[i]);
  }
  for (int64_t l = 0; l < s.len; ++l) {
    const T* xr = x + base + l * s.inner;
    T* yr = y + base + l * s.inner;
    for (int64_t i = 0; i < w; ++i) {
      const T t = scaled ? T(xr[i] * sc) : xr[i];
      const T e = std::exp(T(t - mx[i]));
      yr[i] = e;
      sum[i] += e;
    }
  }
  for (int64_t l = 0; l < s.len; ++l) {
    T* yr = y + base + l * s.inner;
    for (int64_t i = 0; i < w; ++i) yr[i] = yr[i] / T(sum[i]);
  }
}

template <class T>
void softmax_row(const T* x, T* y, int64_t len, bool scaled, T sc) {
  T mx = -std::numeric_limits<T>::infinity();
  for (int64_t l = 0; l < len; ++l) mx = max_nan(mx, scaled ? T(x[l] * sc) : x[l]);
  double sum = 0;
  for (int64_t l = 0; l < len; ++l) {
    const T t = scaled ? T(x[l] * sc) : x[l];
    y[l] = std::exp(T(t - mx));
    sum += y[l];
  }
  const T s = T(sum);
  for (int64_t l = 0; l < len; ++l) y[l] = y[l] / s;
}

// The masked form, one slice at a time (stride `st` between its positions).
template <class T>
void masked_slice(const T* x, const uint8_t* ex, T* y, int64_t len, int64_t st) {
  constexpr T kMinus = T(-65536.0);
  T mx = -std::numeric_limits<T>::infinity();
  for (int64_t l = 0; l < len; ++l) mx = max_nan(mx, ex[l * st] ? kMinus : x[l * st]);
  double sum = 0;
  bool all_zero = true;
  for (int64_t l = 0; l < len; ++l) {
    const T e = ex[l * st] ? T(0) : std::exp(T(x[l * st] - mx));
    y[l * st] = e;
    sum += e;
    all_zero = all_zero && (e <= T(1e-8));
  }
  if (all_zero) {
    // Nothing survives in this slice: spread it evenly instead of 0 / 0.
    sum = 0;
    for (int64_t l = 0; l < len; ++l) {
      y[l * st] = T(y[l * st] + T(1e-6));
      sum += y[l * st];
    }
  }
  const T s = T(sum);
  for (int64_t l = 0; l < len; ++l) y[l * st] = y[l * st] / s;
}

// Statistics of one slice -> (shift, div) with y = (x - shift) / div, or
// y = x * (1 / div) for the reciprocal form.
struct Stat {
  double shift, div;
};

template <class T>
VX_INLINE Stat stat_of(Norm mode, double s1, double s2, int64_t len, double eps) {
  const double n = static_cast<double>(len);
  switch (mode) {
    case Norm::layer:  // s1: mean (already), s2: sum of squared deviations
      return {s1, std::sqrt(s2 / n + eps)};
    case Norm::rms:
    case Norm::rms_recip:
      return {0.0, std::sqrt(s2 / n + eps)};
    case Norm::mean_var: {
      const double m = s1 / n;
      double var = s2 / n - m * m;
      if (var < 0) var = 0;  // rounding can take E[x^2] - E[x]^2 below zero
      return {m, std::sqrt(var + eps)};
    }
    case Norm::pixel:
      return {0.0, std::sqrt(s2 + eps)};
    case Norm::l1:
      return {0.0, (s1 != s1 || s1 >= eps) ? s1 : eps};
    case Norm::l2: {
      const double r = std::sqrt(s2);
      return {0.0, (r != r || r >= eps) ? r : eps};
    }
  }
  return {0.0, 1.0};
}

template <class T>
VX_INLINE T apply(Norm mode, T v, const Stat& st) {
  if (mode == Norm::rms_recip) return T(v * T(1.0 / st.div));
  return T(T(v - T(st.shift)) / T(st.div));
}

template <class T>
VX_INLINE T affine(T v, const Bview<T>& w, const Bview<T>& b, int64_t wo, int64_t bo) {
  if (w.p) v = T(v * w.p[wo]);
  if (b.p) v = T(v + b.p[bo]);
  return v;
}

template <class T>
void norm_chunk(const T* x, T* y, const Slices& s, Norm mode, double eps, const Bview<T>& w, const Bview<T>& b,
                int64_t o, int64_t i0, int64_t iw) {
  double s1[IC], s2[IC];
  Stat st[IC];
  std::fill(s1, s1 + iw, 0.0);
  std::fill(s2, s2 + iw, 0.0);
  const int64_t base = o * s.len * s.inner + i0;
  const bool centred = mode == Norm::layer;
  for (int64_t l = 0; l < s.len; ++l) {
    const T* xr = x + base + l * s.inner;
    for (int64_t i = 0; i < iw; ++i) {
      const double v = xr[i];
      s1[i] += mode == Norm::l1 ? std::fabs(v) : v;
      if (!centred) s2[i] += v * v;
    }
  }
  if (centred) {
    for (int64_t i = 0; i < iw; ++i) s1[i] = static_cast<double>(T(s1[i] / static_cast<double>(s.len)));
    for (int64_t l = 0; l < s.len; ++l) {
      const T* xr = x + base + l * s.inner;
      for (int64_t i = 0; i < iw; ++i) {
        const double c = T(xr[i] - T(s1[i]));
        s2[i] += c * c;
      }
    }
  }
  for (int64_t i = 0; i < iw; ++i) st[i] = stat_of<T>(mode, s1[i], s2[i], s.len, eps);
  const int64_t wo = w.p ? w.off(o) + i0 * w.istride : 0, bo = b.p ? b.off(o) + i0 * b.istride : 0;
  for (int64_t l = 0; l < s.len; ++l) {
    const T* xr = x + base + l * s.inner;
    T* yr = y + base + l * s.inner;
    for (int64_t i = 0; i < iw; ++i)
      yr[i] = affine(apply(mode, xr[i], st[i]), w, b, wo + l * w.lstride + i * w.istride,
                     bo + l * b.lstride + i * b.istride);
  }
}

template <class T>
void norm_row(const T* x, T* y, int64_t len, Norm mode, double eps, const Bview<T>& w, const Bview<T>& b, int64_t o) {
  double s1 = 0, s2 = 0;
  if (mode == Norm::layer) {
    for (int64_t l = 0; l < len; ++l) s1 += x[l];
    s1 = static_cast<double>(T(s1 / static_cast<double>(len)));
    for (int64_t l = 0; l < len; ++l) {
      const double c = T(x[l] - T(s1));
      s2 += c * c;
    }
  } else if (mode == Norm::l1) {
    for (int64_t l = 0; l < len; ++l) s1 += std::fabs(static_cast<double>(x[l]));
  } else {
    for (int64_t l = 0; l < len; ++l) {
      const double v = x[l];
      s1 += v;
      s2 += v * v;
    }
  }
  const Stat st = stat_of<T>(mode, s1, s2, len, eps);
  const int64_t wo = w.p ? w.off(o) : 0, bo = b.p ? b.off(o) : 0;
  if (!w.p && !b.p) {
    for (int64_t l = 0; l < len; ++l) y[l] = apply(mode, x[l], st);
    return;
  }
  for (int64_t l = 0; l < len; ++l)
    y[l] = affine(apply(mode, x[l], st), w, b, wo + l * w.lstride, bo + l * b.lstride);
}

template <class T>
void glu_part(const T* x, T* y, const Slices& s, int64_t lo, int64_t hi) {
  const int64_t h = s.len / 2;
  for (int64_t o = lo; o < hi; ++o) {
    const T* a = x + o * s.len * s.inner;
    const T* g = a + h * s.inner;
    T* out = y + o * h * s.inner;
    for (int64_t e = 0; e < h * s.inner; ++e) out[e] = T(a[e] * sigmoid(g[e]));
  }
}
}  // namespace

template <class T>
void softmax(const T* x, T* y, const Slices& s, bool scaled, double scale) {
  const T sc = static_cast<T>(scale);
  const Tasks tk(s);
  parallel_for(tk.count, static_cast<double>(s.len) * std::min(s.inner, IC) * 4, [&](int64_t lo, int64_t hi) {
    for (int64_t t = lo; t < hi; ++t) {
      const int64_t o = t / tk.chunks, i0 = (t % tk.chunks) * IC;
      if (s.inner == 1)
        softmax_row(x + o * s.len, y + o * s.len, s.len, scaled, sc);
      else
        softmax_chunk(x, y, s, o, i0, std::min(IC, s.inner - i0), scaled, sc);
    }
  });
}

template <class T>
void masked_softmax(const T* x, const uint8_t* ex, T* y, const Slices& s) {
  const int64_t slices = s.outer * s.inner;
  parallel_for(slices, static_cast<double>(s.len) * 5, [&](int64_t lo, int64_t hi) {
    for (int64_t t = lo; t < hi; ++t) {
      const int64_t o = t / s.inner, i = t % s.inner;
      const int64_t base = o * s.len * s.inner + i;
      masked_slice(x + base, ex + base, y + base, s.len, s.inner);
    }
  });
}

template <class T>
void normalize(const T* x, T* y, const Slices& s, Norm mode, double eps, const Bview<T>& w, const Bview<T>& b) {
  const Tasks tk(s);
  parallel_for(tk.count, static_cast<double>(s.len) * std::min(s.inner, IC) * 1.5, [&](int64_t lo, int64_t hi) {
    for (int64_t t = lo; t < hi; ++t) {
      const int64_t o = t / tk.chunks, i0 = (t % tk.chunks) * IC;
      if (s.inner == 1)
        norm_row(x + o * s.len, y + o * s.len, s.len, mode, eps, w, b, o);
      else
        norm_chunk(x, y, s, mode, eps, w, b, o, i0, std::min(IC, s.inner - i0));
    }
  });
}

template <class T>
void glu(const T* x, T* y, const Slices& s) {
  parallel_for(s.outer, static_cast<double>(s.len) * s.inner * 4,
               [&](int64_t lo, int64_t hi) { glu_part(x, y, s, lo, hi); });
}

template void softmax<float>(const float*, float*, const Slices&, bool, double);
template void softmax<double>(const double*, double*, const Slices&, bool, double);
template void masked_softmax<float>(const float*, const uint8_t*, float*, const Slices&);
template void masked_softmax<double>(const double*, const uint8_t*, double*, const Slices&);
template void normalize<float>(const float*, float*, const Slices&, Norm, double, const Bview<float>&,
                               const Bview<float>&);
template void normalize<double>(const double*, double*, const Slices&, Norm, double, const Bview<double>&,
                                const Bview<double>&);
template void glu<float>(const float*, float*, const Slices&);
template void glu<double>(const double*, double*, const Slices&);

// ---------------------------------------------------------------------------
namespace {
template <class U>
void window_plane(const U* x, U* y, int64_t nh, int64_t sh, int64_t nw, int64_t sw, Window mode) {
  const int64_t W = nw * sw, win = sh * sw;
  switch (mode) {
    case Window::partition:  // y[i*nw + j][a*sw + b] = x[i*sh + a][j*sw + b]
      for (int64_t i = 0; i < nh; ++i)
        for (int64_t a = 0; a < sh; ++a)
          for (int64_t j = 0; j < nw; ++j)
            std::memcpy(y + (i * nw + j) * win + a * sw, x + (i * sh + a) * W + j * sw, sizeof(U) * sw);
      break;
    case Window::reverse:  // the inverse of partition
      for (int64_t i = 0; i < nh; ++i)
        for (int64_t a = 0; a < sh; ++a)
          for (int64_t j = 0; j < nw; ++j)
            std::memcpy(y + (i * sh + a) * W + j * sw, x + (i * nw + j) * win + a * sw, sizeof(U) * sw);
      break;
    case Window::partition_num_first:  // y[i*nw + j][a*sw + b] = x[a*nh + i][b*nw + j]
      for (int64_t a = 0; a < sh; ++a)
        for (int64_t i = 0; i < nh; ++i) {
          const U* row = x + (a * nh + i) * W;
          for (int64_t b = 0; b < sw; ++b)
            for (int64_t j = 0; j < nw; ++j) y[(i * nw + j) * win + a * sw + b] = row[b * nw + j];
        }
      break;
  }
}

template <class U>
void window_typed(const void* x, void* y, int64_t planes, int64_t nh, int64_t sh, int64_t nw, int64_t sw,
                  Window mode) {
  const int64_t n = nh * sh * nw * sw;
  const U* xs = static_cast<const U*>(x);
  U* ys = static_cast<U*>(y);
  parallel_for(planes, static_cast<double>(n) * (mode == Window::partition_num_first ? 1.0 : 0.3), [&](int64_t lo, int64_t hi) {
    for (int64_t p = lo; p < hi; ++p) window_plane(xs + p * n, ys + p * n, nh, sh, nw, sw, mode);
  });
}
}  // namespace

void window(const void* x, void* y, int64_t planes, int64_t nh, int64_t sh, int64_t nw, int64_t sw, size_t item,
            Window mode) {
  switch (item) {
    case 1: return window_typed<uint8_t>(x, y, planes, nh, sh, nw, sw, mode);
    case 2: return window_typed<uint16_t>(x, y, planes, nh, sh, nw, sw, mode);
    case 4: return window_typed<uint32_t>(x, y, planes, nh, sh, nw, sw, mode);
    case 8: return window_typed<uint64_t>(x, y, planes, nh, sh, nw, sw, mode);
  }
}

}  // namespace vx::extop
