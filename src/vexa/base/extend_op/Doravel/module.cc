// vexa.base.extend_op.Doravel: the normalisation operator, formula chosen by
// `mode`, every mean and sum taken over `axes` (kept at size 1):
//   layer     c = x - mean(x);  c / sqrt(mean(c^2) + eps)
//   rms       x / sqrt(mean(x^2) + eps)
//   mean_var  (x - mean(x)) / sqrt(max(mean(x^2) - mean(x)^2, 0) + eps)
//   pixel     x / sqrt(sum(x^2) + eps)
//   l1, l2    x / max(sum|x|, eps),  x / max(sqrt(sum(x^2)), eps)
//   std       sqrt(mean(c^2) + eps) repeated over the reduced axes
// then y * weight + bias (defaults 1 and 0).  On target "m5" the layer form
// passes xu, recip and y through the host's 16-bit symmetric fake_quant.
// numpy is loaded only when an evaluation runs.
#include "extop.h"

namespace vx::doravel {

using namespace vx::extop;

struct Formula {
  py::module_ np_ = np();
  py::object axes;
  py::object mean(const py::object& v) const { return np_.attr("mean")(v, "axis"_a = axes, "keepdims"_a = true); }
  py::object sum(const py::object& v) const { return np_.attr("sum")(v, "axis"_a = axes, "keepdims"_a = true); }
  py::object sqrt(const py::object& v) const { return np_.attr("sqrt")(v); }
  py::object maximum(const py::object& a, const py::object& b) const { return np_.attr("maximum")(a, b); }
};

static const std::pair<const char*, Norm> kNative[] = {
    {"layer", Norm::layer}, {"rms", Norm::rms}, {"mean_var", Norm::mean_var},
    {"pixel", Norm::pixel}, {"l1", Norm::l1},   {"l2", Norm::l2},
};

// y before weight and bias, by the numpy formula of its mode.
static py::object formula(const Formula& f, const std::string& mode, bool m5, const py::object& x,
                          const py::object& eps, py::handle ir, py::handle node, py::handle inters,
                          py::handle quant_tab) {
  py::object one = py::int_(1);
  if (mode == "layer" && m5) {
    py::object fq = import_from("vexa.base.extend_op.extend_op", "fake_quant");
    auto q = [&](const py::object& v, const char* tag) {
      return fq(v, tag, ir, node, inters, quant_tab, "dtype"_a = "int16", "qtype"_a = "sym");
    };
    py::object xu = q(x - f.mean(x), "xu");
    py::object recip = q(one / f.sqrt(f.mean(xu * xu) + eps), "recip");
    return q(xu * recip, "y");
  }
  if (mode == "layer") {
    py::object c = x - f.mean(x);
    return c / f.sqrt(f.mean(c * c) + eps);
  }
  if (mode == "rms") return x / f.sqrt(f.mean(x * x) + eps);
  if (mode == "mean_var") {
    py::object m = f.mean(x);
    return (x - m) / f.sqrt(f.maximum(f.mean(x * x) - m * m, py::int_(0)) + eps);
  }
  if (mode == "pixel") return x / f.sqrt(f.sum(x * x) + eps);
  if (mode == "l1") return x / f.maximum(f.sum(f.np_.attr("abs")(x)), eps);
  if (mode == "l2") return x / f.maximum(f.sqrt(f.sum(x * x)), eps);
  // "std": the deviation of each slice, repeated back over the reduced axes
  py::object c = x - f.mean(x);
  py::object s = f.sqrt(f.mean(c * c) + eps);
  py::object shape = x.attr("shape");
  py::list tile;
  const py::ssize_t nd = py::len(shape);
  for (py::ssize_t i = 0; i < nd; ++i) tile.append(f.axes.contains(py::int_(i)) ? item(shape, i) : one);
  return f.np_.attr("tile")(s, tile);
}

static py::list Doravel_infer(py::object ir, py::object node, py::object inputs, py::object inters,
                              py::object quant_tab) {
  py::object mode = get_attr(ir, node, "mode");
  py::object eps = get_attr(ir, node, "eps");
  Formula f;
  f.axes = py::tuple(get_attr(ir, node, "axes"));
  const py::ssize_t n = py::len(inputs);
  py::object x = item(inputs, 0);
  py::object weight = n > 1 ? item(inputs, 1) : py::object(py::int_(1));
  py::object bias = n > 2 ? item(inputs, 2) : py::object(py::int_(0));

  std::optional<std::string> name;
  for (const char* m : {"layer", "rms", "mean_var", "pixel", "l1", "l2", "std"})
    if (mode.equal(py::str(m))) name = m;
  if (!name) {
    // no formula matched: y was never given a value
    PyErr_SetString(PyExc_UnboundLocalError, "cannot access local variable 'y' where it is not associated with a value");
    throw py::error_already_set();
  }
  const bool m5_layer = *name == "layer" && py::object(ir.attr("npu_target")).equal(py::str("m5"));
  if (!m5_layer)
    for (const auto& [key, norm] : kNative)
      if (*name == key)
        if (auto r = normalize_native(x, f.axes, norm, eps, n > 1 ? weight : py::handle(), n > 2 ? bias : py::handle()))
          return one(*r);
  py::object y = formula(f, *name, m5_layer, x, eps, ir, node, inters, quant_tab);
  return one(y * weight + bias);
}

}  // namespace vx::doravel

PYBIND11_MODULE(Doravel, m) {
  using namespace vx;
  using namespace vx::doravel;
  m.doc() = "Normalisation operator: layer, rms, mean_var, pixel, l1, l2 and std forms over the given axes.";
  def_operator(m, "Doravel", &copies, "(a copy of in_shapes, a copy of in_dtypes).", &Doravel_infer,
               "[the normalised inputs[0], times weight, plus bias].");
}
