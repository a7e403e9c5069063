// Element conversions and roundings, written branch-free so that the loops
// that call them vectorise.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "array_c.h"

namespace norbix {

constexpr double pow2(int e) {
  double r = 1;
  for (; e > 0; --e) r *= 2;
  for (; e < 0; ++e) r /= 2;
  return r;
}

template <class T> struct FloatBits;
template <> struct FloatBits<float> { using U = uint32_t; static constexpr int kMant = 23; };
template <> struct FloatBits<double> { using U = uint64_t; static constexpr int kMant = 52; };

// x rounded to nearest (ties to even) in a binary format with P fraction bits
// and normal exponents from EMIN to EMAX, subnormals included; beyond the
// largest finite value of the format it becomes infinite; NaN stays NaN.
template <class T, int P, int EMIN, int EMAX>
inline T round_to(T x) {
  using U = typename FloatBits<T>::U;
  constexpr int shift = FloatBits<T>::kMant - P;
  constexpr U low = (U(1) << shift) - 1;
  constexpr T min_normal = T(pow2(EMIN));
  constexpr T magic = T(pow2(EMIN - P + FloatBits<T>::kMant));  // its unit in the last place is 2^(EMIN-P)
  constexpr T max_finite = T((2 - pow2(-P)) * pow2(EMAX));
  T a = std::fabs(x);
  U b = std::bit_cast<U>(a);
  T normal = std::bit_cast<T>((b + (low >> 1) + ((b >> shift) & 1)) & ~low);
  T sub = (a + magic) - magic;
  T r = a < min_normal ? sub : normal;
  r = r > max_finite ? std::numeric_limits<T>::infinity() : r;
  r = a != a ? a : r;
  return std::copysign(r, x);
}

template <class T> inline T round_fp16(T x) { return round_to<T, 10, -14, 15>(x); }
template <class T> inline T round_bf16(T x) { return round_to<T, 7, -126, 127>(x); }
template <class T> inline T round_tf32(T x) { return round_to<T, 10, -126, 127>(x); }

// Round half to even for any magnitude (values from 2^mant on are integers).
template <class T>
inline T round_even(T v) {
  constexpr T big = T(pow2(FloatBits<T>::kMant));
  T a = std::fabs(v);
  T r = (a + big) - big;
  r = a < big ? r : a;
  return std::copysign(r, v);
}

inline float half_to_float(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t em = h & 0x7fffu;
  float normal = std::bit_cast<float>((em << 13) + 0x38000000u);   // exponent rebased by 127 - 15
  float sub = float(em) * 0x1p-24f;                                  // subnormal halves are exact floats
  float special = std::bit_cast<float>((em << 13) | 0x7f800000u);   // infinity or NaN
  float r = em < 0x400u ? sub : (em >= 0x7c00u ? special : normal);
  return std::bit_cast<float>(std::bit_cast<uint32_t>(r) | sign);
}

// Rounds to nearest, ties to even; overflow gives infinity, NaN a quiet NaN.
inline uint16_t float_to_half(float x) {
  uint32_t f = std::bit_cast<uint32_t>(x);
  uint32_t sign = (f >> 16) & 0x8000u;
  f &= 0x7fffffffu;
  uint32_t special = f > 0x7f800000u ? 0x7e00u : 0x7c00u;
  uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>(f) + 0.5f) - 0x3f000000u;
  uint32_t normal = (f + 0xc8000fffu + ((f >> 13) & 1u)) >> 13;  // 0xc8000000 rebases the exponent by 15 - 127
  uint32_t r = f >= 0x47800000u ? special : (f < 0x38800000u ? sub : normal);
  return uint16_t(r | sign);
}

// A double to half: rounded once to half precision in double, then exact.
inline uint16_t double_to_half(double x) { return float_to_half(float(round_fp16(x))); }

// A half in memory, and the number any stored element stands for.
struct Half {
  uint16_t bits;
};
inline float value_of(Half h) { return half_to_float(h.bits); }
template <class S>
inline S value_of(S v) {
  return v;
}

template <class S>
struct Type {
  using type = S;
};

// Calls f(Type<S>{}) with the C type S stored for numpy type number `dt`
// (Half for float16); does nothing for a type the library does not read.
template <class F>
inline void with_element_type(int dt, F&& f) {
  switch (dt) {
    case kI8: return f(Type<int8_t>{});
    case kU8: return f(Type<uint8_t>{});
    case kI16: return f(Type<int16_t>{});
    case kU16: return f(Type<uint16_t>{});
    case kI32: return f(Type<int32_t>{});
    case kU32: return f(Type<uint32_t>{});
    case kI64: case kI64b: return f(Type<int64_t>{});
    case kU64: case kU64b: return f(Type<uint64_t>{});
    case kF32: return f(Type<float>{});
    case kF64: return f(Type<double>{});
    case kF16: return f(Type<Half>{});
  }
}

}  // namespace norbix
