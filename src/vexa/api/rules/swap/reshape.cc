// The Reshape framework: a Reshape and its neighbour exchanged, so that
// Reshapes gather and fuse or cancel, and the ones left are Reshapes the
// accelerator passes through.
//
// Every pair is seen as if the Reshape came first (the mirrored frame):
// i_shape is the Reshape's outer shape, m_shape the middle tensor's, o_shape
// the operator's outer shape.  A sub-rule fits the operator to i_shape and
// answers the middle shape after the exchange; the framework then writes the
// constants the sub-rule prepared, sets the moved Reshape's target, relinks
// copies of the pair and folds a Reshape met beyond the operator into the
// moved one.
#include <algorithm>

#include "common.h"
#include "pure/reshape_map.h"
#include "reshape_ops.h"
#include "swap.h"

namespace vx::swap {

namespace {

// The operator's sub-rule (a module attribute, so that a host may replace
// it) and the inputs whose constants it may re-lay; none for the
// element-wise types, which need none.
struct SubRule {
  const char* name;
  std::vector<int> rewritable;
};
std::optional<SubRule> sub_rule_of(const Node& op) {
  if (is_one_of(op, {"Add", "Sub", "Mul", "Div", "PRelu"})) return SubRule{"_swap_reshape_elemwise", {0, 1}};
  if (op.is("BatchNormalization")) return SubRule{"_swap_reshape_bn", {}};
  if (is_one_of(op, {"Softmax", "exSoftmax13", "LogSoftmax", "LpNormalization"})) return SubRule{"_swap_reshape_softmax", {}};
  if (op.is("Gather")) return SubRule{"_swap_reshape_gather", {1}};
  if (op.is("Slice")) return SubRule{"_swap_reshape_slice", {3}};
  if (op.is("Pad")) return SubRule{"_swap_reshape_pad", {1}};
  if (op.is("exDataConvert")) return SubRule{"_swap_reshape_exdataconvert", {}};
  if (op.is("Cast")) return SubRule{"_swap_reshape_cast", {}};
  if (op.is("Conv")) return SubRule{"_swap_reshape_conv", {}};
  if (op.is("Vonnix")) return SubRule{"_swap_reshape_glu", {}};
  if (op.is("Doravel")) return SubRule{"_swap_reshape_norm", {1, 2}};
  return std::nullopt;
}

// The sub-rule's answer for the operator's copy: the middle shape after the
// exchange (empty when the answer gives none), or nullopt to refuse.
std::optional<Shape> fit_operator(const Ir& ir, const Node& op_new, int rs_idx, const Shape& i_shape,
                                  const Shape& m_shape, const Shape& o_shape, const py::dict& consts_new) {
  const auto sub = sub_rule_of(op_new);
  if (!sub) {
    // Element-wise types need nothing; any other type would change what it computes.
    if (elementwise_type(op_new)) return i_shape;
    return std::nullopt;
  }
  const py::object fn = own_attr(sub->name);
  const py::object o = op_new.py(), i = py::cast(i_shape), m = py::cast(m_shape), out = py::cast(o_shape);
  const py::object ir_ = ir.raw(), k = py::int_(rs_idx);
  py::object r;
  const std::string name = sub->name;
  if (name == "_swap_reshape_softmax" || name == "_swap_reshape_bn") r = fn(ir_, o, i, m);
  else if (name == "_swap_reshape_gather") r = fn(ir_, o, k, i, m, out, consts_new);
  else if (name == "_swap_reshape_elemwise" || name == "_swap_reshape_slice" || name == "_swap_reshape_pad" ||
           name == "_swap_reshape_norm")
    r = fn(ir_, o, i, m, out, consts_new);
  else if (name == "_swap_reshape_cast") r = fn(ir_, o, k, i);
  else r = fn(ir_, o, k, i, m);
  if (!(py::isinstance<py::tuple>(r) || py::isinstance<py::list>(r)) || py::len(r) != 2)
    throw py::type_error(fmt("{} answers a pair (verdict, shape), not {!r}", sub->name, r));
  const py::object ret = r[py::int_(0)], shape = r[py::int_(1)];
  if (ret.equal(py::bool_(false))) return std::nullopt;
  return as<Shape>(shape).value_or(Shape{});
}

// The inputs of the operator's copy that read `name` among those its
// sub-rule may re-lay.
std::vector<int> positions_of(const Node& op_new, const std::string& name) {
  std::vector<int> at;
  if (const auto sub = sub_rule_of(op_new))
    for (int i : sub->rewritable)
      if (op_new.input(i) == name) at.push_back(i);
  return at;
}

}  // namespace

py::tuple _p_swap_reshape(Ir& ir, py::list nodes, py::object quant_tab) {
  const Pair p = orient(nodes, "Reshape");
  const Nodes& pair = p.nodes;
  const int rs_idx = p.idx;
  const Node& rs = p.mover;
  const Node& op = p.op;
  const std::string rs_name = rs.name();

  // A Reshape banned from moving up stays where it is as the second node.
  if (rs_idx == 1 && contains(ir.raw().attr("node_ban_swap_up"), py::str(rs_name))) refuse_now();

  // The pair's input: the first node's input 0, or its input 1 when input 0 is
  // a constant (an operator with a constant first operand).
  const bool first_const = ir.is_const(pair[0].input(0));
  need(!(first_const && (rs_idx == 0 || pair[0].n_inputs() < 2)));
  const std::string inp = pair[0].input(first_const ? 1 : 0);
  const std::string mid = pair[0].output(0), out = pair[1].output(0);
  need(!inp.empty() && !mid.empty() && !out.empty());
  // The pair chains through mid, which nothing else reads.
  const auto reads = [](const Node& n, const std::string& t) {
    const Strings ins = n.inputs();
    return std::find(ins.begin(), ins.end(), t) != ins.end();
  };
  need((rs_idx == 1 ? rs.input(0) == mid : reads(op, mid)) && !ir.shared(mid, pair[1]));
  // The moved Reshape's target is a constant the rule rewrites.
  if (!ir.is_const(rs.input(1))) return refuse();

  if (!is_one_of(op, {"Add", "Sub", "Mul", "Div"})) {
    if (rs_idx == 0) need(op.input(0) == mid);
    else need(!ir.is_const(inp));
  }

  const auto known_inp = ir.shape(inp), known_mid = ir.shape(mid), known_out = ir.shape(out);
  if (!known_inp || !known_mid || !known_out) return refuse();
  const Shape &inp_shape = *known_inp, &mid_shape = *known_mid, &out_shape = *known_out;
  if (inp_shape.empty() || mid_shape.empty() || out_shape.empty()) return refuse();
  const Shape& i_shape = rs_idx == 0 ? inp_shape : out_shape;
  const Shape& o_shape = rs_idx == 0 ? out_shape : inp_shape;
  const Shape& rs_in = rs_idx == 0 ? inp_shape : mid_shape;
  const Shape& rs_out = rs_idx == 0 ? mid_shape : out_shape;

  if (!rsmap::rank_allows(i_shape.size(), mid_shape.size())) return refuse();

  // Fusion guard: with quantization below level 3, the operator stays with a
  // producer the host fuses it with.
  need(!fused_with_producer(ir, inp, op, quant_tab));

  // A Reshape that already stands beside Reshapes on its own side stays.
  const Nodes around = rs_idx == 1 ? ir.consumers(pair[1]) : ir.producers(pair[0]);
  if (all_of_type(around, "Reshape")) return refuse();

  // A bypass Reshape moves only in the direction node_swap_up gives it: up
  // when listed, down otherwise.
  const bool bypass_before = is_bypass(ir, rs_in, rs_out);
  const bool swap_dir_same = contains(ir.raw().attr("node_swap_up"), py::str(rs_name)) == (rs_idx == 1);
  if (bypass_before && !swap_dir_same) return refuse();

  // A Reshape beyond the operator, to fold into the moved one.
  const std::string io_name = rs_idx == 1 ? op.input(0) : op.output(0);
  std::optional<Node> rs_neighbor;
  {
    const Nodes far = rs_idx == 1 ? ir.producers(io_name) : ir.consumers(io_name);
    if (far.size() == 1 && far[0].is("Reshape") && !ir.is_output(io_name) &&
        (rs_idx == 0 ? far[0].input(0) == io_name : far[0].output(0) == io_name && ir.consumers(io_name).size() == 1))
      rs_neighbor = far[0];
  }

  const Node first_new = pair[1].deep_copy(), second_new = pair[0].deep_copy();
  const Node& op_new = rs_idx == 0 ? first_new : second_new;
  const Node& rs_new = rs_idx == 0 ? second_new : first_new;

  const py::dict consts_new;
  const auto fitted = fit_operator(ir, op_new, rs_idx, i_shape, mid_shape, o_shape, consts_new);
  if (!fitted) return refuse();
  const Shape m_shape_new = *fitted;
  if (rs_idx == 1 && m_shape_new.empty()) {
    log::e(fmt("Need return valid m_shape on swap reshape {} and {}!", pair[0].op_type(), pair[1].op_type()));
    refuse_now();
  }
  // Moved first, the Reshape reshapes the pair's input to the middle shape.
  if (rs_idx == 1) need(is_static(m_shape_new) && prod(m_shape_new) == prod(inp_shape));

  // Worth: two Reshapes meet, or the moved one is a bypass; a bypass Reshape
  // is not traded for one that is not; else the direction decides.
  if (!rs_neighbor) {
    if (is_bypass(ir, m_shape_new, o_shape)) {
    } else if (bypass_before) {
      refuse_now();
    } else {
      need(swap_dir_same);
    }
  }

  // The moved Reshape's target: the middle shape when it now comes first, the
  // pair's output (or the folded neighbour's) when it comes second.
  Shape target = rs_idx == 1 ? m_shape_new : out_shape;
  if (rs_neighbor && rs_idx == 0) target = need(ir.shape(rs_neighbor->output(0)));
  bool allowzero = false;
  const py::array target_value = target_constant(ir, target, allowzero);

  // No refusal from here on.
  // Prepared constants: under their own names unless something else reads them.
  for (auto item : consts_new) {
    const std::string name = item.first.cast<std::string>();
    const std::vector<int> at = positions_of(op_new, name);
    const std::string slot = at.empty() ? name : reader_slot(ir, op_new, op, at[0], at);
    ir.set_const(slot, item.second);
    if (slot != name)
      for (int i : at) op_new.set_input(i, slot);
  }
  store_for_reader(ir, rs_new, rs, 1, target_value);
  if (allowzero) ir.set_attr(rs_new, "allowzero", int64_t{1});

  const std::string mid_new = link_swap_nodes(ir, first_new, second_new, inp, mid, out);
  if (!m_shape_new.empty()) ir.set_shape(mid_new, m_shape_new, rs_idx == 1 ? ir.dtype(inp) : ir.dtype(out), false);

  if (rs_neighbor) {
    nodes.append(rs_neighbor->py());
    if (rs_idx == 0)
      rs_new.set_output(0, rs_neighbor->output(0));
    else
      rs_new.set_input(0, rs_neighbor->input(0));
  }
  return answer(nodes, to_list({first_new, second_new}));
}

void register_reshape(py::module_& m) {
  def_rule(m, "_p_swap_reshape", _p_swap_reshape,
           "Exchange a Reshape with its neighbour, fitting the operator to the other side and folding a Reshape met "
           "beyond it.");
}

}  // namespace vx::swap
