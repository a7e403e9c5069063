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
  return py::make_tuple(one(item(in_shapes, 0)), one(item(in_dtypes, 0)));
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
  const uint8_t* excl = static_cast<const uint8_t*>(e.data());
  return produce(num, shape, size,
                 [&](auto* y) { masked_softmax(cdata<std::remove_pointer_t<decltype(y)>>(a), excl, y, s); });
}

static py::list Halvrin_infer(py::object ir, py::object node, py::object inputs, py::object inters,
                              py::object quant_tab) {
  py::object x = item(inputs, 0), mask_tensor = item(inputs, 1);
  if (!py::object(x.attr("ndim")).equal(mask_tensor.attr("ndim"))) fail_assert();
  // float16 scores are normalised in float32, where -65536 is a value of the
  // data's own type, and rounded back once: the output has the scores' type,
  // as the shape inference declares
  if (is_half(x)) {
    py::list widened;
    widened.append(widened_half(x));
    for (size_t i = 1; i < py::len(inputs); ++i) widened.append(item(inputs, static_cast<py::ssize_t>(i)));
    return one(to_half(item(Halvrin_infer(ir, node, widened, inters, quant_tab), 0)));
  }
  py::object mask_value = get_attr(ir, node, "mask_value");
  py::object excluded = compare(mask_tensor, mask_value, Py_EQ);
  py::object axis = get_attr(ir, node, "axis");
  if (auto r = masked_native(x, excluded, axis)) return one(*r);
  py::module_ np_ = np();
  auto kept = [&](const char* f, const py::object& v) { return np_.attr(f)(v, "axis"_a = axis, "keepdims"_a = true); };
  py::object xm = np_.attr("where")(excluded, MINUS_INF_BOUND, x);
  py::object tmp = np_.attr("exp")(xm - kept("max", xm));
  tmp = np_.attr("where")(compare(mask_tensor, mask_value, Py_EQ), 0, tmp);
  // the even fallback, slice by slice
  py::object dead = kept("all", np_.attr("isclose")(tmp, 0));
  tmp = np_.attr("where")(dead, tmp + py::float_(beta), tmp);
  return one(tmp / kept("sum", tmp));
}

}  // namespace vx::halvrin

PYBIND11_MODULE(Halvrin, m) {
  using namespace vx;
  using namespace vx::halvrin;
  m.doc() = "Masked softmax operator: a softmax along an axis that leaves out the masked positions.";
  m.attr("np") = import("numpy");
  def_operator(m, "Halvrin", &Halvrin_shape_infer, "([in_shapes[0]], [in_dtypes[0]]).", &Halvrin_infer,
               "[the masked softmax of inputs[0]].");
}
