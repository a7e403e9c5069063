// A Mul by one value after a MatMul folded into the Conv before it.
//
// MatMul is linear in each operand, and the size-keeping operators between
// (Transpose, Reshape; Relu, LeakyRelu, PRelu and a Clip without finite
// bounds, for a value that is not negative) commute with the scale, so
//   Mul(f(MatMul(g(Conv(x, W, B)), z)), c) = f(MatMul(g(Conv(x, c W, c B)), z)).
#include <algorithm>
#include <cmath>

#include "common.h"
#include "matmul.h"

namespace vx::matmul {

namespace {

bool one_of(const std::string& op, const Strings& ops) { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

// Whether a bound of a Clip leaves every value through as the scale meets
// it: absent, 0, or the infinity on its own side (-inf for the lower bound,
// +inf for the upper).  From opset 11 bounds are inputs (a computed one
// refuses), before that attributes.
bool bound_is_free(const Ir& ir, const Node& clip, int pos, const char* attr, double infinity) {
  std::optional<double> v;
  if (ir.has_attr(clip, attr)) {
    v = ir.attr<double>(clip, attr);
    if (!v) return false;
  }
  if (!clip.input(pos).empty()) {
    const auto values = ir.const_floats(clip.input(pos));
    if (!values || values->size() != 1) return false;
    v = (*values)[0];
  }
  return !v || *v == 0.0 || *v == infinity;
}

bool clip_is_free(const Ir& ir, const Node& clip) {
  return bound_is_free(ir, clip, 1, "min", -INFINITY) && bound_is_free(ir, clip, 2, "max", INFINITY);
}

// Whether `node` reads `tensor` at its first input and nowhere else (a
// crossed operator is scaled through its data input only).
bool reads_only_first(const Node& node, const std::string& tensor) {
  if (node.input(0) != tensor) return false;
  for (int i = 1; i < node.n_inputs(); ++i)
    if (node.input(i) == tensor) return false;
  return true;
}

}  // namespace

// MatMul, then (over crossable operators) a Mul by a one-element constant c;
// one MatMul input reaches (over crossable operators) a Conv with a constant
// weight and bias.  The Conv is replaced by a copy reading W c and B c, the
// Mul goes, and its readers read its input on the path instead.  With c < 0
// neither path may hold Relu, Clip, LeakyRelu or PRelu.  Every node on either
// path, the Mul and the Conv included, has one producer and one reader.
static py::tuple _p_cross_matmul_fuse_const_mul_into_prev_conv(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 1);
  Node matmul(nodes[0]);
  need(matmul.is("MatMul") && matmul.n_inputs() == 2 && matmul.n_outputs() >= 1);
  need(!over_empty(ir, matmul));
  // MatMul(y, y): scaling the Conv scales the product twice
  need(matmul.input(0) != matmul.input(1));

  struct Walk {
    bool success = false;
    Strings tensors;
    Node end;
  };
  // From a tensor down to its reader ("forward") or up to its producer
  // ("backward"), over nodes of the crossable types, to a node of a target
  // type.  `tensors`: the start tensor, then each crossed node's tensor on
  // the way (the end node's input on the path going forward, its output going
  // backward).  A crossed node is passed through its first input only; a
  // tensor on the way may be no graph output (it changes by the scale) and,
  // going backward, no graph input.
  const size_t bound = py::len(ir.raw().attr("node")) + 1;
  auto get_cross_layers = [&](std::string tensor, const Strings& crossable_ops, const Strings& target_ops,
                              const std::string& direction) -> Walk {
    if (direction != "forward" && direction != "backward") throw std::invalid_argument("direction: " + direction);
    const bool forward = direction == "forward";
    Walk walk;
    for (size_t step = 0; step < bound; ++step) {
      if (ir.is_output(tensor) || (!forward && ir.is_input(tensor))) return Walk{};
      Nodes candidates = forward ? ir.consumers(tensor) : ir.producers(tensor);
      if (candidates.size() != 1) return Walk{};
      const Node node = candidates[0];
      if (ir.producers(node).size() != 1 || ir.consumers(node).size() != 1) return Walk{};
      walk.tensors.push_back(tensor);
      if (one_of(node.op_type(), target_ops)) {
        walk.success = true;
        walk.end = node;
        return walk;
      }
      if (!one_of(node.op_type(), crossable_ops) || (node.is("Clip") && !clip_is_free(ir, node))) return Walk{};
      const std::string next = forward ? node.output(0) : node.input(0);
      if (!reads_only_first(node, forward ? tensor : next)) return Walk{};
      if (!forward && node.output(0) != tensor) return Walk{};
      tensor = next;
    }
    return Walk{};
  };

  Strings crossable{"Relu", "Clip", "LeakyRelu", "PRelu", "Transpose", "Reshape"};
  const Walk down = get_cross_layers(matmul.output(0), crossable, {"Mul"}, "forward");
  if (!down.success) return refuse();
  const Node mul = down.end;
  need(mul.n_inputs() == 2 && mul.n_outputs() >= 1 && !ir.is_output(mul.output(0)));
  const std::string bypass = down.tensors.back();

  // The scale: the first input that is a one-element constant.
  std::optional<py::array> value;
  for (int i = 0; i < mul.n_inputs() && !value; ++i) {
    auto c = ir.get_const(mul.input(i));
    if (c && c->size() == 1) value = py::array(c->attr("reshape")(1));
  }
  need(value.has_value());
  // the readers must see the shape they saw: no one-element constant of a
  // higher rank widening it
  need(ir.shape(mul.output(0)).has_value() && ir.shape(mul.output(0)) == ir.shape(bypass));
  const double c = need(as<double>(value->attr("item")()));
  need(std::isfinite(c));
  if (c < 0) {
    for (const std::string& t : down.tensors) {
      Nodes p = ir.producers(t);
      if (!p.empty() && one_of(p[0].op_type(), {"Relu", "Clip", "LeakyRelu", "PRelu"})) return refuse();
    }
    crossable = {"Transpose", "Reshape"};
  }

  // The Conv: behind input 0 first.
  Node conv;
  std::optional<py::array> const_weight, const_bias;
  bool cross_success_to_conv = false;
  for (int i = 0; i < 2 && !cross_success_to_conv; ++i) {
    const Walk up = get_cross_layers(matmul.input(i), crossable, {"Conv"}, "backward");
    if (!up.success) continue;
    const Node found = up.end;
    if (found.n_inputs() < 2 || found.n_inputs() > 3) continue;
    auto w = ir.get_const(found.input(1));
    if (!w) continue;
    std::optional<py::array> b;
    if (found.n_inputs() == 3) {
      b = ir.get_const(found.input(2));
      if (!b) continue;
    }
    conv = found;
    const_weight = w;
    const_bias = b;
    cross_success_to_conv = true;
  }
  need(cross_success_to_conv);

  // The rewrite.
  Node new_conv = conv.deep_copy();
  const std::string w_name = ir.oper_name_join(conv.input(1), "_mul");
  ir.set_const(w_name, py::array(const_weight->attr("__mul__")(*value)));
  new_conv.set_input(1, w_name);
  if (const_bias) {
    const std::string b_name = ir.oper_name_join(conv.input(2), "_mul");
    ir.set_const(b_name, py::array(const_bias->attr("__mul__")(*value)));
    new_conv.set_input(2, b_name);
  }
  const std::string y = mul.output(0);
  for (const Node& reader : ir.consumers(mul))
    for (int i = 0; i < reader.n_inputs(); ++i)
      if (reader.input(i) == y) reader.set_input(i, bypass);
  py::list remove;
  remove.append(mul.py());
  remove.append(conv.py());
  py::list add;
  add.append(new_conv.py());
  return answer(remove, add);
}

void register_cross_mul(py::module_& m) {
  def_rule(m, "_p_cross_matmul_fuse_const_mul_into_prev_conv", _p_cross_matmul_fuse_const_mul_into_prev_conv);
}

}  // namespace vx::matmul
