// Unit tests of the numeric library's kernels, called through its C entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "norbix.h"

namespace {

// A descriptor over a float vector viewed with the given extents and element strides.
ArrayC desc(void* data, int dtype, int elem, std::vector<int> shape, std::vector<int> strides = {}) {
  ArrayC d{};
  d.ndim = int(shape.size());
  d.size = 1;
  int step = 1;
  if (strides.empty()) {
    strides.assign(shape.size(), 0);
    // Without given strides the array is row-major, filled from the last axis back: {2, 3} gets
    // strides of 3 and 1 elements, which become 12 and 4 bytes for floats.
    for (int i = int(shape.size()) - 1; i >= 0; --i) strides[i] = step, step *= shape[i];
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    d.shape[i] = shape[i];
    d.strides[i] = strides[i] * elem;
    d.size *= shape[i];
  }
  d.dtype = dtype;
  d.ptr = data;
  return d;
}
ArrayC f32(std::vector<float>& v, std::vector<int> shape, std::vector<int> strides = {}) {
  return desc(v.data(), norbix::kF32, 4, std::move(shape), std::move(strides));
}

TEST(Descriptor, MalformedOnesAreRefused) {
  std::vector<float> x(6, 1.f), y(6);
  ArrayC out = f32(y, {6});
  ArrayC bad = f32(x, {6});
  bad.ndim = 21;
  EXPECT_EQ(fake_fp16(&bad, &out), norbix::kBadArg);
  bad = f32(x, {6});
  // The size says 7 while the extents multiply to 6; only the disagreement is wrong here.
  bad.size = 7;
  EXPECT_EQ(fake_fp16(&bad, &out), norbix::kBadArg);
  // desc multiplies the extents, so this descriptor carries a size of -6 as well as a negative
  // extent.
  bad = f32(x, {2, -3});
  EXPECT_EQ(fake_fp16(&bad, &out), norbix::kBadArg);
  bad = f32(x, {6});
  bad.ptr = nullptr;
  EXPECT_EQ(fake_fp16(&bad, &out), norbix::kBadArg);
  bad = f32(x, {6});
  bad.dtype = 17;  // object arrays
  EXPECT_EQ(fake_fp16(&bad, &out), norbix::kBadType);
  EXPECT_EQ(fake_fp16(nullptr, &out), norbix::kBadArg);
  ArrayC in = f32(x, {6});
  // cosine has no status to return, so it answers NaN; bad still holds the refused element type
  // from above.
  EXPECT_TRUE(std::isnan(cosine(&bad, &in)));
  EXPECT_EQ(y, std::vector<float>(6, 0.f));  // nothing written by a refused call
}

}  // namespace

#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>

#include "convert.h"
#include "pool.h"
#include "walk.h"

namespace {

using namespace norbix;

// Comparing the bits tells -0 from +0, which == would call equal.
bool same_bits(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

TEST(Half, EveryHalfSurvivesARoundTrip) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    float f = half_to_float(uint16_t(h));
    // A NaN does not equal itself and its payload may change on the way, so only its being a NaN
    // is checked.
    if (std::isnan(f)) {
      EXPECT_EQ(h & 0x7c00u, 0x7c00u);
      EXPECT_TRUE(std::isnan(half_to_float(float_to_half(f))));
      continue;
    }
    ASSERT_EQ(float_to_half(f), h) << h;
    ASSERT_TRUE(same_bits(round_fp16(f), f)) << h;  // already half precision
  }
  // The ends of the positive range: the smallest subnormal is 2^-24, the largest finite value (2 -
  // 2^-10) * 2^15 = 65504.
  EXPECT_EQ(half_to_float(0x0001), 0x1p-24f);
  EXPECT_EQ(half_to_float(0x7bff), 65504.f);
}

// The float and the double forms of each rounding are written with different
// constants; over floats of every exponent they must agree, and the half
// rounding must agree with the conversion to half and back.
TEST(Rounding, FloatAndDoubleFormsAgree) {
  // The counter has 64 bits because a 32-bit one would wrap before reaching the bound. The odd
  // step varies the low mantissa bits too and leaves about 4.4 million samples.
  for (uint64_t b = 0; b < (uint64_t(1) << 32); b += 977) {
    float x = std::bit_cast<float>(uint32_t(b));
    if (std::isnan(x)) continue;
    ASSERT_TRUE(same_bits(round_fp16(x), float(round_fp16(double(x))))) << x;
    ASSERT_TRUE(same_bits(round_bf16(x), float(round_bf16(double(x))))) << x;
    ASSERT_TRUE(same_bits(round_tf32(x), float(round_tf32(double(x))))) << x;
    ASSERT_TRUE(same_bits(round_fp16(x), half_to_float(float_to_half(x)))) << x;
    ASSERT_EQ(float_to_half(x), double_to_half(double(x))) << x;
  }
}

TEST(Rounding, TiesGoToEven) {
  // Half steps by 2^-10 above 1, so this is midway between 1 and the next value, and 1 has the
  // even last bit. The next line is midway between steps 1 and 2 and goes up to step 2.
  EXPECT_EQ(round_fp16(1.f + 0x1p-11f), 1.f);
  EXPECT_EQ(round_fp16(1.f + 3 * 0x1p-11f), 1.f + 0x1p-9f);
  // The step below 65536 is 32, so the midpoint above the largest half is 65504 + 16 = 65520.
  // Anything less falls back to 65504, and the tie itself overflows.
  EXPECT_EQ(round_fp16(65519.f), 65504.f);
  EXPECT_EQ(round_fp16(65520.f), INFINITY);
  // This is half of the smallest subnormal and ties to zero; three times as much lies between
  // 2^-24 and 2^-23 and ties to the even 2^-23.
  EXPECT_EQ(round_fp16(0x1p-25f), 0.f);
  EXPECT_EQ(round_fp16(3 * 0x1p-25f), 0x1p-23f);
  EXPECT_EQ(round_bf16(1.f + 0x1p-8f), 1.f);
  EXPECT_EQ(round_bf16(1.f + 3 * 0x1p-8f), 1.f + 0x1p-6f);
  // The value is finite as a float but lies above the last midpoint of bfloat16, about 3.396e38.
  EXPECT_EQ(round_bf16(3.4e38f), INFINITY);
  EXPECT_EQ(round_even(2.5f), 2.f);
  EXPECT_EQ(round_even(-3.5), -4.0);
  // For 2^24 - 1 a rounding that adds 0.5 would give 2^24, since the float sum is itself rounded.
  EXPECT_EQ(round_even(16777215.f), 16777215.f);
}

// The byte offsets a walk visits, in its order.
int64_t addr(const void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

// Each entry is an element's full address, so expected values start from the buffer's base. Runs
// are expanded by the inner stride, which hides where visit cut them.
std::vector<int64_t> offsets(const Walk<1>& w, int64_t e0, int64_t e1) {
  std::vector<int64_t> out;
  w.visit(e0, e1, [&](int64_t n, char* const* p) {
    for (int64_t i = 0; i < n; ++i) out.push_back(addr(p[0]) + i * w.inner_stride(0));
  });
  return out;
}

TEST(Walk, ReversedTransposedViewsBecomeOneDenseRun) {
  std::vector<float> buf(24);
  // A (4, 3, 2) view of a C-contiguous (2, 3, 4) buffer, transposed and reversed on its first axis.
  View v = dense(buf.data(), kF32, std::vector<int64_t>{2, 3, 4}.data(), 3);
  View t = v;
  t.shape[0] = 4, t.shape[1] = 3, t.shape[2] = 2;
  // The dense strides are 48, 16 and 4 bytes. Transposing swaps them and reversing negates the 4,
  // so the pointer must start at the last of four elements, 3 * 4 = 12 bytes in.
  t.stride[0] = -4, t.stride[1] = 16, t.stride[2] = 48;
  t.ptr = reinterpret_cast<char*>(buf.data()) + 12;
  const View* views[1] = {&t};
  Walk<1> w(views);
  // The walk turns the -4 forward, moving its base back by 12, and sorts the strides to 48, 16, 4.
  // As 48 = 16 * 3 and 16 = 4 * 4, both outer dimensions merge into the inner one.
  EXPECT_EQ(w.nd, 1);
  EXPECT_EQ(w.inner_stride(0), 4);
  std::vector<int64_t> got = offsets(w, 0, w.total), want(24);
  int64_t base = addr(buf.data());
  for (int i = 0; i < 24; ++i) want[i] = base + 4 * i;
  EXPECT_EQ(got, want);

  Walk<1> ordered(views, true);  // row-major order of the view itself
  std::vector<int64_t> rm = offsets(ordered, 0, ordered.total);
  // The last axis moves fastest, at 48 bytes, then the middle one at 16. Element 6 is the first
  // with index 1 on the reversed axis, so it sits 4 bytes below the start.
  EXPECT_EQ(rm[0], base + 12);
  EXPECT_EQ(rm[1], base + 12 + 48);
  EXPECT_EQ(rm[2], base + 12 + 16);
  EXPECT_EQ(rm[6], base + 8);
}

TEST(Walk, RangesSplitTheElementsExactly) {
  std::vector<double> buf(7 * 5);
  View v = dense(buf.data(), kF64, std::vector<int64_t>{7, 5}.data(), 2);
  v.shape[1] = 3;  // rows of 3 out of 5: not mergeable
  // Walk takes its total from size and not from the extents, so size must shrink with the shape.
  v.size = 21;
  const View* views[1] = {&v};
  Walk<1> w(views);
  std::vector<int64_t> whole = offsets(w, 0, w.total), pieces;
  int64_t prev = 0;
  // The cuts fall inside rows of three: [4, 5) is a single middle element, and [5, 13) starts at
  // the end of row 1 and stops after the first element of row 4.
  for (int64_t e : {4, 5, 13, 21}) {
    std::vector<int64_t> piece = offsets(w, prev, e);
    pieces.insert(pieces.end(), piece.begin(), piece.end());
    prev = e;
  }
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(whole.size(), 21u);
}

TEST(Pool, EveryPartRunsOnceAlsoNestedAndFromManyCallers) {
  auto check = [] {
    std::vector<std::atomic<int>> hits(64);
    run_parts(64, [&](int p) {
      hits[p]++;
      run_parts(3, [&](int) {});  // nested: runs in the calling thread
    });
    for (auto& h : hits)
      if (h.load() != 1) return false;
    return true;
  };
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k) ok += check();
    });
  for (auto& t : callers) t.join();
  // Four callers make 50 checks each, and a check adds 1 only if all 64 parts ran exactly once.
  EXPECT_EQ(ok.load(), 200);
  EXPECT_GE(max_threads(), 1);
  // 10 / 100 is 0 and is raised to 1; the next case is far above the thread count and is cut down
  // to it.
  EXPECT_EQ(parts_for(10, 100), 1);
  EXPECT_EQ(parts_for(int64_t(1) << 40, 1), max_threads());
}

TEST(Kernels, KlSearchOnAHandWorkedHistogram) {
  // Cuts at 2, 3, 4 of [1, 1, 1, 1] into 2 bins: KL 0.131, 0.059 and 0 (no cut).
  std::vector<float> h(4, 1.f), ret(2, -1.f);
  ArrayC d = f32(h, {4}), r = f32(ret, {2});
  // The cut at 2 folds the last two bins into bin 1, giving [1, 3] against a flat [1, 1]: 0.25 ln
  // 0.5 + 0.75 ln 1.5 = 0.131.
  ASSERT_EQ(calc_kl(&d, 2, &r), kOk);
  EXPECT_EQ(ret[0], 0.f);
  EXPECT_EQ(ret[1], 4.f);
  // Five target bins exceed the four there are, which leaves no candidate end bin.
  ASSERT_EQ(calc_kl(&d, 5, &r), kBadArg);
}

TEST(Kernels, SumsOfAStridedIntegerView) {
  std::vector<int8_t> x = {5, -1, -7, 100, 3, 100, -2, 100};
  // The skipped elements are nonzero, so a wrong stride would change a sum: 5 + 3 = 8 and -7 - 2 =
  // -9.
  ArrayC d = desc(x.data(), kI8, 1, {2, 2}, {4, 2});  // x[0], x[2], x[4], x[6]
  std::vector<double> ret(2);
  ArrayC r = desc(ret.data(), kF64, 8, {2});
  ASSERT_EQ(sum_p_n(&d, &r), kOk);
  EXPECT_EQ(ret, (std::vector<double>{8, -9}));
}

TEST(Kernels, LrnOfOneChannelWindow) {
  // local_size 1: y = x / (bias + alpha x^2)^beta elementwise.
  std::vector<float> x = {1, -2, 3, 0.5f, 4, -1}, y(6);
  ArrayC d = f32(x, {1, 3, 1, 2}), r = f32(y, {1, 3, 1, 2});
  ASSERT_EQ(exLRN(&d, 2, 1, 3, 1, 0.5f, 0.5f, 1.f, 1, &r), kOk);
  // The window holds only the channel itself and beta 0.5 is a square root, so -2 becomes -2 /
  // sqrt(3).
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(y[i], x[i] / std::sqrt(1.f + 0.5f * x[i] * x[i]));
}

}  // namespace
