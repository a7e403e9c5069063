// Native kernels of the extended operators: plain C++ on raw buffers, no
// Python.  Callers check every size and offset before a call (the kernels
// trust what they are given) and release the interpreter lock around it.
//
// Layout conventions:
//  - A reduction "along an axis" sees a C-contiguous array as [outer, len,
//    inner] and reduces over len, separately for every (outer, inner) pair.
//  - A broadcast operand (weight, bias) is described by `Bview`: element
//    (o, l, i) of that split lies at off(o) + l * lstride + i * istride.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vx::extop {

// Runs fn(begin, end) over sub-ranges of [0, n) on up to the machine's cores.
// `cost` is the rough number of element operations per item; a call with
// little total work stays on the calling thread.  An exception thrown by fn is
// raised again here after every worker has been joined.
void parallel_for(int64_t n, double cost, const std::function<void(int64_t, int64_t)>& fn);

struct Slices {
  int64_t outer = 1, len = 1, inner = 1;
  int64_t size() const { return outer * len * inner; }
};

// A broadcast operand over a Slices split.
template <class T>
struct Bview {
  const T* p = nullptr;             // nullptr: operand absent
  std::vector<int64_t> odims;       // the outer dimensions, outermost first
  std::vector<int64_t> ostrides;    // their element strides
  int64_t lstride = 0, istride = 0;
  int64_t off(int64_t o) const {
    int64_t r = 0;
    for (size_t d = odims.size(); d-- > 0;) {
      r += (o % odims[d]) * ostrides[d];
      o /= odims[d];
    }
    return r;
  }
};

// ---------------------------------------------------------------------------
// Batched matrix product C[b] = A[b] · B[b], C row-major m x n (batch stride
// m * n).  Element (i, t) of A's m x k operand lies at
// a + b * a_batch + i * a_row + t * a_col, so both a stored A and a stored
// transpose are read in place; B is row-major k x n at b + b * b_batch.  A
// batch stride of 0 repeats one operand across the batch.
struct Gemm {
  int64_t batch = 1, m = 0, n = 0, k = 0;
  int64_t a_batch = 0, a_row = 0, a_col = 0, b_batch = 0;
};
void gemm(const float* a, const float* b, float* c, const Gemm& g);
void gemm(const double* a, const double* b, double* c, const Gemm& g);

// ---------------------------------------------------------------------------
// Softmax along len: y = exp(t - max t) / sum exp(t - max t), t = x * scale
// (the product rounded to T, as an array times a scalar is) when `scaled`.
template <class T>
void softmax(const T* x, T* y, const Slices& s, bool scaled, double scale);

// Masked softmax along len: positions where `excluded` is set take -65536
// before the maximum and 0 after the exponential; a slice whose every
// exponential is within 1e-8 of 0 is normalised as (e + 1e-6) / sum(e + 1e-6).
template <class T>
void masked_softmax(const T* x, const uint8_t* excluded, T* y, const Slices& s);

// ---------------------------------------------------------------------------
// Normalisations along len, then y = y * w + b where those are present.
enum class Norm {
  layer,     // (x - mean) / sqrt(mean((x - mean)^2) + eps)
  rms,       // x / sqrt(mean(x^2) + eps)
  rms_recip, // x * (1 / sqrt(mean(x^2) + eps))
  mean_var,  // (x - mean) / sqrt(max(mean(x^2) - mean^2, 0) + eps)
  pixel,     // x / sqrt(sum(x^2) + eps)
  l1,        // x / max(sum(|x|), eps)
  l2,        // x / max(sqrt(sum(x^2)), eps)
};
template <class T>
void normalize(const T* x, T* y, const Slices& s, Norm mode, double eps, const Bview<T>& w, const Bview<T>& b);

// ---------------------------------------------------------------------------
// Gated linear unit along len (even): y[o, l, i] = x[o, l, i] * sigmoid(x[o, l + len/2, i]).
template <class T>
void glu(const T* x, T* y, const Slices& s);

// ---------------------------------------------------------------------------
// Rows compared with a threshold, all-true rows cleared: for x [d0, 1, d2, d3],
// y[r, i, j, :] = x[j, 0, i, :] < thr for every r < repeat, a row that is true
// everywhere written as false (y holds bytes 0 and 1).
template <class T>
void below_rows(const T* x, uint8_t* y, int64_t d0, int64_t d2, int64_t d3, int64_t repeat, T thr);

// ---------------------------------------------------------------------------
// Window rearrangement of `planes` planes of nh*sh*nw*sw elements of `item`
// bytes each (1, 2, 4 or 8).
enum class Window { partition, reverse, partition_num_first };
void window(const void* x, void* y, int64_t planes, int64_t nh, int64_t sh, int64_t nw, int64_t sw, size_t item,
            Window mode);

}  // namespace vx::extop
