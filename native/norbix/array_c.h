// The array descriptor through which arrays reach the numeric library, and the
// library's status codes.  Shared by the library and by its Python binding, so
// both sides agree on one layout.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Describes an array in place: extents, byte strides (negative for reversed
// views, 0 for broadcast ones), element count, numpy's type number and the
// address of the first element.  Entries from `ndim` on are 0.
struct ArrayC {
  int32_t ndim;
  int32_t shape[20];
  int32_t size;
  int32_t dtype;
  int32_t strides[20];
  void* ptr;
};

}  // extern "C"

static_assert(sizeof(ArrayC) == 184 && alignof(ArrayC) == 8);
static_assert(offsetof(ArrayC, shape) == 4 && offsetof(ArrayC, size) == 84 && offsetof(ArrayC, dtype) == 88 &&
              offsetof(ArrayC, strides) == 92 && offsetof(ArrayC, ptr) == 176);

namespace norbix {

constexpr int kMaxDims = 20;

// Status of the entry points that answer an integer.
enum Status : int {
  kOk = 0,
  kBadType = -1,    // an element type the entry does not take
  kBadSize = -2,    // sizes or shapes that do not match
  kBadArg = -3,     // a malformed descriptor or an argument out of range
  kIoError = -4,    // the file could not be written
  kNoMemory = -5,   // a working buffer could not be allocated
};

// numpy's type numbers (x86-64 Linux).
enum Dtype : int {
  kI8 = 1, kU8 = 2, kI16 = 3, kU16 = 4, kI32 = 5, kU32 = 6, kI64 = 7, kU64 = 8,
  kI64b = 9, kU64b = 10, kF32 = 11, kF64 = 12, kF16 = 23,
};

// Element types the library reads (every integer and float type) and writes
// (the float types).
constexpr bool readable(int dt) { return (dt >= kI8 && dt <= kF64) || dt == kF16; }
constexpr bool writable(int dt) { return dt == kF32 || dt == kF64 || dt == kF16; }

}  // namespace norbix
