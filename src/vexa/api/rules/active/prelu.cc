// PRelu forms: PRelu(x) = x for x >= 0, slope * x below.
//   Relu(x) + Relu(-1 * x) * (-slope)    one PRelu(x, slope)
//   PRelu with a slope per position       written out as the same five operators
//   PRelu with a single slope value       LeakyRelu(alpha = slope)
//   Abs                                   LeakyRelu(alpha = -1)
#include "active.h"
#include "common.h"

namespace vx::active {

namespace {

// Whether a slope of shape `s` broadcasts to `x` one way, as PRelu needs:
// aligned at the end, each size equal or 1.
bool broadcasts_to(const Shape& s, const Shape& x) {
  if (s.size() > x.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const int64_t a = s[s.size() - 1 - i], b = x[x.size() - 1 - i];
    if (a != b && a != 1) return false;
  }
  return true;
}

}  // namespace

// The five-operator form of models converted from TensorFlow:
//   Mul(-1, x) -> Relu -> Mul(., -slope), added to Relu(x).
py::tuple _p_replace_tf_prelu(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes n = nodes_of(nodes);
  need(n.size() == 5);
  const Node &neg = n[0], &relu_neg = n[1], &scale = n[2], &relu = n[3], &add = n[4];
  need(neg.n_inputs() == 2 && scale.n_inputs() == 2 && add.n_inputs() == 2);
  const std::string x = neg.input(1);
  need(x == relu.input(0));
  need(scale.output(0) == add.input(1));
  need(relu.output(0) == add.input(0));
  // the negated branch: Mul(-1, x) -> Relu -> Mul
  need(relu_neg.input(0) == neg.output(0) && scale.input(0) == relu_neg.output(0));
  need(ir.is_const(neg.input(0)) && single_value(ir, neg.input(0)) == -1.0);
  need(ir.is_const(scale.input(1)));
  py::array neg_slope = need(ir.get_const(scale.input(1)));
  // PRelu broadcasts its slope to x one way only
  const Shape xs = need(ir.shape(x));
  need(broadcasts_to(need(as<Shape>(neg_slope.attr("shape"))), xs));
  need_no_wider(ir, x, {neg.input(0)});
  need(inner_only(ir, n, {add.output(0)}));
  py::array slope = -neg_slope;
  Builder g(ir);
  g.op("PRelu", {x, slope}, py::dict(), named(ir.node_name_join(add.name(), "_2prelu"), outputs(add.output(0))));
  return answer(listed({neg, relu_neg, scale, relu, add}), g.nodes());
}

// A PRelu whose slope [C, H, W] varies over positions, written out as
//   Relu(x) + Relu(x * -1) * (-slope[None]).
py::tuple _p_split_per_element_prelu(Ir& ir, py::list nodes, py::object quant_tab) {
  Node p(nodes[0]);
  need(p.is("PRelu") && p.n_inputs() == 2);
  py::array slope = need(ir.get_const(p.input(1)));
  need(slope.ndim() == 3 && (slope.shape(1) != 1 || slope.shape(2) != 1));
  // a [1, C, H, W] slope would raise the rank of a smaller x; consumers are
  // re-pointed, so a graph output would lose its producer
  need(ir.rank(p.input(0)).value_or(0) >= 4);
  need(!ir.is_output(p.output(0)));

  const std::string name = p.name(), x = p.input(0);
  const std::string relu_1 = ir.node_name_join(name, "_relu_1");
  const std::string mul_1 = ir.node_name_join(name, "_mul_-1");
  const std::string relu_2 = ir.node_name_join(name, "_relu_2");
  const std::string mul_s = ir.node_name_join(name, "_mul_-slope");
  const std::string sum = ir.node_name_join(name, "_add");
  const std::string minus_one = ir.node_name_join(mul_1, "_const");
  const std::string minus_slope = ir.node_name_join(mul_s, "_const");
  ir.set_const(minus_one, np().attr("array")(py::make_tuple(-1), "dtype"_a = slope.dtype()));
  ir.set_const(minus_slope, -np().attr("expand_dims")(slope, 0));
  py::list add;
  add.append(make_node("Relu", {x}, {relu_1}, relu_1));
  add.append(make_node("Mul", {x, minus_one}, {mul_1}, mul_1));
  add.append(make_node("Relu", {mul_1}, {relu_2}, relu_2));
  add.append(make_node("Mul", {relu_2, minus_slope}, {mul_s}, mul_s));
  add.append(make_node("Add", {mul_s, relu_1}, {sum}, sum));
  const std::string y = p.output(0);
  for (const Node& c : ir.consumers(p)) {
    for (int i = 0; i < c.n_inputs(); ++i)
      if (c.input(i) == y) c.set_input(i, sum);
  }
  return answer(listed({p}), add);
}

// A PRelu with one slope value is a LeakyRelu.
py::tuple _p_convert_prelu_to_leakyrelu(Ir& ir, py::list nodes, py::object quant_tab) {
  Node p(nodes[0]);
  need(p.is("PRelu") && p.n_inputs() == 2);
  const double alpha = need(single_value(ir, p.input(1)));
  // LeakyRelu takes floating data only
  py::object dtype = ir.dtype(p.input(0));
  need(dtype.is_none() || truthy(np().attr("issubdtype")(dtype, np().attr("floating"))));
  Node leaky(make_node("LeakyRelu", {p.input(0)}, p.outputs(), "", kw("alpha", alpha)));
  return answer(listed({p}), listed({leaky}));
}

// |x| = max(-x, x) = LeakyRelu(x, alpha -1), for floating data.
py::tuple _p_convert_abs_to_leakyrelu(Ir& ir, py::list nodes, py::object quant_tab) {
  Node abs(nodes[0]);
  py::object dtype = ir.dtype(abs.input(0));
  need(!dtype.is_none() && truthy(np().attr("issubdtype")(dtype, np().attr("floating"))));
  Node leaky(make_node("LeakyRelu", abs.inputs(), abs.outputs(), ir.node_name_join(abs.name(), "_2leakyrelu"),
                         kw("alpha", -1.0)));
  return answer(listed({abs}), listed({leaky}));
}

}  // namespace vx::active
