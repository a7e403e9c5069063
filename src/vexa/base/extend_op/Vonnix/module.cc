// vexa.base.extend_op.Vonnix: the gated linear unit.  x is cut in two equal
// halves a, b along `axis`; the output is a * sigmoid(b), the second half
// gating the first.
#include "extop.h"

namespace vx::vonnix {

using namespace vx::extop;

static py::tuple Vonnix_shape_infer(py::object ir, py::object node, py::object in_shapes, py::object in_dtypes) {
  py::object s = item(in_shapes, 0);
  py::object axis = get_attr(ir, node, "axis");
  py::object size = s[axis];
  py::object rem = py::reinterpret_steal<py::object>(PyNumber_Remainder(size.ptr(), py::int_(2).ptr()));
  if (!rem) throw py::error_already_set();
  if (rem.not_equal(py::int_(0))) {
    PyErr_SetString(PyExc_Exception,
                    format("Vonnix_shape_infer: input shape error, the axis shape must be even, but got {}", size).c_str());
    throw py::error_already_set();
  }
  py::list out = new_list(s);
  out[axis] = py::int_(size / py::int_(2));
  return py::make_tuple(one(out), one(item(in_dtypes, 0)));
}

// a * sigmoid(b) on the native kernel, for a float array split on a valid
// axis of even size.
static std::optional<py::object> glu_native(py::handle x, py::handle axis) {
  const int num = real_num(x);
  if (!num) return std::nullopt;
  py::array a = py::reinterpret_borrow<py::array>(x);
  auto ax = axis_in(axis, a.ndim());
  if (!ax || a.size() == 0 || a.shape(*ax) % 2 != 0) return std::nullopt;
  a = c_contiguous(a);
  Dims d = dims_of(a);
  const Slices s = split(d, *ax, *ax + 1);
  d[*ax] /= 2;
  return produce(num, d, s.size(), [&](auto* y) { glu(cdata<std::remove_pointer_t<decltype(y)>>(a), y, s); });
}

static py::list Vonnix_infer(py::module_ m, py::object ir, py::object node, py::object inputs, py::object inters,
                             py::object quant_tab) {
  py::object x = item(inputs, 0);
  py::object axis = get_attr(ir, node, "axis");
  // float16 is gated in float32, as a * expit(b) is, and rounded back once:
  // the output has x's type, as the shape inference declares
  const bool half = is_half(x);
  if (half) x = widened_half(x);
  auto rounded = [&](py::object r) { return one(half ? to_half(r) : r); };
  if (auto r = glu_native(x, axis)) return rounded(*r);
  auto halves = unpack(m.attr("np").attr("split")(x, 2, axis), 2);
  return rounded(halves[0] * m.attr("sigmoid")(halves[1]));
}

}  // namespace vx::vonnix

PYBIND11_MODULE(Vonnix, m) {
  using namespace vx;
  using namespace vx::vonnix;
  m.doc() = "Gated linear unit operator: the first half along an axis times the sigmoid of the second.";
  m.attr("np") = import("numpy");
  m.attr("expit") = host_attr("scipy.special", "expit");
  m.def(
      "sigmoid", [m](py::object x) { return m.attr("expit")(x); }, py::arg("x"),
      "The logistic function 1 / (1 + exp(-x)), element by element.");
  def_operator(
      m, "Vonnix", &Vonnix_shape_infer, "([the shape of x with the axis halved], [in_dtypes[0]]).",
      [m](py::object ir, py::object node, py::object inputs, py::object inters, py::object quant_tab) {
        return Vonnix_infer(m, ir, node, inputs, inters, quant_tab);
      },
      "[a * sigmoid(b) for the two halves a, b of x along axis].");
}
