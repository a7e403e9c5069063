// vexa.base.extend_op.Bristeq: a boolean attention mask with a static shape.
// x [d0, 1, d2, d3] is repeated `repeat` times along axis 1, moved to
// [repeat, d2, d0, d3] and compared with the second input by strict
// less-than; every row along the last axis that comes out all true is then
// cleared to all false.
#include "extop.h"

namespace vx::bristeq {

using namespace vx::extop;

static py::tuple Bristeq_shape_infer(py::object ir, py::object node, py::object in_shapes, py::object in_dtypes) {
  py::object repeat = get_attr(ir, node, "repeat");
  py::object s = item(in_shapes, 0);
  py::list shape, shapes, dtypes;
  for (py::handle v : {py::handle(repeat), py::handle(item(s, 2)), py::handle(item(s, 0)), py::handle(item(s, 3))})
    shape.append(v);
  shapes.append(shape);
  dtypes.append(np().attr("dtype")("bool"));
  return py::make_tuple(shapes, dtypes);
}

// The mask on the native kernel, for a float x [d0, 1, d2, d3] compared with
// a scalar that numpy compares in x's own type.
static std::optional<py::object> mask_native(py::handle x, py::handle repeat, py::handle other) {
  const int num = real_num(x);
  if (!num) return std::nullopt;
  py::array a = py::reinterpret_borrow<py::array>(x);
  auto r = small_int(repeat);
  auto thr = scalar_keeping(other, num);
  if (a.ndim() != 4 || a.shape(1) != 1 || !r || *r <= 0 || !thr || a.size() == 0) return std::nullopt;
  a = c_contiguous(a);
  const Dims d = dims_of(a);
  py::array out(py::dtype("bool"), std::vector<py::ssize_t>{*r, d[2], d[0], d[3]});
  uint8_t* y = static_cast<uint8_t*>(out.mutable_data());
  Unlocked nogil(*r * a.size());
  if (num == kF32)
    below_rows<float>(cdata<float>(a), y, d[0], d[2], d[3], *r, static_cast<float>(*thr));
  else
    below_rows<double>(cdata<double>(a), y, d[0], d[2], d[3], *r, *thr);
  return py::object(out);
}

static py::list Bristeq_infer(py::module_ m, py::object ir, py::object node, py::object inputs, py::object inters,
                              py::object quant_tab) {
  py::module_ np_ = m.attr("np");
  py::object repeat = get_attr(ir, node, "repeat");
  if (auto r = mask_native(item(inputs, 0), repeat, item(inputs, 1))) {
    py::list out;
    out.append(*r);
    return out;
  }
  py::object expanded = np_.attr("repeat")(item(inputs, 0), repeat, "axis"_a = 1);
  py::object moved = np_.attr("transpose")(expanded, py::make_tuple(1, 2, 0, 3));
  py::object attn_mask =
      py::reinterpret_steal<py::object>(PyObject_RichCompare(moved.ptr(), item(inputs, 1).ptr(), Py_LT));
  if (!attn_mask) throw py::error_already_set();
  py::object sum_mask = attn_mask.attr("sum")("axis"_a = -1);
  py::object row = item(attn_mask.attr("shape"), -1);
  py::object all_true =
      py::reinterpret_steal<py::object>(PyObject_RichCompare(sum_mask.ptr(), row.ptr(), Py_EQ));
  if (!all_true) throw py::error_already_set();
  attn_mask[np_.attr("where")(all_true)] = py::bool_(false);
  py::list out;
  out.append(attn_mask);
  return out;
}

}  // namespace vx::bristeq

PYBIND11_MODULE(Bristeq, m) {
  using namespace vx;
  using namespace vx::bristeq;
  m.doc() = "Attention-mask operator: a repeated comparison whose all-true rows are cleared.";
  m.attr("np") = import("numpy");
  m.def("Bristeq_shape_infer", &Bristeq_shape_infer, py::arg("ir"), py::arg("node"), py::arg("in_shapes"),
        py::arg("in_dtypes"), "([[repeat, d2, d0, d3]], [bool]).");
  m.def(
      "Bristeq_infer",
      [m](py::object ir, py::object node, py::object inputs, py::object inters, py::object quant_tab) {
        return Bristeq_infer(m, ir, node, inputs, inters, quant_tab);
      },
      py::arg("ir"), py::arg("node"), py::arg("inputs"), py::arg("inters"), py::arg("quant_tab"),
      "[the boolean mask with its all-true rows cleared].");
}
