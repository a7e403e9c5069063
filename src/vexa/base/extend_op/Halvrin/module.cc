// vexa.base.extend_op.Halvrin: softmax along `axis` with the positions where
// the mask equals `mask_value` left out.  Those positions take -65536 before
// the maximum and exactly 0 after the exponential.  A slice whose every
// exponential is (close to) 0, such as one whose every position is left
// out, is normalised as (e + 1e-6) / sum(e + 1e-6): evenly, never 0 / 0.
#include "extop.h"

namespace vx::halvrin {

using namespace vx::extop;

constexpr double MINUS_INF_BOUND = -65536.0;
constexpr double beta = 1e-6;

static py::tuple Halvrin_shape_infer(py::object ir, py::object node, py::object in_shapes, py::object in_dtypes) {
  py::list shapes, dtypes;
  shapes.append(item(in_shapes, 0));
  dtypes.append(item(in_dtypes, 0));
  return py::make_tuple(shapes, dtypes);
}

static py::object rich(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The array broadcast to `shape`, C-contiguous.
static py::array broadcast(const py::array& a, const Dims& shape) {
  if (dims_of(a) == shape) return c_contiguous(a);
  return np().attr("ascontiguousarray")(np().attr("broadcast_to")(a, shape));
}

static std::optional<py::object> masked_native(py::handle x, py::handle excluded, py::handle axis) {
  const int num = real_num(x);
  constexpr int kBool = 0;
  if (!num || !plain_array(excluded)) return std::nullopt;
  py::array a = py::reinterpret_borrow<py::array>(x), e = py::reinterpret_borrow<py::array>(excluded);
  if (e.dtype().num() != kBool || a.ndim() != e.ndim() || a.ndim() == 0) return std::nullopt;
  Dims shape = dims_of(a);
  for (size_t d = 0; d < shape.size(); ++d) {
    const int64_t es = e.shape(d);
    if (es != shape[d] && es != 1 && shape[d] != 1) return std::nullopt;
    if (shape[d] == 1) shape[d] = es;
  }
  auto ax = axis_in(axis, a.ndim());
  int64_t size = 1;
  for (int64_t v : shape) size *= v;
  if (!ax || size == 0) return std::nullopt;
  a = broadcast(a, shape);
  e = broadcast(e, shape);
  const Slices s = split(shape, *ax, *ax + 1);
  auto run = [&](auto zero) -> py::object {
    using T = decltype(zero);
    py::array out = fresh<T>(shape);
    T* y = mdata<T>(out);
    Unlocked nogil(size);
    masked_softmax<T>(cdata<T>(a), static_cast<const uint8_t*>(e.data()), y, s);
    return out;
  };
  return num == kF32 ? run(float{}) : run(double{});
}

static py::list Halvrin_infer(py::object ir, py::object node, py::object inputs, py::object inters,
                              py::object quant_tab) {
  py::object x = item(inputs, 0), mask_tensor = item(inputs, 1);
  if (!py::object(x.attr("ndim")).equal(mask_tensor.attr("ndim"))) fail_assert();
  py::object mask_value = get_attr(ir, node, "mask_value");
  py::object excluded = rich(mask_tensor, mask_value, Py_EQ);
  py::object axis = get_attr(ir, node, "axis");
  py::list out;
  if (auto r = masked_native(x, excluded, axis)) {
    out.append(*r);
    return out;
  }
  py::module_ np_ = np();
  auto kept = [&](const char* f, const py::object& v) { return np_.attr(f)(v, "axis"_a = axis, "keepdims"_a = true); };
  py::object xm = np_.attr("where")(excluded, MINUS_INF_BOUND, x);
  py::object tmp = np_.attr("exp")(xm - kept("max", xm));
  tmp = np_.attr("where")(rich(mask_tensor, mask_value, Py_EQ), 0, tmp);
  // the even fallback, slice by slice
  py::object dead = kept("all", np_.attr("isclose")(tmp, 0));
  tmp = np_.attr("where")(dead, tmp + py::float_(beta), tmp);
  out.append(tmp / kept("sum", tmp));
  return out;
}

}  // namespace vx::halvrin

PYBIND11_MODULE(Halvrin, m) {
  using namespace vx;
  using namespace vx::halvrin;
  m.doc() = "Masked softmax operator: a softmax along an axis that leaves out the masked positions.";
  m.attr("np") = import("numpy");
  m.def("Halvrin_shape_infer", &Halvrin_shape_infer, py::arg("ir"), py::arg("node"), py::arg("in_shapes"),
        py::arg("in_dtypes"), "([in_shapes[0]], [in_dtypes[0]]).");
  m.def("Halvrin_infer", &Halvrin_infer, py::arg("ir"), py::arg("node"), py::arg("inputs"), py::arg("inters"),
        py::arg("quant_tab"), "[the masked softmax of inputs[0]].");
}
