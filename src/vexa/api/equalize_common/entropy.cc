// The channel concentration score: the Gini coefficient of the magnitudes of
// a tensor's values, magnitudes below 1e-4 (in the values' own type) left out.
//
//   sum over i of (2i - n - 1) * x_i, divided by n * sum of x_i,
//
// for the kept magnitudes sorted ascending (i from 1).  float32 data, the
// range collection's case, is scored in one pass with a radix sort of the
// magnitudes' bit patterns (non-negative floats sort as unsigned integers,
// NaN last); other types through numpy.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "equalize.h"

namespace vx::equalize {

namespace {

// LSD radix sort of 32-bit keys, 11 bits a pass; a pass whose digit is the
// same for every key is skipped.
void radix_sort(std::vector<uint32_t>& keys) {
  constexpr int kBits = 11;
  constexpr uint32_t kBuckets = 1u << kBits;
  std::vector<uint32_t> tmp(keys.size());
  std::vector<size_t> count(kBuckets);
  for (int shift = 0; shift < 32; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (uint32_t k : keys) ++count[(k >> shift) & (kBuckets - 1)];
    if (count[(keys[0] >> shift) & (kBuckets - 1)] == keys.size()) continue;
    size_t sum = 0;
    for (auto& c : count) {
      const size_t here = c;
      c = sum;
      sum += here;
    }
    for (uint32_t k : keys) tmp[count[(k >> shift) & (kBuckets - 1)]++] = k;
    keys.swap(tmp);
  }
}

// The score of magnitudes already sorted ascending.
template <class Get>
double gini(size_t n, Get x) {
  double total = 0.0, weighted = 0.0;
  const double np1 = static_cast<double>(n) + 1.0;
  for (size_t i = 0; i < n; ++i) {
    const double v = x(i);
    total += v;
    weighted += (2.0 * static_cast<double>(i + 1) - np1) * v;
  }
  const double denom = static_cast<double>(n) * total;
  if (denom == 0.0) return 0.0;
  return weighted / denom;
}

double score_float32(py::array_t<float, py::array::c_style | py::array::forcecast> a) {
  const float threshold = 1e-4f;
  const float* p = a.data();
  const auto size = static_cast<size_t>(a.size());
  std::vector<uint32_t> keys;
  keys.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const float v = std::fabs(p[i]);
    if (v < threshold || v == 0.0f) continue;  // NaN stays
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    keys.push_back(bits);
  }
  if (keys.empty()) return 0.0;
  radix_sort(keys);
  return gini(keys.size(), [&](size_t i) {
    float v;
    std::memcpy(&v, &keys[i], sizeof v);
    return static_cast<double>(v);
  });
}

}  // namespace

double cal_entropy(py::object tensors) {
  py::module_ numpy = np();
  py::object a = PyList_Check(tensors.ptr()) ? numpy.attr("concatenate")(tensors, "axis"_a = 0) : tensors;
  py::object flat = a.attr("ravel")();
  if (py::object(flat.attr("dtype")).equal(numpy.attr("dtype")("float32"))) return score_float32(flat);
  // Other types: the threshold compared in the values' own type.
  py::object mag = numpy.attr("abs")(flat);
  py::object below = mag.attr("__lt__")(1e-4);
  mag = numpy.attr("where")(below, 0, mag);
  py::object kept = numpy.attr("sort")(mag.attr("__getitem__")(mag.attr("__ne__")(0)).attr("astype")(
      numpy.attr("float64")));
  auto values = kept.cast<py::array_t<double, py::array::c_style | py::array::forcecast>>();
  const double* v = values.data();
  return gini(static_cast<size_t>(values.size()), [&](size_t i) { return v[i]; });
}

}  // namespace vx::equalize
