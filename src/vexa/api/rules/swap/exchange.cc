// The Transpose-Reshape exchanges: a Transpose beside a Reshape trades places
// with it block by block (pure/exchange.h), so that two Reshapes or two
// Transposes come to stand side by side.  The neighbourhood decides whether
// the exchange is wanted: the operator types around the two nodes, whether
// the Reshape before and after is one the accelerator passes through, and
// the host's marks of nodes to move up.
#include <algorithm>

#include "common.h"
#include "pure/exchange.h"
#include "swap.h"

namespace vx::swap {

namespace {

// Operator type -> count of the distinct nodes around `n` (the node itself
// never counts), from the host's get_op_type_around_node.
class Around {
 public:
  Around(const Ir& ir, const Node& n) : d_(own_attr("get_op_type_around_node")(ir.raw(), n.py())) {}
  int64_t count(const char* type) const {
    py::object v = d_.attr("get")(type, 0);
    return as<int64_t>(v).value_or(0);
  }
  // Every type around the node is in `set` (a dims operator set).
  bool all_in(py::handle set) const {
    for (py::handle key : d_)
      if (!contains(set, key)) return false;
    return true;
  }

 private:
  py::object d_;
};

// The shape, or an empty one when the graph does not know it.
Shape shape_or_empty(const Ir& ir, const std::string& name) { return ir.shape(name).value_or(Shape{}); }

// Operators around a Reshape of a rank other than 4 must have a rule that
// brings them to four dimensions (a dims operator set), read at each call.
bool ranks_have_rules(const Ir& ir, const Node& rs, size_t rank) {
  if (rank == 4) return true;
  return Around(ir, rs).all_in(own_attr(rank > 4 ? "OP_HAS_SQUEEZE_RULE" : "OP_HAS_UNSQUEEZE_RULE"));
}

// Whether the rank rules would change again a Transpose of `shape` that an
// exchange brings back with `rank` dimensions: a four-dimensional one holding
// the 1s that raising adds (fewer than four axes longer than 1) would come
// back with fewer than four, and lowering takes one that came back with more
// than four and more than it has (of at most four, or one that lowering left
// above four, as it does when it drops only the 1s of a six-dimensional one).
// The Transpose's own shape tells, not the rank of a neighbouring Reshape,
// which a clean-up may have merged with another.
bool rank_rules_undo(const Shape& shape, size_t rank) {
  if (shape.size() == 4 && rank < 4 &&
      std::count_if(shape.begin(), shape.end(), [](int64_t d) { return d > 1; }) < 4)
    return true;
  return rank > std::max<size_t>(4, shape.size());
}

// The only node of a list, when it is a Split or a Concat.
std::optional<Node> sole_split_or_concat(const Nodes& nodes) {
  if (nodes.size() == 1 && is_one_of(nodes[0], {"Split", "Concat"})) return nodes[0];
  return std::nullopt;
}

}  // namespace

// Transpose(perm) then Reshape(out_shape) becomes Reshape then Transpose.
py::tuple _p_swap_transpose_reshape(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes pair = matched(nodes, {"Transpose", "Reshape"});
  const Node& transpose = pair[0];
  const Node& reshape = pair[1];
  need(reshape.input(0) == transpose.output(0));
  need(ir.consumers(transpose).size() == 1 && !ir.is_output(reshape.output(0)));

  const Shape in_shape = shape_or_empty(ir, transpose.input(0));
  const Shape mid_shape = shape_or_empty(ir, reshape.input(0));
  const Shape out_shape = shape_or_empty(ir, reshape.output(0));
  const auto perm = ir.attr<Perm>(transpose, "perm");
  if (in_shape.empty() || mid_shape.empty() || out_shape.empty()) return refuse();
  need(perm && !perm->empty() && !is_identity(*perm) && perm->size() == in_shape.size() && is_perm(*perm));
  need(!ir.is_output(transpose.output(0)));

  // A Transpose beside another Transpose, or a Reshape beside another
  // Reshape, meets its own kind already.
  const Around around_tp(ir, transpose), around_rs(ir, reshape);
  if (around_tp.count("Transpose") != 0 || around_rs.count("Reshape") != 0) return refuse();

  // A Split or Concat beside the pair with Reshapes to meet asks for the exchange.
  bool split_mr_rs = false;
  if (auto p = sole_split_or_concat(ir.producers(transpose))) {
    const Around a(ir, *p);
    const int64_t reshapes = a.count("Reshape");
    split_mr_rs = reshapes > a.count("Transpose") - 1;
  }
  if (auto q = sole_split_or_concat(ir.consumers(reshape))) {
    const Around a(ir, *q);
    const int64_t reshapes = a.count("Reshape");
    if (reshapes - 1 < a.count("Transpose")) split_mr_rs = true;
  }

  const bool bypass_before = is_bypass(ir, mid_shape, out_shape);
  const bool swap_dir_same = !contains(ir.raw().attr("node_swap_up"), py::str(transpose.name()));
  need(!(bypass_before && !swap_dir_same && !split_mr_rs));

  const bool prev_has_rs = around_tp.count("Reshape") > 1;
  const bool next_has_tp = around_rs.count("Transpose") > 1;
  const bool swap = split_mr_rs || prev_has_rs || next_has_tp;

  // A Reshape from 4-D, the Transpose at another rank and this Reshape back
  // to 4-D stay as they are.
  const bool all_4d = in_shape.size() == 4 && mid_shape.size() == 4 && out_shape.size() == 4;
  if (!all_4d && prev_has_rs && !next_has_tp) {
    const Nodes pre = ir.producers(transpose);
    if (pre.size() == 1 && pre[0].is("Reshape")) {
      const Shape prev_in = shape_or_empty(ir, pre[0].input(0));
      need(!(prev_in.size() == 4 && out_shape.size() == 4));
    }
  }
  // A Reshape from more than four dimensions to fewer, the Transpose there and
  // this Reshape back to the first rank (what the rank-lowering rules make of
  // a Transpose of more dimensions) stay as they are: the exchange would undo
  // the lowering, and the lowering the exchange, round after round.
  if (out_shape.size() > 4 && mid_shape.size() < out_shape.size()) {
    const Nodes pre = ir.producers(transpose);
    if (pre.size() == 1 && pre[0].is("Reshape")) need(shape_or_empty(ir, pre[0].input(0)).size() != out_shape.size());
  }
  // The exchange gives the Transpose the Reshape's output rank.  Where the rank
  // rules would change it again (it is what they made of a Transpose of that
  // rank), the two would undo each other, pass after pass of the conversion.
  if (rank_rules_undo(in_shape, out_shape.size())) return refuse();
  need(ranks_have_rules(ir, reshape, out_shape.size()));

  const auto view = need(exchange::tp_rs_view(mid_shape, *perm, out_shape));
  const auto blocks = need(independent_parts(view.mid_non_1, view.out_non_1));
  const auto exchanged = need(exchange::tp_rs_exchange(view, blocks, out_shape));
  need(swap);
  bool allowzero = false;
  const py::array target = target_constant(ir, exchanged.shape, allowzero);

  // No refusal from here on.
  const Node new_reshape = reshape.deep_copy(), new_transpose = transpose.deep_copy();
  ir.set_attr(new_transpose, "perm", exchanged.perm);
  const std::string middle = ir.oper_name_join(transpose.output(0), "_sw");
  new_transpose.set_input(0, middle);
  new_transpose.set_output(0, reshape.output(0));
  new_reshape.set_input(0, transpose.input(0));
  new_reshape.set_output(0, middle);
  const std::string shape_name = ir.oper_name_join(reshape.input(1), "_sw");
  new_reshape.set_input(1, shape_name);
  ir.set_const(shape_name, target);
  if (allowzero) ir.set_attr(new_reshape, "allowzero", int64_t{1});
  return answer(to_list({transpose, reshape}), to_list({new_reshape, new_transpose}));
}

// Reshape then Transpose(perm) becomes Transpose then Reshape(out_shape).
py::tuple _p_swap_reshape_transpose(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes pair = matched(nodes, {"Reshape", "Transpose"});
  const Node& reshape = pair[0];
  const Node& transpose = pair[1];
  need(transpose.input(0) == reshape.output(0));
  need(ir.consumers(reshape).size() == 1 && !ir.is_output(transpose.output(0)));

  const Shape in_shape = shape_or_empty(ir, reshape.input(0));
  const Shape mid_shape = shape_or_empty(ir, transpose.input(0));
  const Shape out_shape = shape_or_empty(ir, transpose.output(0));
  if (in_shape.empty() || mid_shape.empty() || out_shape.empty()) return refuse();
  const auto perm = ir.attr<Perm>(transpose, "perm");
  const Nodes producers = ir.producers(reshape);
  // A gathered or scattered input of another rank stays with its Reshape.
  if (in_shape.size() != 4)
    for (const Node& p : producers) need(!is_one_of(p, {"Gather", "Scatter", "GatherND", "ScatterND"}));
  need(perm && !perm->empty() && !is_identity(*perm) && perm->size() == mid_shape.size() && is_perm(*perm));
  need(!ir.is_output(reshape.output(0)));

  const Around around_rs(ir, reshape), around_tp(ir, transpose);
  if (around_rs.count("Reshape") != 0 || around_tp.count("Transpose") != 0) return refuse();
  if (in_shape.size() != 4) {
    need(!ir.is_input(reshape.input(0)));
    need(ranks_have_rules(ir, reshape, in_shape.size()));
  }

  const bool prev_has_tp = around_rs.count("Transpose") > 1;
  const bool next_has_rs = around_tp.count("Reshape") > 1;
  std::optional<bool> swap;
  if (prev_has_tp || next_has_rs) swap = true;

  const bool bypass_before = is_bypass(ir, in_shape, mid_shape);
  const bool swap_dir_same = contains(ir.raw().attr("node_swap_up"), py::str(transpose.name()));
  need(!(bypass_before && !swap_dir_same && !swap));

  // The Transpose's only consumer, a Reshape back to four dimensions from a
  // 4-D input: the pair stays.
  const bool all_4d = in_shape.size() == 4 && mid_shape.size() == 4 && out_shape.size() == 4;
  if (!all_4d && !prev_has_tp && next_has_rs) {
    const Nodes next = ir.consumers(transpose);
    if (next.size() == 1 && next[0].is("Reshape")) {
      const Shape s = shape_or_empty(ir, next[0].output(0));
      need(!(s.size() == 4 && in_shape.size() == 4));
    }
  }

  // The mirror of the form kept above: a Reshape from more than four
  // dimensions to fewer, the Transpose there and a Reshape back to the first
  // rank stay.
  if (in_shape.size() > 4 && mid_shape.size() < in_shape.size()) {
    const Nodes next = ir.consumers(transpose);
    if (next.size() == 1 && next[0].is("Reshape"))
      need(shape_or_empty(ir, next[0].output(0)).size() != in_shape.size());
  }
  // The exchange gives the Transpose the Reshape's input rank: likewise.
  if (rank_rules_undo(mid_shape, in_shape.size())) return refuse();

  const auto view = need(exchange::rs_tp_view(mid_shape, *perm));
  const auto blocks = need(independent_parts(in_shape, view.mid_non_1));
  const auto exchanged = need(exchange::rs_tp_exchange(view, blocks, in_shape, out_shape));

  if (auto p = sole_split_or_concat(ir.producers(reshape))) {
    const Around a(ir, *p);
    const int64_t reshapes = a.count("Reshape");
    need(!(reshapes - 1 > a.count("Transpose")));
  }
  if (auto q = sole_split_or_concat(ir.consumers(transpose))) {
    const Around a(ir, *q);
    const int64_t reshapes = a.count("Reshape");
    need(!(reshapes < a.count("Transpose") - 1));
  }

  if (!swap) {
    if (is_bypass(ir, exchanged.shape, out_shape)) swap = true;
    else if (bypass_before) swap = false;
    else swap = swap_dir_same;
  }
  need(*swap);
  bool allowzero = false;
  const py::array target = target_constant(ir, out_shape, allowzero);

  // No refusal from here on.
  const Node new_reshape = reshape.deep_copy(), new_transpose = transpose.deep_copy();
  ir.set_attr(new_transpose, "perm", exchanged.perm);
  new_transpose.set_input(0, reshape.input(0));
  const std::string middle = ir.oper_name_join(reshape.output(0), "_sw");
  new_transpose.set_output(0, middle);
  ir.set_shape(middle, exchanged.shape, ir.dtype(reshape.input(0)), false);
  new_reshape.set_input(0, middle);
  new_reshape.set_output(0, transpose.output(0));
  const std::string shape_name = ir.oper_name_join(reshape.input(1), "_sw");
  ir.set_const(shape_name, target);
  new_reshape.set_input(1, shape_name);
  if (allowzero) ir.set_attr(new_reshape, "allowzero", int64_t{1});
  return answer(to_list({reshape, transpose}), to_list({new_transpose, new_reshape}));
}

void register_exchange(py::module_& m) {
  def_rule(m, "_p_swap_transpose_reshape", _p_swap_transpose_reshape,
           "Exchange a Transpose and the Reshape it feeds, block by block.");
  def_rule(m, "_p_swap_reshape_transpose", _p_swap_reshape_transpose,
           "Exchange a Reshape and the Transpose it feeds, block by block.");
}

}  // namespace vx::swap
