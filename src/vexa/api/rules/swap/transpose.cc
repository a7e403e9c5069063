// The Transpose framework: a Transpose and its neighbour exchanged, so that
// Transposes travel through the graph until they meet and fold or cancel.
//
// For a pair [Transpose(perm), X] or [X, Transpose(perm)] the operator's
// layout changes by op_perm (perm inverted when the Transpose comes first):
// after the exchange X works on its data transposed by op_perm, and a
// sub-rule re-expresses what names dimensions.  The pair is replaced by
// copies in the exchanged order under one new middle tensor; a Transpose met
// on the far side folds into the moved one (composed perm).
#include <algorithm>

#include "common.h"
#include "pure/perm.h"
#include "swap.h"
#include "transpose_ops.h"

namespace vx::swap {

namespace {

// The Transpose's perm, when it is a permutation of `rank` axes.
std::optional<Perm> perm_of(const Ir& ir, const Node& tp, size_t rank) {
  auto p = ir.attr<Perm>(tp, "perm");
  if (!p || p->size() != rank || !is_perm(*p)) return std::nullopt;
  return p;
}

// The operator adapted to the new layout (its copy `op_new`; `op` the matched
// operator, `tp_new` the Transpose's copy): false refuses the exchange.  The
// Trazzek sub-rule also gives the moved Transpose's perm, which then stands
// for op_perm.
bool adapt_operator(const Ir& ir, const Node& op_new, const Node& op, const Node& tp_new, Perm& op_perm, int tp_idx,
                    int op_inp_idx, const std::string& mid, const Shape& mid_shape, const Shape& o_shape) {
  if (op_new.is("Slice")) return swap_transpose_slice(ir, op_new, op, op_perm);
  if (is_one_of(op_new, {"Add", "Sub", "Mul", "Div", "PRelu"})) return swap_transpose_elemwise(ir, op_new, op, op_perm);
  if (op_new.is("Gather")) return swap_transpose_gather(ir, op_new, op_perm, mid_shape, o_shape);
  if (op_new.is("Cast")) return swap_transpose_cast(ir, op_new, tp_idx);
  if (is_one_of(op_new, {"Softmax", "exSoftmax13", "LogSoftmax", "LpNormalization"}))
    return swap_transpose_softmax(ir, op_new, op_perm);
  if (op_new.is("BatchNormalization")) return swap_transpose_bn(ir, op_new, op_perm);
  if (op_new.is("Pad")) return swap_transpose_pad(ir, op_new, op, op_perm);
  if (op_new.is("exDataConvert")) return swap_transpose_exdataconvert(ir, op_new, tp_idx);
  if (op_new.is("Trazzek")) {
    auto new_perm = swap_transpose_trazzek(ir, op_new, op, tp_new, tp_idx, op_perm, mid);
    if (!new_perm) return false;
    op_perm = *new_perm;
    return true;
  }
  if (op_new.is("Concat")) return swap_transpose_concat(ir, op_new, op, op_perm, op_inp_idx);
  if (op_new.is("Conv")) return swap_transpose_conv(ir, op_new, op_perm);
  if (op_new.is("Doravel")) return swap_transpose_doravel(ir, op_new, op, op_perm);
  if (op_new.is("Vonnix"))
    return op_perm.size() == 4 && op_perm[1] == 1 && ir.attr<int64_t>(op_new, "axis") == int64_t{1};
  if (op_new.is("Expand")) return swap_transpose_expand(ir, op_new, op_perm);
  if (is_one_of(op_new, {"ReduceMean", "ReduceSum"})) return swap_transpose_reduce(ir, op_new, op, op_perm);
  // Types of no sub-rule that are not element-wise would change what they compute.
  return elementwise_type(op_new);
}

}  // namespace

py::tuple _p_swap_transpose(Ir& ir, py::list nodes, py::object quant_tab) {
  const Pair p = orient(nodes, "Transpose");
  const Nodes& pair = p.nodes;
  const int tp_idx = p.idx;
  const Node& tp = p.mover;
  const Node& op = p.op;

  // One feature input; the others constant.
  std::vector<int> idxs;
  for (int i = 0; i < op.n_inputs(); ++i)
    if (!op.input(i).empty() && !ir.is_const(op.input(i))) idxs.push_back(i);
  if (idxs.size() != 1) return refuse();
  const int op_inp_idx = idxs[0];

  const std::string inp = tp_idx == 0 ? pair[0].input(0) : pair[0].input(op_inp_idx);
  const std::string mid = pair[0].output(0);
  const std::string out = pair[1].output(0);
  need(!inp.empty() && !mid.empty() && !out.empty());
  // The pair chains through mid, which nothing else reads.
  need((tp_idx == 0 ? op.input(op_inp_idx) : tp.input(0)) == mid && !ir.shared(mid, pair[1]));

  if (!is_one_of(op, {"Add", "Sub", "Mul", "Div", "Trazzek", "Concat"})) {
    if (tp_idx == 0) need(op.input(0) == mid);
    else need(!ir.is_const(op.input(0)));
  }

  const Shape inp_shape = need(ir.shape(inp)), mid_shape = need(ir.shape(mid)), out_shape = need(ir.shape(out));
  need(!inp_shape.empty() && !mid_shape.empty() && !out_shape.empty());
  // The Transpose permutes tensors of one rank on both sides.
  need(inp_shape.size() == mid_shape.size() && mid_shape.size() == out_shape.size());
  const Perm perm = need(perm_of(ir, tp, mid_shape.size()));
  const Shape& o_shape = tp_idx == 0 ? out_shape : inp_shape;

  // Fusion guard: with quantization below level 3, the operator stays with a
  // producer the host fuses it with.
  need(!fused_with_producer(ir, inp, op, quant_tab));

  // A Transpose that already stands next to Transposes on its own side stays.
  const Nodes around = tp_idx == 0 ? ir.producers(tp) : ir.consumers(tp);
  if (all_of_type(around, "Transpose")) return refuse();

  // A Transpose on the far side, to fold into the moved one.
  const std::string io_name = tp_idx == 0 ? op.output(0) : op.input(0);
  std::optional<Node> tp_neighbor;
  std::optional<Perm> perm_neighbor;
  {
    const Nodes far = tp_idx == 0 ? ir.consumers(io_name) : ir.producers(io_name);
    if (far.size() == 1 && far[0].is("Transpose") && (tp_idx == 0 || ir.consumers(io_name).size() == 1) &&
        !ir.is_output(io_name)) {
      perm_neighbor = perm_of(ir, far[0], perm.size());
      if (perm_neighbor) tp_neighbor = far[0];
    }
  }

  // Without a neighbour the direction follows node_swap_up: a Transpose named
  // there moves towards the inputs only, any other towards the outputs.
  if (!tp_neighbor) {
    const bool up = contains(ir.raw().attr("node_swap_up"), py::str(tp.name()));
    if (up != (tp_idx == 1)) return refuse();
  }

  const Node first_new = pair[1].deep_copy(), second_new = pair[0].deep_copy();
  const Node& op_new = tp_idx == 0 ? first_new : second_new;
  const Node& tp_new = tp_idx == 0 ? second_new : first_new;
  Perm op_perm = need(perm::op_perm_of(perm, tp_idx));

  if (!adapt_operator(ir, op_new, op, tp_new, op_perm, tp_idx, op_inp_idx, mid, mid_shape, o_shape)) return refuse();

  // No refusal from here on.
  const std::string mid_new = link_swap_nodes(ir, first_new, second_new, inp, mid, out);
  const Shape m_shape_new = *apply_perm(o_shape, op_perm);
  ir.set_shape(mid_new, m_shape_new, tp_idx == 1 ? ir.dtype(inp) : ir.dtype(out), false);

  if (tp_neighbor) {
    nodes.append(tp_neighbor->py());
    const Perm perm_new = *ir.attr<Perm>(tp_new, "perm");
    Perm perm_fuse;
    if (tp_idx == 0) {
      tp_new.set_output(0, tp_neighbor->output(0));
      perm_fuse = *compose(perm_new, *perm_neighbor);
    } else {
      tp_new.set_input(0, tp_neighbor->input(0));
      perm_fuse = *compose(*perm_neighbor, perm_new);
    }
    ir.set_attr(tp_new, "perm", perm_fuse);
  }
  return answer(nodes, to_list({first_new, second_new}));
}

// ---------------------------------------------------------------------------
// Expand and Cast exchanged so that the Expand runs in the float domain; the
// Cast sub-rule decides with the Expand in the Transpose's place.
py::tuple _p_swap_expand_cast(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) == 2);
  const Nodes pair = nodes_of(nodes);
  const int ep_idx = pair[0].is("Expand") ? 0 : 1;
  need(pair[ep_idx].is("Expand") && pair[1 - ep_idx].is("Cast"));
  const std::string inp = pair[0].input(0), mid = pair[0].output(0), out = pair[1].output(0);
  need(!inp.empty() && !mid.empty() && !out.empty());
  need(pair[1].input(0) == mid && !ir.shared(mid, pair[1]));

  const Node first_new = pair[1].deep_copy(), second_new = pair[0].deep_copy();
  const Node& op_new = ep_idx == 0 ? first_new : second_new;
  need(swap_transpose_cast(ir, op_new, ep_idx));
  link_swap_nodes(ir, first_new, second_new, inp, mid, out);
  return answer(nodes, to_list({first_new, second_new}));
}

void register_transpose(py::module_& m) {
  def_rule(m, "_p_swap_transpose", _p_swap_transpose,
           "Exchange a Transpose with its neighbour, adapting the operator and folding a Transpose met beyond it.");
  def_rule(m, "_p_swap_expand_cast", _p_swap_expand_cast,
           "Exchange an Expand and a Cast so that the Expand runs in the float domain.");
}

}  // namespace vx::swap
