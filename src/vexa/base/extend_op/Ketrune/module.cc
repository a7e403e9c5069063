// vexa.base.extend_op.Ketrune: RMS normalisation over the last axis with a
// required scale,  y = x * (1 / sqrt(mean(x^2) + eps)) * weight.
// numpy is loaded only when an evaluation runs.
#include "extop.h"

namespace vx::ketrune {

using namespace vx::extop;

static py::list Ketrune_infer(py::object ir, py::object node, py::object inputs, py::object inters,
                              py::object quant_tab) {
  py::object eps = get_attr(ir, node, "eps");
  py::object x = item(inputs, 0), weight = item(inputs, 1);
  if (auto r = normalize_native(x, py::make_tuple(-1), Norm::rms_recip, eps, weight)) return one(*r);
  py::module_ np_ = np();
  py::object ms = np_.attr("mean")(np_.attr("square")(x), "axis"_a = -1, "keepdims"_a = true);
  py::object r = np_.attr("reciprocal")(np_.attr("sqrt")(ms + eps));
  return one(x * r * weight);
}

}  // namespace vx::ketrune

PYBIND11_MODULE(Ketrune, m) {
  using namespace vx;
  using namespace vx::ketrune;
  m.doc() = "RMS normalisation operator over the last axis, with a required scale.";
  def_operator(m, "Ketrune", &copies, "(a copy of in_shapes, a copy of in_dtypes).", &Ketrune_infer,
               "[inputs[0] scaled to unit root mean square, times the weight].");
}
