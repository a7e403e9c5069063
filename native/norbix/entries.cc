// The library's entry points: checks of every descriptor and argument, then
// the kernels over joint walks of the arrays.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "convert.h"
#include "norbix.h"
#include "rows.h"
#include "walk.h"

namespace norbix {
namespace {

// Answer of the entries that return a double when their arguments are refused or their work fails.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// T is float or double throughout, so its size alone picks the type number.
template <class T> constexpr int kDtypeOf = sizeof(T) == 4 ? kF32 : kF64;

// Element types whose values float does not hold exactly: computed in double.
bool wide(int dt) {
  // Float has 24 significant bits, enough for 8 and 16 bit integers and halves, but 16777217 as an
  // int32 would become 16777216.
  return dt == kF64 || dt == kI32 || dt == kU32 || dt == kI64 || dt == kU64 || dt == kI64b || dt == kU64b;
}

// Strides and addresses are in bytes and may be arbitrary, so alignment is tested before memory is
// used as a T*. A false answer only costs a copy.
template <class T>
bool dense_run(const char* p, int64_t s, int dt) {
  return dt == kDtypeOf<T> && s == int64_t(sizeof(T)) && reinterpret_cast<uintptr_t>(p) % alignof(T) == 0;
}

// The whole array is dense row-major T.
template <class T>
bool dense_array(const View& v) {
  return v.dtype == kDtypeOf<T> && v.contiguous() && reinterpret_cast<uintptr_t>(v.ptr) % alignof(T) == 0;
}

// One view's run read as dense T: the memory itself when it already is, else a copy.
template <class T>
struct Reader {
  // Holds one run, so n may not exceed kBlock. A pointer from get() into it is good only until the
  // next get().
  T buf[kBlock];
  const T* get(int64_t n, const char* p, int64_t s, int dt) {
    if (dense_run<T>(p, s, dt)) return reinterpret_cast<const T*>(p);
    load_row(n, p, s, dt, buf);
    return buf;
  }
};

// One view's run written from dense T: into the memory itself when it is dense
// T, else through a buffer that commit() stores.
template <class T>
struct Writer {
  T buf[kBlock];
  T* target = nullptr;
  char* p = nullptr;
  int64_t s = 0, n = 0;
  int dt = 0;
  // The buffer is not filled from the array first, so the kernel must write all n values before
  // commit().
  T* get(int64_t n_, char* p_, int64_t s_, int dt_) {
    n = n_, p = p_, s = s_, dt = dt_;
    target = dense_run<T>(p, s, dt) ? reinterpret_cast<T*>(p) : buf;
    return target;
  }
  void commit() {
    // A run written straight into the array's memory needs no second store.
    if (target == buf) store_row(n, buf, p, s, dt);
  }
};

// Elementwise map over views {inputs..., output}: f(n, const T* in[K-1], T* out).
template <class T, int K, class F>
void map_runs(const View* const (&views)[K], bool threads, F&& f) {
  // The output is the last view. Each part has its own readers and writer, so threads share no
  // buffers, and conversion between element types happens run by run around f.
  Walk<K> w(views);
  w.split(threads ? parts_for(w.total, kGrain) : 1, [&](int, int64_t e0, int64_t e1) {
    Reader<T> in[K - 1];  // on the stack: nothing here may throw on a worker thread
    Writer<T> out;
    w.visit(e0, e1, [&](int64_t n, char* const* p) {
      const T* a[K - 1];
      for (int k = 0; k < K - 1; ++k) a[k] = in[k].get(n, p[k], w.inner_stride(k), views[k]->dtype);
      T* y = out.get(n, p[K - 1], w.inner_stride(K - 1), views[K - 1]->dtype);
      f(n, a, y);
      out.commit();
    });
  });
}

// Reduction over views of one shape into N double accumulators:
// f(n, const T* in[K], double* acc), partial sums added in part order.  Without
// threads nothing is allocated, so that it may run on a worker thread.
template <class T, int N, int K, class F>
void reduce_runs(const View* const (&views)[K], bool threads, double (&acc)[N], F&& f) {
  // Kernels add to acc and nothing here clears it, so callers must start it at zero.
  Walk<K> w(views);
  auto run = [&](int64_t e0, int64_t e1, double* a) {
    Reader<T> in[K];
    w.visit(e0, e1, [&](int64_t n, char* const* p) {
      const T* x[K];
      for (int k = 0; k < K; ++k) x[k] = in[k].get(n, p[k], w.inner_stride(k), views[k]->dtype);
      f(n, x, a);
    });
  };
  const int parts = threads ? parts_for(w.total, kGrain) : 1;
  if (parts == 1) {
    run(0, w.total, acc);
    return;
  }
  // Each part has N slots of its own: with N = 3, part 2 uses slots 6 to 8. Adding them in part
  // order makes the rounding independent of which thread ends first.
  std::vector<double> partial(size_t(parts) * N, 0.0);
  w.split(parts, [&](int part, int64_t e0, int64_t e1) { run(e0, e1, &partial[size_t(part) * N]); });
  for (int part = 0; part < parts; ++part)
    for (int j = 0; j < N; ++j) acc[j] += partial[size_t(part) * N + j];
}

// The view's elements in row-major order as dense T, into `out` (v.size values).
template <class T>
void gather_into(const View& v, T* out) {
  // Describing `out` as a dense view of the same shape lets map_runs do the type conversion and
  // the threading.
  View d = dense(out, kDtypeOf<T>, v.shape, v.ndim);
  const View* views[2] = {&v, &d};
  map_runs<T, 2>(views, true, [](int64_t n, const T* const* a, T* y) { std::copy(a[0], a[0] + n, y); });
}
template <class T>
std::vector<T> gather(const View& v) {
  std::vector<T> out(size_t(v.size));
  gather_into(v, out.data());
  return out;
}

// Room for n values of T, left unset.
template <class T>
std::unique_ptr<T[]> uninitialised(int64_t n) {
  // Unlike make_unique, plain new T[n] does not zero the values, which suits large buffers that
  // are filled right after.
  return std::unique_ptr<T[]>(new T[size_t(n)]);
}

// Writes dense T values into a view, element by element in row-major order.
template <class T>
void scatter(const T* values, const View& v) {
  // The const_cast only serves the View's pointer type; d is an input here and is never written.
  View d = dense(const_cast<T*>(values), kDtypeOf<T>, v.shape, v.ndim);
  const View* views[2] = {&d, &v};
  map_runs<T, 2>(views, true, [](int64_t n, const T* const* a, T* y) { std::copy(a[0], a[0] + n, y); });
}

// Stores one value at a row-major index, converted to the view's element type. With a single
// element the stride 0 is never stepped. `flat` must be below v.size.
template <class T>
void store_at(const View& v, int64_t flat, T value) {
  store_row(1, &value, v.ptr + v.offset_of(flat), 0, v.dtype);
}

// Sums over u and v paired in row-major order; v need not share u's shape.
template <class T, int N, class F>
void pair_reduce(const View& u, const View& v, bool threads, double (&acc)[N], F&& f) {
  // With unequal shapes v is copied densely and described again with u's shape, so u of shape (2,
  // 3) pairs its element [1, 0] with element 3 of a flat v. Both must have the same size, which
  // the entries check first.
  if (u.same_shape(v)) {
    const View* views[2] = {&u, &v};
    reduce_runs<T, N, 2>(views, threads, acc, f);
    return;
  }
  std::vector<T> vd = gather<T>(v);
  View d = dense(vd.data(), kDtypeOf<T>, u.shape, u.ndim);
  const View* views[2] = {&u, &d};
  reduce_runs<T, N, 2>(views, threads, acc, f);
}

// The roots are taken separately so that the product of two large or tiny sums cannot overflow or
// vanish. For (3, 4) and (4, 3) this is 24 / (5 * 5) = 0.96. An all-zero input gives 0 / 0, a NaN.
template <class T>
double cosine_of(const View& u, const View& v) {
  double acc[3] = {0, 0, 0};
  pair_reduce<T>(u, v, true, acc, [](int64_t n, const T* const* x, double* a) { dot3_row(n, x[0], x[1], a); });
  return acc[2] / (std::sqrt(acc[0]) * std::sqrt(acc[1]));
}

// `threads` must be false when this runs inside a worker; with equal shapes it then allocates
// nothing.
template <class T>
double sqdiff_sum(const View& u, const View& v, bool threads) {
  double acc[1] = {0};
  pair_reduce<T>(u, v, threads, acc, [](int64_t n, const T* const* x, double* a) { a[0] += sqdiff_row(n, x[0], x[1]); });
  return acc[0];
}

// The channel axis is 1 for four dimensions and 0 otherwise: shape (2, 3, 4, 4) gives 3 means over
// 32 elements each. `ret` may have any shape with one element per channel.
template <class T>
int mse_channel_of(const View& u, const View& v, const View& ret) {
  const int axis = u.ndim == 4 ? 1 : 0;
  const int64_t channels = u.shape[axis];
  if (ret.size != channels) return kBadSize;
  // A channel without elements keeps this NaN.
  std::vector<double> mse(size_t(channels), kNaN);
  auto one = [&](int64_t c, bool threads) {
    View uc = u.slice(axis, c), vc = v.slice(axis, c);
    if (uc.size > 0) mse[size_t(c)] = sqdiff_sum<T>(uc, vc, threads) / double(uc.size);
  };
  int parts = parts_for(u.size, kGrain);
  if (parts > 1 && channels >= parts) {
    // Many channels: each thread takes whole channels.
    run_parts(parts, [&](int part) {
      // Neighbouring parts share their bounds, so no channel is missed or done twice: 10 channels
      // in 4 parts split at 0, 2, 5, 7 and 10. Each writes its own slots of mse, so no lock is
      // needed.
      for (int64_t c = channels * part / parts; c < channels * (part + 1) / parts; ++c) one(c, false);
    });
  } else {
    // With fewer channels than parts, the channels go one after another and each is split among
    // the threads instead.
    for (int64_t c = 0; c < channels; ++c) one(c, true);
  }
  for (int64_t c = 0; c < channels; ++c) store_at(ret, c, mse[size_t(c)]);
  return kOk;
}

// One value, or one per index of the tensor's first axis.
bool per_tensor_or_axis0(const View& q, const View& t) {
  // A zero-dimensional tensor has no first axis, so it takes only a single value.
  return q.size == 1 || (t.ndim >= 1 && q.size == t.shape[0]);
}

// A view of the tensor's shape over `values` (one, or one per index of axis 0).
View along_axis0(std::vector<double>& values, const View& t) {
  // Stride 0 repeats a value along an axis: three values over shape (3, 4) get strides 8 and 0.
  // The view points into `values`, which must outlive it.
  View b = dense(values.data(), kF64, t.shape, t.ndim);
  for (int d = 0; d < b.ndim; ++d) b.stride[d] = 0;
  if (values.size() > 1) b.stride[0] = sizeof(double);
  return b;
}

// Quantizes and restores with one scale and zero point held as scalars, or, when either has
// several values, with both spread over the tensor's shape as extra inputs of the walk.
template <class T>
int fake_of(const View& t, const View& s, const View& z, int d_min, int d_max, const View& ret) {
  const T lo = T(d_min), hi = T(d_max);
  if (s.size == 1 && z.size == 1) {
    const T sc = T(gather<double>(s)[0]), zp = T(gather<double>(z)[0]);
    const View* views[2] = {&t, &ret};
    map_runs<T, 2>(views, true, [&](int64_t n, const T* const* a, T* y) { fake_row(n, a[0], sc, zp, lo, hi, y); });
    return kOk;
  }
  // These vectors back sb and zb, so they must live until map_runs returns.
  std::vector<double> sv = gather<double>(s), zv = gather<double>(z);
  View sb = along_axis0(sv, t), zb = along_axis0(zv, t);
  const View* views[4] = {&t, &sb, &zb, &ret};
  map_runs<T, 4>(views, true,
                 [&](int64_t n, const T* const* a, T* y) { fake_row_each(n, a[0], a[1], a[2], lo, hi, y); });
  return kOk;
}

// T must hold the input exactly, or values would be rounded once on loading and again by the
// format.
template <class T>
void round_into(Format f, const View& t, const View& ret) {
  const View* views[2] = {&t, &ret};
  map_runs<T, 2>(views, true, [&](int64_t n, const T* const* a, T* y) { round_row(f, n, a[0], y); });
}

// Normalises across channels over data laid out as batch, channel, then plane. Instead of summing
// the window anew for each channel, it keeps a running sum of squares per pixel and slides it
// along the channels.
template <class T>
void lrn_of(const View& t, int64_t width, int64_t height, int64_t channels, int64_t batch, float alpha, float beta,
            float bias, int local_size, const View& ret) {
  std::unique_ptr<T[]> xs, ys;  // dense copies of layouts the loops cannot walk directly
  const T* x = reinterpret_cast<const T*>(t.ptr);
  if (!dense_array<T>(t)) {
    xs = uninitialised<T>(t.size);
    gather_into(t, xs.get());
    x = xs.get();
  }
  const bool direct = dense_array<T>(ret);
  if (!direct) ys = uninitialised<T>(ret.size);
  T* y = direct ? reinterpret_cast<T*>(ret.ptr) : ys.get();

  const int64_t plane = width * height;
  // A plane is cut into tiles of at most kBlock pixels, the size of the accumulator: 2.5 blocks
  // make 3 tiles, the last half full. An empty plane gives no tiles and no items, so the division
  // by tiles below is never reached.
  const int64_t tiles = (plane + kBlock - 1) / kBlock;
  const int64_t items = batch * tiles;
  // The window of channel c runs from c - lo to c + hi: size 5 gives 2 and 2, size 4 gives 1 and
  // 2.
  const int64_t lo = (local_size - 1) / 2, hi = local_size / 2;
  // alpha is divided by the full window size even at the first and last channels, where fewer
  // channels are summed.
  const T k = T(alpha) / T(local_size), b = T(beta), c0 = T(bias);
  int parts = int(std::min<int64_t>(parts_for(t.size, kGrain), std::max<int64_t>(items, 1)));
  run_parts(parts, [&](int part) {
    double acc_buf[kBlock];
    double* const acc = acc_buf;
    for (int64_t item = items * part / parts; item < items * (part + 1) / parts; ++item) {
      const int64_t n = item / tiles, p0 = (item % tiles) * kBlock, len = std::min(kBlock, plane - p0);
      const T* xn = x + n * channels * plane + p0;
      T* yn = y + n * channels * plane + p0;
      std::fill(acc, acc + len, 0.0);
      // Starts the sum with the window of channel 0, channels 0 to hi, cut off at the last
      // channel.
      for (int64_t c = 0; c <= std::min(hi, channels - 1); ++c) sq_acc_row(len, xn + c * plane, 1, acc);
      for (int64_t c = 0; c < channels; ++c) {
        lrn_row(len, xn + c * plane, acc, k, b, c0, yn + c * plane);
        // Moves the window on only after row c is written. For size 3 at c = 2 the sum covers
        // channels 1 to 3; adding 4 and removing 1 makes it 2 to 4, ready for c = 3.
        if (c + hi + 1 < channels) sq_acc_row(len, xn + (c + hi + 1) * plane, 1, acc);
        if (c - lo >= 0) sq_acc_row(len, xn + (c - lo) * plane, -1, acc);
      }
    }
  });
  if (!direct) scatter(ys.get(), ret);
}

// Formats one run of elements, one per line, in their shortest exact form.
template <class S>
void format_run(int64_t n, const char* p, int64_t s, std::string& out) {
  // The longest shortest-form double takes 24 characters, so the newline always fits.
  char buf[64];
  for (int64_t i = 0; i < n; ++i) {
    S v;
    // Elements may be unaligned in the array, so each is copied out rather than read through an S
    // pointer.
    std::memcpy(&v, p + i * s, sizeof(S));
    char* end = std::to_chars(buf, buf + sizeof(buf), value_of(v)).ptr;
    *end++ = '\n';
    out.append(buf, end);
  }
}

// The element type is chosen once per run, not per element; the lambda's argument only carries the
// type.
void format_any(int dt, int64_t n, const char* p, int64_t s, std::string& out) {
  with_element_type(dt, [&](auto type) { format_run<typename decltype(type)::type>(n, p, s, out); });
}

int save_text(const char* path, const View& t) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "w"), std::fclose);
  if (!f) return kIoError;
  Walk<1> w({&t}, true);
  const int parts = parts_for(w.total, kGrain);
  // Bounds the text held in memory: with 4 parts a round is 16 grains, 4 for each part.
  const int64_t round = int64_t(parts) * kGrain * 4;  // elements formatted between writes
  std::vector<std::string> text(static_cast<size_t>(parts));
  for (int64_t r0 = 0; r0 < w.total; r0 += round) {
    const int64_t r1 = std::min(w.total, r0 + round);
    bool ok = true;
    run_parts(parts, [&](int part) {
      std::string& out = text[size_t(part)];
      // clear() drops the last round's text but keeps the storage for this one.
      out.clear();
      try {
        w.visit(r0 + (r1 - r0) * part / parts, r0 + (r1 - r0) * (part + 1) / parts,
                [&](int64_t n, char* const* p) { format_any(t.dtype, n, p[0], w.inner_stride(0), out); });
      } catch (...) {
        ok = false;  // run_parts' work must not throw
      }
    });
    if (!ok) return kNoMemory;
    // Parts cover consecutive ranges, so writing their texts in part order keeps the lines in
    // row-major order.
    for (const std::string& s : text)
      if (std::fwrite(s.data(), 1, s.size(), f.get()) != s.size()) return kIoError;
  }
  // Buffered text may fail to reach the disk only at closing, so that result counts too. release()
  // keeps the unique_ptr from closing the file again.
  return std::fclose(f.release()) == 0 ? kOk : kIoError;
}

// KL divergence between the histogram cut at bin i (the mass beyond added to
// bin i - 1) and its quantization to `bins` groups, each group's mass spread
// evenly over its non-empty bins.
double kl_at(const std::vector<double>& h, const std::vector<double>& beyond, int64_t i, int64_t bins) {
  // For h = {1, 0, 2, 3, 2}, i = 4 and bins = 2, the tail is 2, sum_q is 6 and sum_p is 8. P
  // becomes {1, 0, 2, 5} / 8, the groups total 1 and 5, Q becomes {1, 0, 2.5, 2.5} / 6, and the
  // result is about 0.090.
  double sum_p = 0, sum_q = 0;
  for (int64_t k = 0; k < i; ++k) sum_q += h[size_t(k)];
  sum_p = sum_q + beyond[size_t(i)];
  const int64_t merged = i / bins;
  double kl = 0;
  for (int64_t j = 0; j < bins; ++j) {
    // The last group takes the remainder: i = 10 with 4 bins gives groups of 2, 2, 2 and 4.
    const int64_t start = j * merged, stop = j == bins - 1 ? i : start + merged;
    double total = 0;
    int64_t nonzero = 0;
    for (int64_t k = start; k < stop; ++k) {
      total += h[size_t(k)];
      nonzero += h[size_t(k)] != 0;
    }
    for (int64_t k = start; k < stop; ++k) {
      const double pk = (k == i - 1 ? h[size_t(k)] + beyond[size_t(i)] : h[size_t(k)]) / sum_p;
      // Bins without mass add nothing; the negated test also skips the NaN of an all-zero
      // histogram.
      if (!(pk > 0)) continue;
      const double qk = (h[size_t(k)] != 0 ? total / double(nonzero) : 0.0) / sum_q;
      // P has mass where Q has none, as when the tail lands on an empty last bin. Infinity makes
      // such a cut lose to any finite one.
      if (!(qk > 0)) return std::numeric_limits<double>::infinity();
      kl += pk * std::log(pk / qk);
    }
  }
  return kl;
}

int calc_kl_of(const View& d, int target_bin, const View& ret) {
  std::vector<double> h = gather<double>(d);
  const int64_t n = d.size, bins = target_bin;
  std::vector<double> beyond(size_t(n) + 1, 0.0);  // beyond[i] = sum of h[i:]
  // Summing once from the end gives every candidate its tail by a lookup. The extra entry
  // beyond[n] stays 0 for the cut that keeps the whole histogram.
  for (int64_t k = n - 1; k >= 0; --k) beyond[size_t(k)] = beyond[size_t(k) + 1] + h[size_t(k)];
  // Cuts run from `bins` to n: 2048 bins with a target of 128 give 1921 candidates. The entry has
  // checked that 1 <= bins <= n, so there is at least one.
  const int64_t candidates = n - bins + 1;
  std::vector<double> kl(static_cast<size_t>(candidates));
  // A later cut scans more bins, so equal ranges of candidates are unequal work; finer ranges
  // lessen the difference.
  const int parts = int(std::min<int64_t>(candidates, 4 * int64_t(parts_for(candidates * n, kGrain))));
  run_parts(parts, [&](int part) {
    for (int64_t c = candidates * part / parts; c < candidates * (part + 1) / parts; ++c)
      kl[size_t(c)] = kl_at(h, beyond, bins + c, bins);
  });
  int64_t best = 0;
  // The strict comparison keeps the smallest cut when several tie.
  for (int64_t c = 1; c < candidates; ++c)
    if (kl[size_t(c)] < kl[size_t(best)]) best = c;
  store_at(ret, 0, kl[size_t(best)]);
  store_at(ret, 1, double(bins + best));
  return kOk;
}

// Both sums are gathered in double whatever T is, then converted to the element type of `ret` when
// stored in its first two elements.
template <class T>
void sum_p_n_of(const View& t, const View& ret) {
  double acc[2] = {0, 0};
  const View* views[1] = {&t};
  reduce_runs<T, 2, 1>(views, true, acc, [](int64_t n, const T* const* x, double* a) { posneg_row(n, x[0], a); });
  store_at(ret, 0, acc[0]);
  store_at(ret, 1, acc[1]);
}

// Runs an entry's body: allocation failures become kNoMemory, anything else kBadArg.
template <class F>
int guarded(F&& body) {
  // The body must return int on every path, which is why the entries' lambdas write int(kOk) and
  // the like beside their int statuses.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  } catch (...) {
    return kBadArg;
  }
}

// Every exception becomes NaN, which the caller cannot tell from the NaN of an undefined result.
template <class F>
double guarded_value(F&& body) {
  try {
    return body();
  } catch (...) {
    return kNaN;
  }
}

// Checks an input and an output of the input's shape.
int in_out(const ArrayC* a, View& t, const ArrayC* b, View& ret) {
  // A nonzero status is a failure and is passed on unchanged. The argument true is given for the
  // arrays that will be written.
  if (int st = view_of(a, t)) return st;
  if (int st = view_of(b, ret, true)) return st;
  return t.same_shape(ret) ? kOk : kBadSize;
}

int round_entry(Format f, const ArrayC* tensor, ArrayC* ret) {
  return guarded([&] {
    View t, r;
    if (int st = in_out(tensor, t, ret, r)) return st;
    // Either side being wide selects double, so a double input is not narrowed to float before it
    // is rounded to the format.
    if (wide(t.dtype) || wide(r.dtype))
      round_into<double>(f, t, r);
    else
      round_into<float>(f, t, r);
    return int(kOk);
  });
}

}  // namespace
}  // namespace norbix

using namespace norbix;

double cosine(const ArrayC* u, const ArrayC* v) {
  return guarded_value([&] {
    View a, b;
    // Only the element counts must agree; differing shapes are paired in row-major order.
    if (view_of(u, a) || view_of(v, b) || a.size != b.size) return kNaN;
    return wide(a.dtype) || wide(b.dtype) ? cosine_of<double>(a, b) : cosine_of<float>(a, b);
  });
}

double mean_squared_error(const ArrayC* u, const ArrayC* v) {
  return guarded_value([&] {
    View a, b;
    if (view_of(u, a) || view_of(v, b) || a.size != b.size) return kNaN;
    double sum = wide(a.dtype) || wide(b.dtype) ? sqdiff_sum<double>(a, b, true) : sqdiff_sum<float>(a, b, true);
    // Two empty arrays give 0 / 0, a NaN.
    return sum / double(a.size);
  });
}

int mean_squared_error_channel(const ArrayC* u, const ArrayC* v, ArrayC* ret) {
  return guarded([&] {
    View a, b, r;
    if (int st = view_of(u, a)) return st;
    if (int st = view_of(v, b)) return st;
    if (int st = view_of(ret, r, true)) return st;
    // Without at least one axis there is no channel to slice.
    if (a.ndim < 1) return int(kBadArg);
    if (!a.same_shape(b)) return int(kBadSize);
    return wide(a.dtype) || wide(b.dtype) ? mse_channel_of<double>(a, b, r) : mse_channel_of<float>(a, b, r);
  });
}

int fake(const ArrayC* tensor, const ArrayC* scale, const ArrayC* zp, int d_min, int d_max, ArrayC* ret) {
  return guarded([&] {
    View t, s, z, r;
    if (int st = in_out(tensor, t, ret, r)) return st;
    if (int st = view_of(scale, s)) return st;
    if (int st = view_of(zp, z)) return st;
    // Scale and zero point are checked apart, so one may be a single value while the other has one
    // per index of axis 0.
    if (!per_tensor_or_axis0(s, t) || !per_tensor_or_axis0(z, t)) return int(kBadSize);
    if (d_min > d_max) return int(kBadArg);
    // The types of scale and zero point do not matter here: they are read as double and narrowed
    // to T.
    return wide(t.dtype) || wide(r.dtype) ? fake_of<double>(t, s, z, d_min, d_max, r)
                                          : fake_of<float>(t, s, z, d_min, d_max, r);
  });
}

int fake_fp16(const ArrayC* tensor, ArrayC* ret) { return round_entry(Format::kFp16, tensor, ret); }
int fake_bfp16(const ArrayC* tensor, ArrayC* ret) { return round_entry(Format::kBf16, tensor, ret); }
int fake_tfp32(const ArrayC* tensor, ArrayC* ret) { return round_entry(Format::kTf32, tensor, ret); }

int exLRN(const ArrayC* tensor, int inWidth, int inHeight, int channels, int batch_size, float alpha, float beta,
          float bias, int local_size, ArrayC* ret) {
  return guarded([&] {
    View t, r;
    if (int st = in_out(tensor, t, ret, r)) return st;
    // local_size of at least 1 also keeps the division of alpha by it defined.
    if (inWidth < 0 || inHeight < 0 || channels < 0 || batch_size < 0 || local_size < 1) return int(kBadArg);
    // The four extents' product must be the element count; no product of
    // more than 2^31 is formed, so it cannot overflow.
    const int64_t extents[4] = {inWidth, inHeight, channels, batch_size};
    bool zero = false, beyond = false;
    int64_t count = 1;
    for (int64_t e : extents) {
      zero = zero || e == 0;
      if (!beyond && e != 0) {
        // Both factors are at most 2^31 - 1, so the product stays below 2^62; once it passes
        // INT32_MAX the loop multiplies no more.
        count *= e;
        beyond = count > INT32_MAX;
      }
    }
    // With a zero extent the other extents do not matter and the tensor must be empty. Only the
    // count is compared, so a tensor of another shape is read in row-major order as batch,
    // channel, height and width.
    if (zero ? t.size != 0 : (beyond || count != t.size)) return int(kBadSize);
    if (wide(t.dtype) || wide(r.dtype))
      lrn_of<double>(t, inWidth, inHeight, channels, batch_size, alpha, beta, bias, local_size, r);
    else
      lrn_of<float>(t, inWidth, inHeight, channels, batch_size, alpha, beta, bias, local_size, r);
    return int(kOk);
  });
}

int savetxt(const char* path, const ArrayC* tensor) {
  return guarded([&] {
    View t;
    if (!path) return int(kBadArg);
    if (int st = view_of(tensor, t)) return st;
    return save_text(path, t);
  });
}

int calc_kl(const ArrayC* distrib, int target_bin, ArrayC* ret) {
  return guarded([&] {
    View d, r;
    if (int st = view_of(distrib, d)) return st;
    if (int st = view_of(ret, r, true)) return st;
    if (r.size < 2) return int(kBadSize);
    // A target within the histogram's size leaves at least one cut to try and at least one bin in
    // each group.
    if (target_bin < 1 || target_bin > d.size) return int(kBadArg);
    return calc_kl_of(d, target_bin, r);
  });
}

int sum_p_n(const ArrayC* tensor, ArrayC* ret) {
  return guarded([&] {
    View t, r;
    if (int st = view_of(tensor, t)) return st;
    if (int st = view_of(ret, r, true)) return st;
    if (r.size < 2) return int(kBadSize);
    // Only the input's type decides the precision, since the results are stored from double either
    // way.
    if (wide(t.dtype))
      sum_p_n_of<double>(t, r);
    else
      sum_p_n_of<float>(t, r);
    return int(kOk);
  });
}
