// Softplus, Mish and log-sigmoid forms:
//   Log(Exp(x) + 1)                  Softplus(x)
//   x * Tanh(Softplus(x))            exMish(x)
//   Log(Sigmoid(x) + c), 0 <= c <= 1e-4, c dropped:
//     0 - Softplus(0 - x)            (registered; exact for small x)
//     x - Softplus(x)                (in no table; the same identity for large x)
#include "active.h"
#include "common.h"

namespace vx::active {

namespace {

// The Sigmoid, Add and Log of log(sigmoid(x) + c), checked as a chain with a
// small non-negative c (a negative one would make the original NaN where
// sigmoid(x) < |c|); x is returned.
std::string log_sigmoid_chain(const Ir& ir, py::list nodes) {
  const size_t n = py::len(nodes);
  if (n > 3) throw py::value_error("too many values to unpack (expected 3)");
  if (n < 3) throw py::value_error(fmt("not enough values to unpack (expected 3, got {})", n));
  Node sigmoid(nodes[0]), add(nodes[1]), log(nodes[2]);
  for (const Node& k : {sigmoid, add, log}) need(!ir.is_output(k.output(0)));
  need(sigmoid.is("Sigmoid") && add.is("Add") && log.is("Log") && add.n_inputs() == 2);
  const std::string s = sigmoid.output(0);
  const std::string c = add.input(0) == s ? add.input(1) : add.input(0);
  need(other_input(add, c) == s && log.input(0) == add.output(0));
  const double v = need(single_value(ir, c));
  need(v >= 0.0 && v <= 1e-4);
  need_no_wider(ir, sigmoid.input(0), {c});
  need(inner_only(ir, {sigmoid, add, log}, {log.output(0)}));
  return sigmoid.input(0);
}

}  // namespace

// Log(Exp(x) + 1) is Softplus(x).
py::tuple _p_replace_exp_add_log_by_softplus(Ir& ir, py::list nodes, py::object quant_tab) {
  Node exp(nodes[0]), add(nodes[1]), log(nodes[2]);
  py::tuple ec = host_attr("vexa.api.vexa_utils", "get_elemwise_const")(ir.raw(), add.py());
  const std::string c = need(as<std::string>(ec[0]));
  need(single_value(ir, c) == 1.0);
  // the chain Exp -> + 1 -> Log
  need(other_input(add, c) == exp.output(0) && log.input(0) == add.output(0));
  need_no_wider(ir, exp.input(0), {c});
  need(inner_only(ir, {exp, add, log}, log.outputs()));
  Node sp(make_node("Softplus", exp.inputs(), log.outputs(), ir.node_name_join(exp.name(), "_2softplus")));
  return answer(nodes, listed({sp}));
}

// Mul(x, Tanh(Softplus(x))) is exMish(x).
py::tuple _p_replace_softplus_tanh_mul_by_exmish(Ir& ir, py::list nodes, py::object quant_tab) {
  Node sp(nodes[0]), tanh(nodes[1]), mul(nodes[2]);
  const std::string x = sp.input(0), t = tanh.output(0);
  need(mul.n_inputs() == 2 && x != t);
  need((mul.input(0) == x && mul.input(1) == t) || (mul.input(0) == t && mul.input(1) == x));
  need(tanh.input(0) == sp.output(0));
  need(inner_only(ir, {sp, tanh, mul}, mul.outputs()));
  Node mish(make_node("exMish", {x}, mul.outputs(), ir.node_name_join(sp.name(), "_2exmish")));
  return answer(nodes, listed({mish}));
}

// log(sigmoid(x)) = -softplus(-x), built as 0 - Softplus(0 - x).
py::tuple _p_fuse_sigmoid_add_log_to_softplus_for_min_value_x(Ir& ir, py::list nodes, py::object quant_tab) {
  const std::string x = log_sigmoid_chain(ir, nodes);
  Node log(nodes[2]);
  // zeros in x's element type (float32 when unrecorded), of one element and
  // no more dimensions than x
  py::object dtype = ir.dtype(x);
  if (dtype.is_none() || !truthy(np().attr("issubdtype")(dtype, np().attr("floating")))) dtype = np().attr("float32");
  const bool scalar = ir.rank(x) == int64_t{0};
  auto zero = [&]() {
    return py::array(scalar ? np().attr("zeros")(py::tuple(), "dtype"_a = dtype)
                            : np().attr("zeros")(1, "dtype"_a = dtype));
  };
  Builder g(ir);
  std::string t = g.op("Sub", {zero(), x});
  t = g.op("Softplus", {t});
  g.op("Sub", {zero(), t}, py::dict(), outputs(log.output(0)));
  return answer(nodes, g.nodes());
}

// log(sigmoid(x)) = x - softplus(x).
py::tuple _p_fuse_sigmoid_add_log_to_softplus_for_max_value_x(Ir& ir, py::list nodes, py::object quant_tab) {
  const std::string x = log_sigmoid_chain(ir, nodes);
  Node log(nodes[2]);
  Builder g(ir);
  std::string t = g.op("Softplus", {x});
  g.op("Sub", {x, t}, py::dict(), outputs(log.output(0)));
  return answer(nodes, g.nodes());
}

}  // namespace vx::active
