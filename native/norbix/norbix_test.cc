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
  bad.size = 7;
  EXPECT_EQ(fake_fp16(&bad, &out), norbix::kBadArg);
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
  EXPECT_TRUE(std::isnan(cosine(&bad, &in)));
  EXPECT_EQ(y, std::vector<float>(6, 0.f));  // nothing written by a refused call
}

}  // namespace
