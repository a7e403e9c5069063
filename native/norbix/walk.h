// Joint walks over views of one shape, in blocks.
//
// A walk visits every element of K views that share a shape.  Unless the order
// matters, dimensions are reordered by the first view's strides (largest
// first), reversed dimensions are turned forward, and dimensions that are
// contiguous in every view are merged, so that the innermost run is as long
// and as dense as the layouts allow.  The walk hands out runs of at most
// kBlock elements, with one pointer and one byte stride per view.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "pool.h"
#include "view.h"

namespace norbix {

constexpr int64_t kBlock = 1024;
constexpr int64_t kGrain = 1 << 16;  // elements per thread, at least

template <int K>
struct Walk {
  int nd = 1;
  int64_t total = 1;
  int64_t shape[kMaxDims] = {1};
  int64_t stride[K][kMaxDims] = {};
  char* base[K] = {};

  // `views` share their shape (the first view's is used).  keep_order: visit the
  // elements in row-major order of that shape.
  Walk(const View* const (&views)[K], bool keep_order = false) {
    const View& lead = *views[0];
    for (int k = 0; k < K; ++k) base[k] = views[k]->ptr;
    total = lead.size;
    nd = 0;
    for (int d = 0; d < lead.ndim; ++d) {
      if (lead.shape[d] == 1) continue;
      shape[nd] = lead.shape[d];
      for (int k = 0; k < K; ++k) stride[k][nd] = views[k]->stride[d];
      ++nd;
    }
    if (!keep_order) {
      for (int d = 0; d < nd; ++d) {
        if (stride[0][d] < 0) {
          for (int k = 0; k < K; ++k) {
            base[k] += (shape[d] - 1) * stride[k][d];
            stride[k][d] = -stride[k][d];
          }
        }
      }
      for (int d = 1; d < nd; ++d)  // stable insertion sort, largest lead stride first
        for (int e = d; e > 0 && stride[0][e - 1] < stride[0][e]; --e) swap_dims(e - 1, e);
    }
    int out = 0;
    for (int d = 0; d < nd; ++d) {
      if (out > 0 && mergeable(out - 1, d)) {
        shape[out - 1] *= shape[d];
        for (int k = 0; k < K; ++k) stride[k][out - 1] = stride[k][d];
        continue;
      }
      shape[out] = shape[d];
      for (int k = 0; k < K; ++k) stride[k][out] = stride[k][d];
      ++out;
    }
    nd = out;
    if (nd == 0) {
      nd = 1;
      shape[0] = total;  // 1 (every extent 1) or 0
      for (int k = 0; k < K; ++k) stride[k][0] = 0;
    }
  }

  int64_t inner() const { return shape[nd - 1]; }
  int64_t inner_stride(int k) const { return stride[k][nd - 1]; }

  // Visits elements [e0, e1) of the walk's order: f(n, char* const (&p)[K]) for
  // runs of n <= kBlock elements, view k's elements at p[k] + i * inner_stride(k).
  template <class F>
  void visit(int64_t e0, int64_t e1, F&& f) const {
    if (e0 >= e1) return;
    const int64_t len = inner();
    int64_t row = e0 / len, col = e0 % len;
    int64_t idx[kMaxDims] = {};
    for (int d = nd - 2; d >= 0; --d) {
      idx[d] = row % shape[d];
      row /= shape[d];
    }
    int64_t e = e0;
    while (e < e1) {
      char* p[K];
      for (int k = 0; k < K; ++k) {
        int64_t off = col * stride[k][nd - 1];
        for (int d = 0; d < nd - 1; ++d) off += idx[d] * stride[k][d];
        p[k] = base[k] + off;
      }
      int64_t n = std::min(len - col, e1 - e);
      for (int64_t done = 0; done < n; done += kBlock) {
        int64_t m = std::min(kBlock, n - done);
        char* q[K];
        for (int k = 0; k < K; ++k) q[k] = p[k] + done * stride[k][nd - 1];
        f(m, q);
      }
      e += n;
      col = 0;
      for (int d = nd - 2; d >= 0; --d) {
        if (++idx[d] < shape[d]) break;
        idx[d] = 0;
      }
    }
  }

  // Splits the walk into `parts` ranges of elements: f(part, e0, e1).
  template <class F>
  void split(int parts, F&& f) const {
    run_parts(parts, [&](int part) {
      int64_t e0 = total * part / parts, e1 = total * (part + 1) / parts;
      f(part, e0, e1);
    });
  }

 private:
  bool mergeable(int a, int b) const {
    for (int k = 0; k < K; ++k)
      if (stride[k][a] != stride[k][b] * shape[b]) return false;
    return true;
  }
  void swap_dims(int a, int b) {
    std::swap(shape[a], shape[b]);
    for (int k = 0; k < K; ++k) std::swap(stride[k][a], stride[k][b]);
  }
};

}  // namespace norbix
