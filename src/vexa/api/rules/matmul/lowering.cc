// MatMul lowering: one-dimensional operands and the batched matrix product.
#include "common.h"
#include "matmul.h"
#include "pure/product_plan.h"

namespace vx::matmul {

// [m, k] x [k] = [m] with a constant vector B becomes [m, k] x [k, 1] = [m, 1]
// followed by a Reshape to [m], so no MatMul keeps a one-dimensional operand.
// The MatMul stays and writes a fresh tensor that the Reshape reads.
static py::tuple _p_convert_matmul_to_matmul_reshape(Ir& ir, py::list nodes, py::object quant_tab) {
  Node mm(nodes[0]);
  need(mm.n_inputs() == 2 && mm.n_outputs() >= 1);
  need(!over_empty(ir, mm));
  const std::string b = mm.input(1);
  need(ir.is_const(b));
  const Shape sa = need(ir.shape(mm.input(0)));
  const Shape sb = need(ir.shape(b));
  need(!sa.empty() && !sb.empty());
  need(sa.size() == 2 && sb.size() == 1);
  const Shape sy = need(ir.shape(mm.output(0)));
  need(!sy.empty() && is_static(sy) && prod(sy) == sa[0]);
  py::array column = reshaped(const_copy(ir, b, sb), Shape{sb[0], 1});
  py::dict attrs = reshape_attrs(ir, sy);

  store_oper_joined(ir, mm, 1, column, "_col");
  Builder g(ir);
  std::string fresh = g.op("Reshape", {In::open(), int64_array(sy)}, attrs, outputs(mm.output(0)));
  mm.set_output(0, fresh);
  return answer(py::list(), g.nodes());
}

// A MatMul of any ranks as one batched matrix product
//   [batch, k, 1, m] . [batch, k, 1, n] = [batch, m, 1, n]
// with Transpose and Reshape glue; the last Reshape writes the MatMul's own
// outputs.  Batches that broadcast from both sides go to an Einsum instead.
//
// A constant B becomes the first operand (a later rule turns a product with
// a constant batch-free first operand into a convolution) and the result is
// transposed back by [0, 3, 2, 1].  A row vector A is also exchanged, under
// static shapes, which needs no Transpose: [batch, n, 1, 1] holds its
// elements in the order of [batch, 1, 1, n].  A rearranged A ([8, 1, 1, 16]
// read as [1, 16, 1, 8]) gives [1, m, 1, n] in the MatMul's order, or, when
// exchanged, [1, n, 1, m], which [3, 1, 2, 0] brings back.
static py::tuple _p_convert_matmul_to_trazzek(Ir& ir, py::list nodes, py::object quant_tab) {
  Node mm(nodes[0]);
  need(mm.n_inputs() == 2 && mm.n_outputs() >= 1);
  need(!over_empty(ir, mm));
  const std::string a_name = mm.input(0), b_name = mm.input(1);
  const auto known_a = ir.shape(a_name);
  if (!known_a) return refuse();
  const Shape& a = *known_a;
  const Shape b = need(ir.shape(b_name));
  need(!a.empty() && !b.empty());

  if (batches_broadcast_both_ways(a, b)) {
    const std::string eq = need(matmul_einsum_equation(a.size(), b.size()));
    need(ir.opset() >= 12);
    py::object einsum = own_attr("onnx").attr("helper").attr("make_node")(
        "Einsum", "inputs"_a = py::cast(mm.inputs()), "outputs"_a = py::cast(mm.outputs()), "equation"_a = eq,
        "name"_a = mm.name());
    py::list remove, add;
    remove.append(mm.py());
    add.append(einsum);
    return answer(remove, add);
  }

  const Shape y = need(ir.shape(mm.output(0)));
  need(is_static(y));
  const ProductPlan plan = need(plan_product(a, b, ir.dynamic_shapes()));
  const int64_t batch = plan.a_target[0] == 1 ? plan.b_target[0] : plan.a_target[0];
  need(checked_prod(y) == checked_prod(Shape{batch, plan.a_target[3], plan.b_target[3]}));

  const bool a_const = ir.is_const(a_name);
  const bool shared_vector = b_name == a_name && a.size() == 1;
  const bool b_const = !shared_vector && ir.is_const(b_name);
  // Every array and every Reshape form is worked out before the first write;
  // B's array is read before A's rewrite, which matters when both name one constant.
  std::optional<py::array> a_arr, b_arr;
  if (a_const) {
    py::array arr = const_copy(ir, a_name, a);
    if (!plan.a_perm.empty()) arr = py::array(np().attr("transpose")(arr, py::cast(plan.a_perm)));
    a_arr = reshaped(arr, plan.a_target);
  }
  if (b_const) b_arr = reshaped(const_copy(ir, b_name, b), plan.b_target);
  const py::dict a_attrs = a_const ? py::dict() : reshape_attrs(ir, plan.a_target);
  const py::dict b_attrs = b_const || shared_vector ? py::dict() : reshape_attrs(ir, plan.b_target);
  const py::dict y_attrs = reshape_attrs(ir, y);

  std::string first, second;
  if (a_const) {
    first = ir.shared(a_name, mm) ? ir.oper_name_join(a_name, "_trazzek") : a_name;
    ir.set_const(first, *a_arr);
  }
  if (b_const) {
    second = b_name == a_name || ir.shared(b_name, mm) ? ir.oper_name_join(b_name, "_trazzek") : b_name;
    ir.set_const(second, *b_arr);
  }
  Builder g(ir);
  if (!a_const) {
    std::string t = a_name;
    if (!plan.a_perm.empty()) t = g.op("Transpose", {a_name}, kw("perm", plan.a_perm));
    first = g.op("Reshape", {t, int64_array(plan.a_target)}, a_attrs);
  }
  if (shared_vector)
    second = first;
  else if (!b_const)
    second = g.op("Reshape", {b_name, int64_array(plan.b_target)}, b_attrs);

  const bool exchanged = plan.row_vector || b_const;
  if (exchanged) std::swap(first, second);
  OpOpts product;
  product.name = py::str(mm.name());
  product.outputs_ref = py::cast(mm.outputs());
  std::string p = g.op("Trazzek", {first, second}, py::dict(), product);
  if (plan.rearranged && exchanged)
    p = g.op("Transpose", {p}, kw("perm", Perm{3, 1, 2, 0}));
  else if (!plan.rearranged && b_const)
    p = g.op("Transpose", {p}, kw("perm", Perm{0, 3, 2, 1}));
  g.op("Reshape", {p, int64_array(y)}, y_attrs, outputs(mm.outputs()));
  py::list remove;
  remove.append(mm.py());
  return answer(remove, g.nodes());
}

void register_lowering(py::module_& m) {
  def_rule(m, "_p_convert_matmul_to_trazzek", _p_convert_matmul_to_trazzek);
  def_rule(m, "_p_convert_matmul_to_matmul_reshape", _p_convert_matmul_to_matmul_reshape);
}

}  // namespace vx::matmul
