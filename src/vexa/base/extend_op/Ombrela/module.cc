// vexa.base.extend_op.Ombrela: mean-variance normalisation over `axes`,
//   y = (x - mean(x)) / sqrt(max(mean(x^2) - mean(x)^2, 0) + eps)
// then y * weight + bias when `elementwise_affine` is true (both inputs then
// required).  The variance is clamped at 0: rounding can take the difference
// below zero for a nearly constant slice.  numpy is loaded only when an
// evaluation runs.
#include "extop.h"

namespace vx::ombrela {

using namespace vx::extop;

static py::list Ombrela_infer(py::object ir, py::object node, py::object inputs, py::object inters,
                              py::object quant_tab) {
  py::tuple axes(get_attr(ir, node, "axes"));
  py::object eps = get_attr(ir, node, "eps");
  const bool affine = truthy(get_attr(ir, node, "elementwise_affine"));
  py::object x = item(inputs, 0);
  py::object weight, bias;
  if (affine) {
    weight = item(inputs, 1);
    bias = item(inputs, 2);
  }
  if (auto r = normalize_native(x, axes, Norm::mean_var, eps, weight, bias)) return one(*r);
  py::module_ np_ = np();
  auto mean = [&](const py::object& v) { return np_.attr("mean")(v, "axis"_a = axes, "keepdims"_a = 1); };
  py::object data_mean = mean(x);
  py::object data_mean_squared = np_.attr("power")(data_mean, 2);
  py::object data_squared = np_.attr("power")(x, 2);
  py::object data_squared_mean = mean(data_squared);
  py::object var = np_.attr("maximum")(data_squared_mean - data_mean_squared, 0);
  py::object y = (x - data_mean) / np_.attr("sqrt")(var + eps);
  if (affine) y = y * weight + bias;
  return one(y);
}

}  // namespace vx::ombrela

PYBIND11_MODULE(Ombrela, m) {
  using namespace vx;
  using namespace vx::ombrela;
  m.doc() = "Mean-variance normalisation operator with an optional elementwise scale and shift.";
  def_operator(m, "Ombrela", &copies, "(a copy of in_shapes, a copy of in_dtypes).", &Ombrela_infer,
               "[the normalised inputs[0], with weight and bias when elementwise_affine].");
}
