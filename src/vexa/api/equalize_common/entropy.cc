// The channel concentration score: the Gini coefficient of the magnitudes of
// a tensor's values, magnitudes below 1e-4 (in the values' own type) left out.
//
//   sum over i of (2i - n - 1) * x_i, divided by n * sum of x_i,
//
// for the kept magnitudes sorted ascending (i from 1).  float32 data, the
// range collection's case, is scored natively (range_kernels.h); other types
// through numpy.
#include "equalize.h"
#include "range_kernels.h"

namespace vx::equalize {

namespace {

// The score of magnitudes already sorted ascending.
double gini(size_t n, const double* x) {
  double total = 0.0, weighted = 0.0;
  const double np1 = static_cast<double>(n) + 1.0;
  for (size_t i = 0; i < n; ++i) {
    total += x[i];
    weighted += (2.0 * static_cast<double>(i + 1) - np1) * x[i];
  }
  const double denom = static_cast<double>(n) * total;
  if (denom == 0.0) return 0.0;
  return weighted / denom;
}

double score_float32(py::array_t<float, py::array::c_style | py::array::forcecast> a) {
  const float* p = a.data();
  const auto size = static_cast<size_t>(a.size());
  py::gil_scoped_release unlocked;
  return gini_float32(p, size);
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
  return gini(static_cast<size_t>(values.size()), v);
}

}  // namespace vx::equalize
