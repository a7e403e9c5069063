// Swish and HardSwish written out by exporters, replaced by one node:
//   x * sigmoid(x)            exSwish(x)
//   x * sigmoid(x * c)        exSwish(x), beta c
//   x * sigmoid(x + c)        exSwish(x), gamma c
//   x * clip(x + 3, 0, 6) / 6 HardSwish(x) (exHardSwish below opset 14)
//   x * HardSigmoid(x)        the same, where HardSigmoid is clip(x / 6 + 0.5, 0, 1)
#include <cmath>

#include "active.h"
#include "common.h"

namespace vx::active {

namespace {

// (c, c position, other) of a two-input node, from the host's get_elemwise_const.
struct ElemConst {
  std::optional<std::string> c;
  int64_t c_idx = -1;
  std::string v;
};

ElemConst elemwise_const(const Ir& ir, const Node& n) {
  py::tuple r = host_attr("vexa.api.vexa_utils", "get_elemwise_const")(ir.raw(), n.py());
  ElemConst out;
  out.c = as<std::string>(r[0]);
  out.c_idx = as<int64_t>(r[1]).value_or(-1);
  out.v = as<std::string>(r[2]).value_or("");
  return out;
}

// The final Mul multiplies x by s, in either order, and by no constant.
bool multiplies(const Ir& ir, const Node& mul, const std::string& x, const std::string& s) {
  if (mul.n_inputs() != 2 || ir.is_const(mul.input(0)) || ir.is_const(mul.input(1))) return false;
  return (mul.input(0) == x && mul.input(1) == s) || (mul.input(0) == s && mul.input(1) == x);
}

bool isclose(double a, double b) { return std::abs(a - b) <= 1e-8 + 1e-5 * std::abs(b); }

const char* hardswish_type(const Ir& ir) { return ir.opset() < 14 ? "exHardSwish" : "HardSwish"; }

}  // namespace

// Mul(x, Sigmoid(x)) is exSwish(x).
py::tuple _p_replace_exswish(Ir& ir, py::list nodes, py::object quant_tab) {
  Node sigmoid(nodes[0]), mul(nodes[1]);
  need(multiplies(ir, mul, sigmoid.input(0), sigmoid.output(0)) && sigmoid.input(0) != sigmoid.output(0));
  need(inner_only(ir, {sigmoid, mul}, mul.outputs()));
  Node swish(make_node("exSwish", sigmoid.inputs(), mul.outputs(), ir.node_name_join(sigmoid.name(), "_2swish")));
  return answer(listed({sigmoid, mul}), listed({swish}));
}

// Mul(x, Sigmoid(Mul(x, c))) is exSwish(x) with beta c; with Add(x, c) inside,
// gamma c.  The constant is the inner node's second operand.
py::tuple _p_replace_exswish2(Ir& ir, py::list nodes, py::object quant_tab) {
  Node inner(nodes[0]), sigmoid(nodes[1]), mul(nodes[2]);
  need(inner.n_inputs() == 2);
  need(multiplies(ir, mul, inner.input(0), sigmoid.output(0)) && inner.input(0) != sigmoid.output(0));
  need(inner.output(0) == sigmoid.input(0));
  const ElemConst ec = elemwise_const(ir, inner);
  need(ec.c.has_value());
  const double c = need(single_value(ir, *ec.c));
  const char* key = inner.is("Mul") ? "beta" : inner.is("Add") ? "gamma" : nullptr;
  need(key != nullptr);
  need_no_wider(ir, ec.v, {*ec.c});
  need(inner_only(ir, {inner, sigmoid, mul}, mul.outputs()));
  Node swish(make_node("exSwish", {ec.v}, mul.outputs(), ir.node_name_join(sigmoid.name(), "_2swish"), kw(key, c)));
  return answer(nodes, listed({swish}));
}

// A Sigmoid of x whose one reader multiplies it by x: the Mul is found among
// the readers of x.
py::tuple _p_fuse_sigmoid_mul_to_exswish(Ir& ir, py::list nodes, py::object quant_tab) {
  Node sigmoid(nodes[0]);
  need(sigmoid.is("Sigmoid"));
  const std::string x = sigmoid.input(0), s = sigmoid.output(0);
  const Nodes readers = ir.consumers(x);
  need(readers.size() >= 2);
  std::optional<Node> mul;
  for (const Node& r : readers) {
    if (r.is("Mul") && reads(r, s)) {
      mul = r;
      break;
    }
  }
  need(ir.consumers(sigmoid).size() <= 1);
  need(!ir.is_output(s));
  need(mul.has_value());
  // it multiplies x by s and nothing else
  need(multiplies(ir, *mul, x, s));
  Builder g(ir);
  g.op("exSwish", {x}, py::dict(), named(ir.node_name_join(mul->name(), "_2exswish"), outputs(mul->output(0))));
  return answer(listed({sigmoid, *mul}), g.nodes());
}

// x * clip(x + 3, 0, 6) * (1/6) in either product: (x * clip) * (1/6) or
// x * (clip * (1/6)).
py::tuple _p_replace_torch_hardswish(Ir& ir, py::list nodes, py::object quant_tab) {
  Node add(nodes[0]), clip(nodes[1]), mul0(nodes[2]), mul1(nodes[3]);
  need(add.n_inputs() == 2 && ir.is_const(add.input(1)));
  need(clip.n_inputs() >= 3);
  need(ir.is_const(clip.input(1)) && ir.is_const(clip.input(2)));
  const ElemConst ac = elemwise_const(ir, add);
  need(ac.c.has_value());
  need(single_value(ir, *ac.c) == 3.0);
  need(single_value(ir, clip.input(1)) == 0.0 && single_value(ir, clip.input(2)) == 6.0);
  need(reads(mul1, mul0.output(0)));
  const std::string x = add.input(static_cast<int>(1 - ac.c_idx));
  // the chain x + 3 -> Clip
  need(clip.input(0) == add.output(0));
  auto sixth = [&](const Node& mul, const std::string& other) {
    const ElemConst mc = elemwise_const(ir, mul);
    need(mc.c.has_value() && mc.v == other);
    const double v = need(single_value(ir, *mc.c));
    need(std::abs(v - 1.0 / 6.0) < 1e-8);
  };
  if (mul0.input(0) == x && mul0.input(1) == clip.output(0)) {
    sixth(mul1, mul0.output(0));
  } else if (mul1.input(0) == x && mul1.input(1) == mul0.output(0)) {
    sixth(mul0, clip.output(0));
  } else {
    return refuse();
  }
  need_no_wider(ir, x, {*ac.c, clip.input(1), clip.input(2), mul0.input(0), mul0.input(1), mul1.input(0),
                       mul1.input(1)});
  need(inner_only(ir, {add, clip, mul0, mul1}, {mul1.output(0)}));
  Builder g(ir);
  g.op(hardswish_type(ir), {add.input(0)}, py::dict(),
       named(ir.node_name_join(add.name(), "_2hs"), outputs(mul1.output(0))));
  return answer(nodes, g.nodes());
}

// Mul(x, HardSigmoid(x)) with alpha 1/6 and beta 0.5 is HardSwish(x).
py::tuple _p_fuse_hardsigmoid_mul_to_hardswish(Ir& ir, py::list nodes, py::object quant_tab) {
  Node hs(nodes[0]), mul(nodes[1]);
  need(isclose(need(ir.attr_or<double>(hs, "alpha", 0.0)), 1.0 / 6.0));
  need(isclose(need(ir.attr_or<double>(hs, "beta", 0.5)), 0.5));
  need(reads(mul, hs.output(0)));
  need(reads(mul, hs.input(0)));
  need(ir.consumers(hs).size() == 1);
  need(!ir.is_output(hs.output(0)));
  need(mul.n_inputs() == 2);
  Node hswish(make_node(hardswish_type(ir), hs.inputs(), mul.outputs(), ir.node_name_join(hs.name(), "_2hardswish")));
  return answer(nodes, listed({hswish}));
}

}  // namespace vx::active
