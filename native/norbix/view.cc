/*
 * Turns caller-supplied descriptors into checked views and does the address arithmetic on them.
 * view_of is the way in from a descriptor, while dense builds a view without any checks; slice and
 * offset_of then trust the extents and strides they find, so their arguments must be in range.
 */
#include "view.h"

namespace norbix {

int elsize(int dtype) {
  switch (dtype) {
    case kI8: case kU8: return 1;
    case kI16: case kU16: case kF16: return 2;
    case kI32: case kU32: case kF32: return 4;
    case kI64: case kU64: case kI64b: case kU64b: case kF64: return 8;
    default: return 0;
  }
}

int view_of(const ArrayC* d, View& out, bool write) {
  if (!d || d->ndim < 0 || d->ndim > kMaxDims || d->size < 0) return kBadArg;
  View v;
  v.ndim = d->ndim;
  v.dtype = d->dtype;
  v.ptr = static_cast<char*>(d->ptr);
  bool empty = false;
  for (int i = 0; i < v.ndim; ++i) {
    if (d->shape[i] < 0) return kBadArg;
    v.shape[i] = d->shape[i];
    v.stride[i] = d->strides[i];
    empty = empty || v.shape[i] == 0;
  }
  int64_t count = 1;
  for (int i = 0; i < v.ndim && !empty; ++i) {
    count *= v.shape[i];  // both factors below 2^31: no overflow before the check
    if (count > INT32_MAX) return kBadArg;
  }
  // One zero extent makes the array empty whatever the others are, so their product is not
  // limited.
  if (empty) count = 0;
  if (count != d->size) return kBadArg;
  v.size = count;
  if (v.size > 0 && !v.ptr) return kBadArg;
  if (!(write ? writable(v.dtype) : readable(v.dtype))) return kBadType;
  // Assigned only after the last check, so a refused descriptor leaves out as it was.
  out = v;
  return kOk;
}

bool View::same_shape(const View& o) const {
  if (ndim != o.ndim) return false;
  for (int i = 0; i < ndim; ++i)
    if (shape[i] != o.shape[i]) return false;
  return true;
}

bool View::contiguous() const {
  int64_t step = elsize(dtype);
  for (int i = ndim - 1; i >= 0; --i) {
    if (shape[i] == 1) continue;
    if (stride[i] != step) return false;
    step *= shape[i];
  }
  return true;
}

View View::slice(int axis, int64_t index) const {
  View s = *this;
  // Moving the pointer fixes the index; the later dimensions then close the gap left by the axis.
  s.ptr = ptr + index * stride[axis];
  for (int i = axis; i + 1 < ndim; ++i) {
    s.shape[i] = shape[i + 1];
    s.stride[i] = stride[i + 1];
  }
  s.ndim = ndim - 1;
  s.shape[s.ndim] = 0;
  s.stride[s.ndim] = 0;
  s.size = shape[axis] ? size / shape[axis] : 0;
  return s;
}

int64_t View::offset_of(int64_t flat) const {
  int64_t off = 0;
  for (int i = ndim - 1; i >= 0; --i) {
    // Peels indexes from the last axis: for shape {2, 3} with strides 12 and 4, position 4 gives 1
    // * 4, then 1 * 12, so 16 bytes.
    off += (flat % shape[i]) * stride[i];
    flat /= shape[i];
  }
  return off;
}

View dense(void* ptr, int dtype, const int64_t* shape, int ndim) {
  View v;
  v.ptr = static_cast<char*>(ptr);
  v.dtype = dtype;
  v.ndim = ndim;
  v.size = 1;
  for (int i = 0; i < ndim; ++i) {
    v.shape[i] = shape[i];
    v.size *= shape[i];
  }
  int64_t step = elsize(dtype);
  for (int i = ndim - 1; i >= 0; --i) {
    v.stride[i] = step;
    step *= shape[i];
  }
  return v;
}

}  // namespace norbix
