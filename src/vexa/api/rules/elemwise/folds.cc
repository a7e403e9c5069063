// Element-wise rules: constants of Add and Mul folded together or shrunk.
#include "common.h"
#include "elemwise.h"

namespace vx::elemwise {

static const double kFloat16Max = 65504.0;

// x + a + b as x + (a + b), x * a * b as x * (a * b): the second operator
// takes the combined constant and the first operator's other input; the
// first operator goes.  A combined value outside the float16 range is not
// folded.
py::tuple _p_fuse_two_elemwise(Ir& ir, py::list nodes, py::object quant_tab) {
  Node first = matched(nodes, 0);
  Node second = matched(nodes, 1);
  ElemConst k0 = need(elemwise_const(ir, first));
  ElemConst k1 = need(elemwise_const(ir, second));
  // the second reads what the first writes, and nothing else does
  need(first.n_outputs() >= 1 && second.input(k1.v_idx) == first.output(0));
  need(!ir.shared(first.output(0), second));
  py::array c0 = need(ir.get_const(k0.c_name));
  py::array c1 = need(ir.get_const(k1.c_name));
  py::object combined;
  if (first.is("Mul")) {
    combined = np().attr("multiply")(c0, c1);
  } else if (first.is("Add")) {
    combined = np().attr("add")(c0, c1);
  } else {
    log::e(fmt("Not support {}!", first.op_type()));
    refuse_now();
  }
  if (py::len(combined.attr("reshape")(-1)) > 0) {
    need(!truthy(np().attr("max")(combined).attr("__gt__")(kFloat16Max)));
    need(!truthy(np().attr("min")(combined).attr("__lt__")(-kFloat16Max)));
  }
  store_const(ir, second, k1.c_idx, combined, quant_tab, "_fused");
  second.set_input(k1.v_idx, first.input(k0.v_idx));
  return replace(first, py::list());
}

// A constant whose elements all equal the first, beside an input that
// already has the output's shape, shrunk to one element of the same rank.
// A constant that something else reads is left as it is: only the node's
// copy reads the shrunk one.
py::tuple _p_shrink_elemwise_op_const(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node = matched(nodes, 0);
  const auto found = elemwise_const(ir, node);
  if (!found) return refuse();
  const ElemConst& k = *found;
  need(node.n_outputs() >= 1);
  const auto in = ir.shape(k.v_name);
  if (!in) return refuse();
  const Shape out = need(ir.shape(node.output(0)));
  if (*in != out) return refuse();
  py::array c = need(ir.get_const(k.c_name));
  if (c.size() <= 1) return refuse();
  py::object first = c.attr("reshape")(-1)[py::int_(0)];
  if (!truthy(np().attr("all")(c.attr("__eq__")(first)))) return refuse();
  py::array shrunk = np().attr("array")(first).attr("reshape")(py::cast(Shape(c.ndim(), 1)));

  Node copy = node.deep_copy();
  const std::string slot = const_slot(ir, node, k.c_idx, "_shrunk");
  ir.set_const(slot, shrunk);
  if (slot != k.c_name) {
    copy_par(quant_tab, slot, k.c_name);
    copy.set_input(k.c_idx, slot);
  }
  py::list add;
  add.append(copy.py());
  return replace(node, add);
}

}  // namespace vx::elemwise
