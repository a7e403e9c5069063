// vexa.base.extend_op.Trazzek: the batched matrix product of the accelerator.
//   A [batch_A, k, 1, m], B [batch_B, k, 1, n] -> [batch, m, 1, n]
//   P[b, i, 0, j] = sum_t A[b, t, 0, i] * B[b, t, 0, j]
// then P + C ("add") or P * C ("mul") when the optional third input C is
// given; a batch of 1 on either side repeats against the other.
#include "extop.h"

namespace vx::trazzek {

using namespace vx::extop;

static py::tuple Trazzek_shape_infer(py::object ir, py::object node, py::object in_shapes, py::object in_dtypes) {
  auto a = unpack(item(in_shapes, 0), 4);
  auto b = unpack(item(in_shapes, 1), 4);
  py::object batch = a[0].not_equal(py::int_(1)) ? a[0] : b[0];
  py::list shape;
  for (py::handle v : {py::handle(batch), py::handle(a[3]), py::handle(py::int_(1)), py::handle(b[3])})
    shape.append(v);
  return py::make_tuple(one(shape), in_dtypes[py::slice(0, 1, 1)]);
}

// The leading extent of `x` viewed as [-1, d1, d2]: numpy's -1, except that
// an empty x with d1 * d2 == 0 keeps its own first extent (-1 is undefined there).
static py::object lead(py::handle x, py::handle d1, py::handle d2) {
  if (py::int_(x.attr("size")).cast<int64_t>() == 0 && (d1.cast<int64_t>() == 0 || d2.cast<int64_t>() == 0))
    return x.attr("shape")[py::int_(0)];
  return py::int_(-1);
}

static py::list Trazzek_infer(py::module_ m, py::object ir, py::object node, py::object inputs, py::object inters,
                              py::object quant_tab) {
  py::object A = item(inputs, 0), B = item(inputs, 1);
  py::object C = py::len(inputs) > 2 ? item(inputs, 2) : py::none();
  py::object mm = unpack(A.attr("shape"), 4)[3];
  auto bs = unpack(B.attr("shape"), 4);
  py::object k = bs[1], n = bs[3];
  py::object p = matmul(A.attr("reshape")(lead(A, k, mm), k, mm), true, B.attr("reshape")(lead(B, k, n), k, n));
  p = p.attr("reshape")(lead(p, mm, n), mm, 1, n);
  py::object c_type = get_attr(ir, node, "c_type");
  if (!C.is_none()) {
    if (c_type.equal(py::str("add")))
      p = p + C;
    else if (c_type.equal(py::str("mul")))
      p = p * C;
    else
      m.attr("vexaLog").attr("e")(format("Unsupport c_type = {}", c_type));
  }
  return one(p);
}

}  // namespace vx::trazzek

PYBIND11_MODULE(Trazzek, m) {
  using namespace vx;
  using namespace vx::trazzek;
  m.doc() = "Batched matrix product operator: A transposed times B per batch, with an optional added or multiplied C.";
  m.attr("np") = import("numpy");
  m.attr("vexaLog") = host_attr("vexa.api.vexa_log", "VEXALog");
  def_operator(
      m, "Trazzek", &Trazzek_shape_infer, "([[batch, m, 1, n]], in_dtypes[0:1]).",
      [m](py::object ir, py::object node, py::object inputs, py::object inters, py::object quant_tab) {
        return Trazzek_infer(m, ir, node, inputs, inters, quant_tab);
      },
      "[A transposed times B per batch, combined with C by c_type].");
}
