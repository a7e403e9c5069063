#include "kernels.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

#include <unistd.h>

namespace vx::extop {

// The hot loops are compiled for AVX-512, AVX2 and the baseline, and the
// loader picks the best one this processor runs.
#define VX_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#define VX_INLINE inline __attribute__((always_inline))

static int cores() {
  static const int n = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return n;
}

namespace {
// Worker threads that wait for work, made on the first call that wants them
// and kept for the life of the process: starting threads costs far more here
// than the kernels' shares of work.  A process made by fork() gets a pool of
// its own on its first call.  While one call runs on the pool, a concurrent
// call (another interpreter thread with the lock released) runs on its own
// thread instead of waiting.
class Pool {
 public:
  struct Batch {
    const std::function<void(int64_t)>* fn;
    int64_t total;
    std::atomic<int64_t> next{0};
    std::mutex err_mu;
    std::exception_ptr err;
  };

  static Pool* get() {
    static std::mutex mu;
    static Pool* pool = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lk(mu);
    if (!pool || owner != getpid()) {
      pool = new Pool(cores() - 1);  // never freed: detached workers may outlive static destruction
      owner = getpid();
    }
    return pool;
  }

  // fn(0 .. total-1), on this thread and up to total - 1 workers, each woken
  // by itself; false when the pool is busy with another call.
  bool run(int64_t total, const std::function<void(int64_t)>& fn) {
    std::unique_lock<std::mutex> submit(submit_mu_, std::try_to_lock);
    if (!submit.owns_lock()) return false;
    Batch b;
    b.fn = &fn;
    b.total = total;
    int wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      cur_ = &b;
      wake = tickets_ = static_cast<int>(std::min<int64_t>(total - 1, workers_));
    }
    for (int i = 0; i < wake; ++i) wake_.notify_one();
    drain(&b);
    {
      std::unique_lock<std::mutex> lk(mu_);
      cur_ = nullptr;
      tickets_ = 0;  // a worker that wakes from now on goes back to sleep
      idle_.wait(lk, [&] { return holders_ == 0; });
    }
    if (b.err) std::rethrow_exception(b.err);
    return true;
  }

 private:
  explicit Pool(int workers) {
    for (int w = 0; w < workers; ++w) {
      try {
        std::thread([this] { loop(); }).detach();
        ++workers_;
      } catch (...) {
        break;  // fewer workers; the calling thread still does every share left
      }
    }
  }

  static void drain(Batch* b) {
    for (int64_t i; (i = b->next.fetch_add(1)) < b->total;) {
      try {
        (*b->fn)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lk(b->err_mu);
        if (!b->err) b->err = std::current_exception();
      }
    }
  }

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return tickets_ > 0; });
      --tickets_;
      Batch* b = cur_;
      ++holders_;
      lk.unlock();
      drain(b);
      lk.lock();
      if (--holders_ == 0) idle_.notify_all();
    }
  }

  std::mutex submit_mu_, mu_;
  std::condition_variable wake_, idle_;
  Batch* cur_ = nullptr;
  int workers_ = 0, tickets_ = 0, holders_ = 0;
};
}  // namespace

void parallel_for(int64_t n, double cost, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  constexpr double kGrain = 150e3;  // about 150 microseconds of work is worth a share
  double want = std::max(1.0, static_cast<double>(n) * cost / kGrain);
  const int64_t t = static_cast<int64_t>(std::min<double>({want, static_cast<double>(n), 4.0 * cores()}));
  if (t <= 1 || cores() <= 1) {
    fn(0, n);
    return;
  }
  auto share = [&](int64_t w) {
    const int64_t b = n * w / t, e = n * (w + 1) / t;
    if (b < e) fn(b, e);
  };
  if (!Pool::get()->run(t, share)) fn(0, n);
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

// One block of C: rows [i0, i1), columns [j0, j1) of batch bt.  Each KC x NC
// panel of B is first copied into `pack`, 64-byte aligned, its rows padded
// with zeros to whole tiles; a tile short of NR columns is written through a
// padded copy of its part of C.
template <class T>
VX_INLINE void gemm_block(const T* A, const T* B, T* C, const Gemm& g, int64_t bt, int64_t i0, int64_t i1,
                          int64_t j0, int64_t j1, T* pack) {
  constexpr int64_t NR = kNR<T>;
  const T* a = A + bt * g.a_batch;
  const T* b = B + bt * g.b_batch;
  T* c = C + bt * g.m * g.n;
  const int64_t nc = j1 - j0, ncp = (nc + NR - 1) / NR * NR;
  alignas(64) T cpad[MR * NR];
  for (int64_t p = 0; p < g.k; p += KC) {
    const int64_t kc = std::min(KC, g.k - p);
    const bool add = p > 0;
    for (int64_t t = 0; t < kc; ++t) {
      std::memcpy(pack + t * ncp, b + (p + t) * g.n + j0, sizeof(T) * nc);
      std::fill(pack + t * ncp + nc, pack + (t + 1) * ncp, T(0));
    }
    for (int64_t jr = 0; jr < nc; jr += NR) {
      const int64_t nr = std::min(NR, nc - jr);
      for (int64_t i = i0; i < i1; i += MR) {
        const int64_t mr = std::min<int64_t>(MR, i1 - i);
        const T* at = a + i * g.a_row + p * g.a_col;
        T* ct = c + i * g.n + j0 + jr;
        if (nr == NR) {
          tile_rows<T>(mr, at, g.a_row, g.a_col, pack + jr, ncp, ct, g.n, kc, add);
          continue;
        }
        for (int64_t r = 0; r < mr; ++r)
          for (int64_t q = 0; q < NR; ++q) cpad[r * NR + q] = add && q < nr ? ct[r * g.n + q] : T(0);
        tile_rows<T>(mr, at, g.a_row, g.a_col, pack + jr, ncp, cpad, NR, kc, add);
        for (int64_t r = 0; r < mr; ++r) std::memcpy(ct + r * g.n, cpad + r * NR, sizeof(T) * nr);
      }
    }
  }
}

VX_CLONES void gemm_block_f(const float* A, const float* B, float* C, const Gemm& g, int64_t bt, int64_t i0,
                            int64_t i1, int64_t j0, int64_t j1, float* pack) {
  gemm_block<float>(A, B, C, g, bt, i0, i1, j0, j1, pack);
}
VX_CLONES void gemm_block_d(const double* A, const double* B, double* C, const Gemm& g, int64_t bt, int64_t i0,
                            int64_t i1, int64_t j0, int64_t j1, double* pack) {
  gemm_block<double>(A, B, C, g, bt, i0, i1, j0, j1, pack);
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
    constexpr size_t bytes = sizeof(T) * KC * (NC + kNR<T>);
    std::unique_ptr<T, decltype(&std::free)> pack(static_cast<T*>(std::aligned_alloc(64, bytes)), &std::free);
    if (!pack) throw std::bad_alloc();
    for (int64_t t = lo; t < hi; ++t) {
      const int64_t bt = t / (mb * nb), ib = (t / nb) % mb, jb = t % nb;
      block(a, b, c, g, bt, ib * MC, std::min(g.m, (ib + 1) * MC), jb * NC, std::min(g.n, (jb + 1) * NC),
            pack.get());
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

// exp for float without branches, so that loops calling it vectorise: 2^n *
// p(r) with x = n ln2 + r, |r| <= ln2 / 2, p of degree 7 (within 2 ulp).
// Results below the normal range flush to 0; overflow gives inf; NaN stays.
VX_INLINE float exp_(float x) {
  const float c = std::min(std::max(x, -87.33f), 88.72f);
  const float magic = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const float t = c * 1.44269504f + magic;
  // The exponent n is added to p's bits in unsigned arithmetic: for a NaN
  // argument n is garbage (the result is x itself), and must not overflow.
  uint32_t tb;
  std::memcpy(&tb, &t, 4);
  const uint32_t n = tb - 0x4B400000u;
  const float fn = t - magic;
  const float r = (c - fn * 0.693145752f) - fn * 1.42860677e-6f;
  float p = 1.98412698e-4f;
  p = p * r + 1.38888889e-3f;
  p = p * r + 8.33333333e-3f;
  p = p * r + 4.16666667e-2f;
  p = p * r + 1.66666667e-1f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  uint32_t pb;
  std::memcpy(&pb, &p, 4);
  pb += n << 23;
  float e;
  std::memcpy(&e, &pb, 4);
  e = x < -87.33f ? 0.0f : e;
  e = x > 88.72f ? std::numeric_limits<float>::infinity() : e;
  return x != x ? x : e;
}
VX_INLINE double exp_(double x) { return std::exp(x); }

template <class T>
VX_INLINE T sigmoid(T v) {
  return T(1) / (T(1) + exp_(-v));
}

template <class T, bool Scaled>
VX_CLONES void softmax_chunk(const T* x, T* y, const Slices& s, int64_t o, int64_t i0, int64_t w, T sc) {
  T mx[IC];
  double sum[IC];
  std::fill(mx, mx + w, -std::numeric_limits<T>::infinity());
  std::fill(sum, sum + w, 0.0);
  const int64_t base = o * s.len * s.inner + i0;
  auto value = [sc](T v) { return Scaled ? T(v * sc) : v; };
  for (int64_t l = 0; l < s.len; ++l) {
    const T* xr = x + base + l * s.inner;
    for (int64_t i = 0; i < w; ++i) mx[i] = max_nan(mx[i], value(xr[i]));
  }
  for (int64_t l = 0; l < s.len; ++l) {
    const T* xr = x + base + l * s.inner;
    T* yr = y + base + l * s.inner;
    for (int64_t i = 0; i < w; ++i) {
      const T e = exp_(T(value(xr[i]) - mx[i]));
      yr[i] = e;
      sum[i] += e;
    }
  }
  T div[IC];
  for (int64_t i = 0; i < w; ++i) div[i] = T(sum[i]);
  for (int64_t l = 0; l < s.len; ++l) {
    T* yr = y + base + l * s.inner;
    for (int64_t i = 0; i < w; ++i) yr[i] = yr[i] / div[i];
  }
}

// Largest value of a row; NaN when the row holds one, as numpy's max.
template <class T, class F>
VX_INLINE T row_max(int64_t len, F value) {
  T mx = -std::numeric_limits<T>::infinity();
  int nan = 0;
#pragma omp simd reduction(max : mx) reduction(| : nan)
  for (int64_t l = 0; l < len; ++l) {
    const T v = value(l);
    mx = v > mx ? v : mx;
    nan |= v != v;
  }
  return nan ? std::numeric_limits<T>::quiet_NaN() : mx;
}

template <class T>
VX_CLONES void softmax_row(const T* x, T* y, int64_t len, bool scaled, T sc) {
  const T mx = scaled ? row_max<T>(len, [&](int64_t l) { return T(x[l] * sc); })
                      : row_max<T>(len, [&](int64_t l) { return x[l]; });
  double sum = 0;
  if (scaled) {
#pragma omp simd reduction(+ : sum)
    for (int64_t l = 0; l < len; ++l) {
      y[l] = exp_(T(T(x[l] * sc) - mx));
      sum += y[l];
    }
  } else {
#pragma omp simd reduction(+ : sum)
    for (int64_t l = 0; l < len; ++l) {
      y[l] = exp_(T(x[l] - mx));
      sum += y[l];
    }
  }
  const T s = T(sum);
  for (int64_t l = 0; l < len; ++l) y[l] = y[l] / s;
}

// c ? a : b for a mask byte of 0 or 1, by bits, so that it vectorises.
template <class T>
VX_INLINE T pick(uint8_t c, T a, T b) {
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  U ua, ub;
  std::memcpy(&ua, &a, sizeof(T));
  std::memcpy(&ub, &b, sizeof(T));
  const U m = U(0) - U(c);
  const U r = (ua & m) | (ub & ~m);
  T out;
  std::memcpy(&out, &r, sizeof(T));
  return out;
}

// The masked form of a contiguous row.  The row is first copied into y with
// -65536 at the excluded positions.  When the largest value stays far above
// -65536, the exponential of every excluded position underflows to exactly 0
// by itself; otherwise (a row excluded entirely, or values near -65536) they
// are set to 0 one by one.
template <class T>
VX_CLONES void masked_row(const T* x, const uint8_t* ex, T* y, int64_t len) {
  constexpr T kMinus = T(-65536.0), kFar = T(-64536.0);
  for (int64_t l = 0; l < len; ++l) y[l] = pick(ex[l], kMinus, x[l]);
  const T mx = row_max<T>(len, [&](int64_t l) { return y[l]; });
  double sum = 0;
  int all_zero = 1;
  if (mx > kFar || mx != mx) {
#pragma omp simd reduction(+ : sum) reduction(& : all_zero)
    for (int64_t l = 0; l < len; ++l) {
      const T e = exp_(T(y[l] - mx));
      y[l] = e;
      sum += e;
      all_zero &= e <= T(1e-8);
    }
  } else {
    for (int64_t l = 0; l < len; ++l) {
      const T e = ex[l] ? T(0) : exp_(T(y[l] - mx));
      y[l] = e;
      sum += e;
      all_zero &= e <= T(1e-8);
    }
  }
  if (all_zero) {
    // Nothing survives in this slice: spread it evenly instead of 0 / 0.
    sum = 0;
    for (int64_t l = 0; l < len; ++l) {
      y[l] = T(y[l] + T(1e-6));
      sum += y[l];
    }
  }
  const T s = T(sum);
  for (int64_t l = 0; l < len; ++l) y[l] = y[l] / s;
}

// The masked form of IC neighbouring slices along a non-last axis.
template <class T>
VX_CLONES void masked_chunk(const T* x, const uint8_t* ex, T* y, const Slices& s, int64_t o, int64_t i0,
                            int64_t w) {
  constexpr T kMinus = T(-65536.0);
  T mx[IC], div[IC];
  double sum[IC], spread[IC];
  int zero[IC];
  std::fill(mx, mx + w, -std::numeric_limits<T>::infinity());
  std::fill(sum, sum + w, 0.0);
  std::fill(spread, spread + w, 0.0);
  std::fill(zero, zero + w, 1);
  const int64_t base = o * s.len * s.inner + i0;
  for (int64_t l = 0; l < s.len; ++l) {
    const T* xr = x + base + l * s.inner;
    const uint8_t* er = ex + base + l * s.inner;
    for (int64_t i = 0; i < w; ++i) mx[i] = max_nan(mx[i], pick(er[i], kMinus, xr[i]));
  }
  for (int64_t l = 0; l < s.len; ++l) {
    const T* xr = x + base + l * s.inner;
    const uint8_t* er = ex + base + l * s.inner;
    T* yr = y + base + l * s.inner;
    for (int64_t i = 0; i < w; ++i) {
      const T e = pick(er[i], T(0), exp_(T(xr[i] - mx[i])));
      yr[i] = e;
      sum[i] += e;
      zero[i] &= e <= T(1e-8);
    }
  }
  const bool any_zero = std::any_of(zero, zero + w, [](int z) { return z != 0; });
  if (any_zero)  // slices where nothing survives are spread evenly instead of 0 / 0
    for (int64_t l = 0; l < s.len; ++l) {
      T* yr = y + base + l * s.inner;
      for (int64_t i = 0; i < w; ++i)
        if (zero[i]) {
          yr[i] = T(yr[i] + T(1e-6));
          spread[i] += yr[i];
        }
    }
  for (int64_t i = 0; i < w; ++i) div[i] = T(zero[i] ? spread[i] : sum[i]);
  for (int64_t l = 0; l < s.len; ++l) {
    T* yr = y + base + l * s.inner;
    for (int64_t i = 0; i < w; ++i) yr[i] = yr[i] / div[i];
  }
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

// y = (x - shift) / div, or x * (1 / div), then y * w and y + b, for one row
// of n elements (x and y with stride xs, w and b with their own strides).
template <class T>
VX_INLINE void emit(const T* x, T* y, int64_t n, int64_t xs, Norm mode, const Stat& st, const T* w, int64_t ws,
                    const T* b, int64_t bs) {
  if (mode == Norm::rms_recip) {
    const T r = T(1.0 / st.div);
    for (int64_t l = 0; l < n; ++l) y[l * xs] = T(x[l * xs] * r);
  } else {
    const T sh = T(st.shift), dv = T(st.div);
    for (int64_t l = 0; l < n; ++l) y[l * xs] = T(T(x[l * xs] - sh) / dv);
  }
  if (w)
    for (int64_t l = 0; l < n; ++l) y[l * xs] = T(y[l * xs] * w[l * ws]);
  if (b)
    for (int64_t l = 0; l < n; ++l) y[l * xs] = T(y[l * xs] + b[l * bs]);
}

template <class T>
VX_CLONES void norm_chunk(const T* x, T* y, const Slices& s, Norm mode, double eps, const Bview<T>& w,
                          const Bview<T>& b, int64_t o, int64_t i0, int64_t iw) {
  double s1[IC], s2[IC];
  std::fill(s1, s1 + iw, 0.0);
  std::fill(s2, s2 + iw, 0.0);
  const int64_t base = o * s.len * s.inner + i0;
  const bool centred = mode == Norm::layer;
  for (int64_t l = 0; l < s.len; ++l) {
    const T* xr = x + base + l * s.inner;
    if (mode == Norm::l1) {
      for (int64_t i = 0; i < iw; ++i) s1[i] += std::fabs(static_cast<double>(xr[i]));
    } else {
      for (int64_t i = 0; i < iw; ++i) {
        const double v = xr[i];
        s1[i] += v;
        s2[i] += v * v;
      }
    }
  }
  if (centred) {
    for (int64_t i = 0; i < iw; ++i) {
      s1[i] = static_cast<double>(T(s1[i] / static_cast<double>(s.len)));
      s2[i] = 0;
    }
    for (int64_t l = 0; l < s.len; ++l) {
      const T* xr = x + base + l * s.inner;
      for (int64_t i = 0; i < iw; ++i) {
        const double c = T(xr[i] - T(s1[i]));
        s2[i] += c * c;
      }
    }
  }
  const T* wp = w.p ? w.p + w.off(o) + i0 * w.istride : nullptr;
  const T* bp = b.p ? b.p + b.off(o) + i0 * b.istride : nullptr;
  for (int64_t i = 0; i < iw; ++i)
    emit(x + base + i, y + base + i, s.len, s.inner, mode, stat_of<T>(mode, s1[i], s2[i], s.len, eps),
         wp ? wp + i * w.istride : nullptr, w.lstride, bp ? bp + i * b.istride : nullptr, b.lstride);
}

template <class T>
VX_CLONES void norm_row(const T* x, T* y, int64_t len, Norm mode, double eps, const Bview<T>& w, const Bview<T>& b,
                        int64_t o) {
  double s1 = 0, s2 = 0;
  if (mode == Norm::layer) {
#pragma omp simd reduction(+ : s1)
    for (int64_t l = 0; l < len; ++l) s1 += x[l];
    s1 = static_cast<double>(T(s1 / static_cast<double>(len)));
    const T mean = T(s1);
#pragma omp simd reduction(+ : s2)
    for (int64_t l = 0; l < len; ++l) {
      const double c = T(x[l] - mean);
      s2 += c * c;
    }
  } else if (mode == Norm::l1) {
#pragma omp simd reduction(+ : s1)
    for (int64_t l = 0; l < len; ++l) s1 += std::fabs(static_cast<double>(x[l]));
  } else {
#pragma omp simd reduction(+ : s1, s2)
    for (int64_t l = 0; l < len; ++l) {
      const double v = x[l];
      s1 += v;
      s2 += v * v;
    }
  }
  emit(x, y, len, 1, mode, stat_of<T>(mode, s1, s2, len, eps), w.p ? w.p + w.off(o) : nullptr, w.lstride,
       b.p ? b.p + b.off(o) : nullptr, b.lstride);
}

template <class T>
VX_CLONES void glu_part(const T* x, T* y, const Slices& s, int64_t lo, int64_t hi) {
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
  parallel_for(tk.count, static_cast<double>(s.len) * std::min(s.inner, IC) * 1.2, [&](int64_t lo, int64_t hi) {
    for (int64_t t = lo; t < hi; ++t) {
      const int64_t o = t / tk.chunks, i0 = (t % tk.chunks) * IC;
      if (s.inner == 1)
        softmax_row(x + o * s.len, y + o * s.len, s.len, scaled, sc);
      else
        (scaled ? softmax_chunk<T, true> : softmax_chunk<T, false>)(x, y, s, o, i0, std::min(IC, s.inner - i0), sc);
    }
  });
}

template <class T>
void masked_softmax(const T* x, const uint8_t* ex, T* y, const Slices& s) {
  const Tasks tk(s);
  parallel_for(tk.count, static_cast<double>(s.len) * std::min(s.inner, IC) * 1.5, [&](int64_t lo, int64_t hi) {
    for (int64_t t = lo; t < hi; ++t) {
      const int64_t o = t / tk.chunks, i0 = (t % tk.chunks) * IC;
      if (s.inner == 1)
        masked_row(x + o * s.len, ex + o * s.len, y + o * s.len, s.len);
      else
        masked_chunk(x, ex, y, s, o, i0, std::min(IC, s.inner - i0));
    }
  });
}

template <class T>
void normalize(const T* x, T* y, const Slices& s, Norm mode, double eps, const Bview<T>& w, const Bview<T>& b) {
  const Tasks tk(s);
  parallel_for(tk.count, static_cast<double>(s.len) * std::min(s.inner, IC) * 0.5, [&](int64_t lo, int64_t hi) {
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
  parallel_for(s.outer, static_cast<double>(s.len) * s.inner * 0.5,
               [&](int64_t lo, int64_t hi) { glu_part(x, y, s, lo, hi); });
}

template <class T>
VX_CLONES void below_rows_part(const T* x, uint8_t* y, int64_t d0, int64_t d2, int64_t d3, int64_t repeat, T thr,
                               int64_t lo, int64_t hi) {
  const int64_t plane = d2 * d0 * d3;
  for (int64_t t = lo; t < hi; ++t) {  // t = i * d0 + j
    const int64_t i = t / d0, j = t % d0;
    const T* row = x + (j * d2 + i) * d3;
    uint8_t* out = y + t * d3;
    int all = 1;
    for (int64_t l = 0; l < d3; ++l) {
      out[l] = row[l] < thr;
      all &= out[l];
    }
    if (all) std::memset(out, 0, d3);
    for (int64_t r = 1; r < repeat; ++r) std::memcpy(out + r * plane, out, d3);
  }
}

template <class T>
void below_rows(const T* x, uint8_t* y, int64_t d0, int64_t d2, int64_t d3, int64_t repeat, T thr) {
  parallel_for(d2 * d0, static_cast<double>(d3) * (0.5 + 0.2 * repeat),
               [&](int64_t lo, int64_t hi) { below_rows_part(x, y, d0, d2, d3, repeat, thr, lo, hi); });
}

template void below_rows<float>(const float*, uint8_t*, int64_t, int64_t, int64_t, int64_t, float);
template void below_rows<double>(const double*, uint8_t*, int64_t, int64_t, int64_t, int64_t, double);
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
