// A checked, 64-bit copy of a descriptor, and the element types behind it.
#pragma once

#include <cstdint>

#include "array_c.h"

namespace norbix {

struct View {
  char* ptr = nullptr;
  int dtype = 0;
  int ndim = 0;
  int64_t size = 0;
  int64_t shape[kMaxDims] = {};
  int64_t stride[kMaxDims] = {};  // in bytes

  bool same_shape(const View& o) const;
  // Dense row-major layout (extents of 1 may have any stride).
  bool contiguous() const;
  // The view with dimension `axis` fixed at `index` (one dimension fewer).
  View slice(int axis, int64_t index) const;
  // Byte offset of the element at row-major position `flat` (0 <= flat < size).
  int64_t offset_of(int64_t flat) const;
};

int elsize(int dtype);  // 0 for an unknown type number

// Checks the descriptor (rank, extents, element count against the extents, an
// address for a non-empty array, the element type: readable, or writable when
// `write`) and copies it into `out`.  kOk or the failed check's status.
int view_of(const ArrayC* d, View& out, bool write = false);

// A contiguous row-major view over memory of the given type and shape.
View dense(void* ptr, int dtype, const int64_t* shape, int ndim);

}  // namespace norbix
