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
  py::list shape;
  for (py::handle v : {py::handle(repeat), py::handle(item(s, 2)), py::handle(item(s, 0)), py::handle(item(s, 3))})
    shape.append(v);
  return py::make_tuple(one(shape), one(np().attr("dtype")("bool")));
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
  {
    Unlocked nogil(*r * a.size());  // the lock is held again before `out` is handed on
    if (num == kF32)
      below_rows<float>(cdata<float>(a), y, d[0], d[2], d[3], *r, static_cast<float>(*thr));
    else
      below_rows<double>(cdata<double>(a), y, d[0], d[2], d[3], *r, *thr);
  }
  return py::object(out);
}

static py::list Bristeq_infer(py::object ir, py::object node, py::object inputs, py::object inters,
                              py::object quant_tab) {
  py::module_ np_ = np();
  py::object repeat = get_attr(ir, node, "repeat");
  if (auto r = mask_native(item(inputs, 0), repeat, item(inputs, 1))) return one(*r);
  py::object expanded = np_.attr("repeat")(item(inputs, 0), repeat, "axis"_a = 1);
  py::object moved = np_.attr("transpose")(expanded, py::make_tuple(1, 2, 0, 3));
  py::object attn_mask = compare(moved, item(inputs, 1), Py_LT);
  py::object sum_mask = attn_mask.attr("sum")("axis"_a = -1);
  py::object all_true = compare(sum_mask, item(attn_mask.attr("shape"), -1), Py_EQ);
  attn_mask[np_.attr("where")(all_true)] = py::bool_(false);
  return one(attn_mask);
}

}  // namespace vx::bristeq

PYBIND11_MODULE(Bristeq, m) {
  using namespace vx;
  using namespace vx::bristeq;
  m.doc() = "Attention-mask operator: a repeated comparison whose all-true rows are cleared.";
  m.attr("np") = import("numpy");
  def_operator(m, "Bristeq", &Bristeq_shape_infer, "([[repeat, d2, d0, d3]], [bool]).", &Bristeq_infer,
               "[the boolean mask with its all-true rows cleared].");
}
