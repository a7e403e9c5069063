// GELU written out by exporters, replaced by one exGelu(x) node:
//   erf form    x * (erf(x / sqrt(2)) + 1) * 0.5, in three operator orders;
//   tanh forms  0.5 * x * (1 + tanh(sqrt(2/pi) * (x + 0.044715 * x^3))), with x^3
//               as Pow(x, 3) (eight operators) or as (x * x) * x (nine).
// The tanh forms approximate the erf form to about 5e-4.
#include "active.h"
#include "common.h"

namespace vx::active {

namespace {

constexpr double kSqrt2F = 1.4142135381698608;      // sqrt(2) in single precision
constexpr double kCubicF = 0.044714998453855515;    // 0.044715 in single precision
constexpr double kSqrt2OverPiF = 0.7978845834732056;  // sqrt(2/pi) in single precision
constexpr double kSqrt2OverPi = 0.7978845608028654;

// The node reads `t` as its one non-constant operand next to a constant.
bool scales(const Ir& ir, const Node& n, const std::string& t) {
  const std::string c = const_operand(ir, n);
  return n.n_inputs() == 2 && ir.is_const(c) && other_input(n, c) == t;
}

Node gelu_node(const Ir& ir, const std::string& x, const Strings& outputs, const std::string& base) {
  return Node(make_node("exGelu", {x}, outputs, ir.node_name_join(base, "_2gelu")));
}

}  // namespace

// The erf form.  Roles by the first node and by whether the fourth has a
// constant operand:
//   Mul first:               (x * 0.5) * (erf(x / sqrt2) + 1)
//   Div first, 4th constant: x * ((erf(x / sqrt2) + 1) * 0.5)
//   Div first, otherwise:    (x * (erf(x / sqrt2) + 1)) * 0.5
py::tuple _p_replace_torch_gelu(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes n = nodes_of(nodes);
  need(n.size() == 5);
  std::optional<Node> div, erf, add, half, prod;
  if (n[0].is("Mul")) {
    half = n[0], div = n[1], erf = n[2], add = n[3], prod = n[4];
  } else if (n[0].is("Div")) {
    const bool fourth_const = ir.is_const(n[3].input(1)) || ir.is_const(n[3].input(0));
    div = n[0], erf = n[1], add = n[2];
    half = fourth_const ? n[3] : n[4];
    prod = fourth_const ? n[4] : n[3];
  } else {
    return refuse();
  }
  need(div->is("Div") && erf->is("Erf") && add->is("Add") && half->is("Mul") && prod->is("Mul"));
  need(div->n_inputs() == 2 && add->n_inputs() == 2 && half->n_inputs() == 2 && prod->n_inputs() == 2);
  const std::string x = div->input(0);
  const std::string e = add->output(0);
  // the chain x / sqrt2 -> Erf -> + 1
  need(erf->input(0) == div->output(0) && add->input(0) == erf->output(0));
  if (n[0].is("Mul")) {
    need(half->input(0) == x && prod->input(1) == e && prod->input(0) == half->output(0));
  } else if (half.value() == n[3]) {
    need(scales(ir, *half, e));
    need(reads(*prod, x) && reads(*prod, half->output(0)));
  } else {
    need(prod->input(0) == x && prod->input(1) == e && scales(ir, *half, prod->output(0)));
  }
  need(const_equals(ir, div->input(1), kSqrt2F));
  need(const_equals(ir, add->input(1), 1.0));
  need(const_equals(ir, const_operand(ir, *half), 0.5));
  need_no_wider(ir, x, {div->input(1), add->input(1), const_operand(ir, *half)});
  need(inner_only(ir, n, n[4].outputs()));
  return answer(nodes, listed({gelu_node(ir, x, n[4].outputs(), half->name())}));
}

// The eight-operator tanh form, constants second and compared in their own
// precision: single-precision 0.044715 and sqrt(2/pi) match, double ones do not.
py::tuple _p_replace_torch_gelu2(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes n = nodes_of(nodes);
  need(n.size() == 8);
  const Node &mul_0 = n[0], &pow_ = n[1], &mul_1 = n[2], &add_0 = n[3], &mul_2 = n[4], &tanh = n[5],
             &add_1 = n[6], &mul_3 = n[7];
  for (const Node& k : n) need(k.n_inputs() == (k.is("Tanh") ? 1 : 2));
  const std::string x = mul_0.input(0);
  need(x == pow_.input(0) && x == add_0.input(0));
  need(mul_1.output(0) == add_0.input(1));
  need(mul_0.output(0) == mul_3.input(0) && add_1.output(0) == mul_3.input(1));
  // the links the first tests leave open
  need(mul_1.input(0) == pow_.output(0) && mul_2.input(0) == add_0.output(0));
  need(tanh.input(0) == mul_2.output(0) && add_1.input(0) == tanh.output(0));
  need(const_equals(ir, mul_0.input(1), 0.5));
  need(const_equals(ir, pow_.input(1), 3.0));
  need(const_equals(ir, mul_1.input(1), kCubicF));
  need(const_equals(ir, mul_2.input(1), kSqrt2OverPiF));
  need(const_equals(ir, add_1.input(1), 1.0));
  need_no_wider(ir, x, {mul_0.input(1), pow_.input(1), mul_1.input(1), mul_2.input(1), add_1.input(1)});
  need(inner_only(ir, n, mul_3.outputs()));
  return answer(nodes, listed({gelu_node(ir, x, mul_3.outputs(), mul_3.name())}));
}

// The nine-operator tanh form, x^3 as (x * x) * x, constants within 1e-6.
py::tuple _p_replace_torch_tanh_gelu(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes n = nodes_of(nodes);
  need(n.size() == 9);
  for (size_t k = 0; k + 1 < n.size(); ++k) {
    need(!ir.is_output(n[k].output(0)));
    need(ir.consumers(n[k]).size() <= 1);
  }
  for (size_t k : {size_t{2}, size_t{4}, size_t{6}, size_t{8}}) need(n[k].n_inputs() == 2);
  const std::string c2 = const_operand(ir, n[2]), c4 = const_operand(ir, n[4]);
  const std::string c6 = const_operand(ir, n[6]), c8 = const_operand(ir, n[8]);
  for (const std::string* c : {&c2, &c4, &c6, &c8}) need(single_value(ir, *c).has_value());
  need(const_near(ir, c2, 0.044715, 1e-6) && const_near(ir, c4, kSqrt2OverPi, 1e-6));
  need(const_near(ir, c6, 1.0, 1e-6) && const_near(ir, c8, 0.5, 1e-6));

  const std::string x = n[0].input(0);
  auto out = [&](size_t k) { return n[k].output(0); };
  need(n[0].n_inputs() == 2 && n[0].input(1) == x);
  need(reads(n[1], x) && reads(n[1], out(0)));
  need(reads(n[2], out(1)));
  need(reads(n[3], x) && reads(n[3], out(2)));
  need(reads(n[4], out(3)));
  need(reads(n[5], out(4)));
  need(reads(n[6], out(5)));
  need(reads(n[7], out(6)) && reads(n[7], x));
  need(reads(n[8], out(7)));
  need_no_wider(ir, x, {c2, c4, c6, c8});
  return answer(nodes, listed({gelu_node(ir, x, {n[8].output(0)}, n[0].name())}));
}

}  // namespace vx::active
