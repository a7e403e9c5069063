// vexa.base.extend_op.Marvotte: scaled dot-product attention on channel-first
// tensors.  Per batch, with Q [C, N], K [C, M], V [Cv, M] regrouped from the
// queries, keys and values:
//   out = V . softmax_axis0(fq("matmul", K^T . Q) * scale [+ mask, fq("add")])
// with fq("softmax") around the softmax; fq is the host's fake_quant.  The
// batches of the three inputs are each 1 or one common value.
#include "extop.h"

namespace vx::marvotte {

using namespace vx::extop;

// The batches of the first three shapes: the one value other than 1, or 1.
static py::object batch_of(const py::list& shapes) {
  py::object first3 = shapes[py::slice(0, 3, 1)];
  py::set non_1;
  for (py::handle s : first3) {
    py::object b = item(s, 0);
    if (b.not_equal(py::int_(1))) non_1.add(b);
  }
  if (py::len(non_1) > 1) fail_assert(format("sdpa batch mismatch for inputs: {}", first3));
  if (py::len(non_1) == 0) return py::int_(1);
  return py::reinterpret_borrow<py::object>(*non_1.begin());
}

static py::tuple Marvotte_shape_infer(py::object ir, py::object node, py::object in_shapes, py::object in_dtypes) {
  py::object batch = batch_of(new_list(in_shapes));
  py::object dim_c = item(item(in_shapes, 2), 1);
  py::list head;
  head.append(batch);
  head.append(dim_c);
  return py::make_tuple(one(head + item(in_shapes, 0)[py::slice(2, PY_SSIZE_T_MAX, 1)]),
                        in_dtypes[py::slice(0, 1, 1)]);
}

// softmax along `axis`, of x * scale when a scale is given, on the native
// kernel; nullopt when x is not an array the kernel takes.
static std::optional<py::object> softmax_native(py::handle x, py::handle axis, py::handle scale = py::handle()) {
  const int num = real_num(x);
  if (!num) return std::nullopt;
  py::array a = py::reinterpret_borrow<py::array>(x);
  auto ax = axis_in(axis, a.ndim());
  std::optional<double> sc;
  if (scale) {
    sc = scalar_keeping(scale, num);
    if (!sc) return std::nullopt;
  }
  if (!ax || a.size() == 0) return std::nullopt;
  a = c_contiguous(a);
  const Dims d = dims_of(a);
  const Slices s = split(d, *ax, *ax + 1);
  return produce(num, d, s.size(), [&](auto* y) {
    softmax(cdata<std::remove_pointer_t<decltype(y)>>(a), y, s, sc.has_value(), sc.value_or(1.0));
  });
}

static py::object softmax_formula(py::object x, py::object axis) {
  py::module_ np_ = np();
  py::object e_x = np_.attr("exp")(x - np_.attr("max")(x, "axis"_a = axis, "keepdims"_a = true));
  return e_x / e_x.attr("sum")("axis"_a = axis, "keepdims"_a = true);
}

static py::object softmax_(py::object x, py::object axis) {
  if (auto r = softmax_native(x, axis)) return *r;
  return softmax_formula(x, axis);
}

static py::object _update_q_tensor(py::object tensor, py::object qname, py::object inters, py::object quant_tab) {
  if (PyDict_Check(inters.ptr())) inters[qname] = tensor;
  if (quant_tab.contains(qname)) {
    py::object fake_tensor = import_from("vexa.api.quant_utils", "fake_tensor");
    return fake_tensor(tensor, quant_tab[qname]);
  }
  return tensor;
}

static py::list Marvotte_infer(py::object ir, py::object node, py::object inputs, py::object inters,
                               py::object quant_tab) {
  py::list in_shapes;
  for (py::handle x : inputs) in_shapes.append(x.attr("shape"));
  py::object batch = batch_of(in_shapes);
  py::object b0 = item(item(in_shapes, 0), 0), b1 = item(item(in_shapes, 1), 0), b2 = item(item(in_shapes, 2), 0);
  py::object dim_k = item(item(in_shapes, 0), 1), dim_c = item(item(in_shapes, 2), 1);
  py::object rep_q = item(inputs, 0).attr("reshape")(b0, dim_k, -1);
  py::object rep_k = item(inputs, 1).attr("reshape")(b1, dim_k, -1);
  py::object rep_v = item(inputs, 2).attr("reshape")(b2, dim_c, -1);
  py::object scale = get_attr(ir, node, "scale");
  py::object fake_quant = import_from("vexa.base.extend_op.extend_op", "fake_quant");

  // scores [B, M, N]: key positions along axis 1, query positions along axis 2
  py::object qk = matmul(rep_k, true, rep_q);
  qk = fake_quant(qk, "matmul", ir, node, inters, quant_tab);
  py::int_ axis(1);
  if (py::len(inputs) == 4) {
    qk = qk * scale;
    py::object mask = item(inputs, 3);
    py::object ms = mask.attr("shape");
    qk += mask.attr("reshape")(item(ms, 0), item(ms, 1), item(ms, 3));
    qk = fake_quant(qk, "add", ir, node, inters, quant_tab);
    qk = softmax_(qk, axis);
  } else if (auto r = softmax_native(qk, axis, scale)) {
    qk = *r;  // the scale multiplied inside the softmax pass
  } else {
    qk = softmax_(qk * scale, axis);
  }
  qk = fake_quant(qk, "softmax", ir, node, inters, quant_tab);
  py::object qkv = matmul(rep_v, false, qk);

  py::list shape;
  shape.append(batch);
  shape.append(dim_c);
  for (py::handle d : item(in_shapes, 0)[py::slice(2, PY_SSIZE_T_MAX, 1)]) shape.append(d);
  return one(qkv.attr("reshape")(*py::tuple(shape)));
}

}  // namespace vx::marvotte

PYBIND11_MODULE(Marvotte, m) {
  using namespace vx;
  using namespace vx::marvotte;
  m.doc() = "Scaled dot-product attention operator on channel-first tensors, with an optional additive mask.";
  m.attr("np") = import("numpy");
  py::options options;
  options.disable_function_signatures();  // __doc__ is the docstring itself
  // in the documented order: shape inference, softmax, _update_q_tensor, evaluation
  m.def("Marvotte_shape_infer", &Marvotte_shape_infer, py::arg("ir"), py::arg("node"), py::arg("in_shapes"),
        py::arg("in_dtypes"), "([[batch, Cv, *queries' dimensions from 2 on]], in_dtypes[0:1]).");
  m.def("softmax", &softmax_, py::arg("x"), py::arg("axis"), "Compute softmax values for each sets of scores in x.");
  m.def("_update_q_tensor", &_update_q_tensor, py::arg("tensor"), py::arg("qname"), py::arg("inters"),
        py::arg("quant_tab"));
  m.def("Marvotte_infer", &Marvotte_infer, py::arg("ir"), py::arg("node"), py::arg("inputs"), py::arg("inters"),
        py::arg("quant_tab"), "[attention of the queries over the keys, applied to the values].");
}
