// Transposes folded into matrix products.
//
// Trazzek: A [b, k, 1, m] . B [b, k, 1, n] = [b, m, 1, n]; with A and B
// exchanged the same node gives [b, n, 1, m], the result transposed by
// [0, 3, 2, 1], so such a Transpose behind it cancels against the exchange
// (a constant C transposed the same way).
//
// MatMul: (X Y)^T = Y^T X^T over the last two axes, so Transposes swapping the
// last two axes around a MatMul go in favour of exchanged operands.
#include "common.h"
#include "matmul.h"
#include "pure/fold_perm.h"

namespace vx::matmul {

namespace {

const Perm kExchange = {0, 3, 2, 1};
const Perm kSwapLast = {0, 1, 3, 2};

bool perm_is(const Ir& ir, const Node& tp, const Perm& want) {
  const auto perm = ir.attr<std::vector<int64_t>>(tp, "perm");
  return perm && *perm == want;
}

// The product P with A and B exchanged, writing what `tp` wrote; a constant C
// transposed by [0, 3, 2, 1] (filled up to four dimensions first, a single
// value left as it is).  All checks come before the one write.
py::tuple exchange_operands(const Ir& ir, const Node& p, const Node& tp, bool c_present) {
  std::optional<py::array> c_new;
  if (c_present) {
    const std::string c = p.input(2);
    need(ir.is_const(c));
    const py::array value = need(ir.get_const(c));
    need(value.ndim() <= 4);
    if (value.ndim() > 0) c_new = transposed(py::array(own_attr("const_shape_fillup")(value, 4)), kExchange);
  }
  const Node p2 = p.deep_copy();
  if (c_new) {
    const std::string slot = oper_joined_slot(ir, p, 2, "_tp");
    ir.set_const(slot, *c_new);
    p2.set_input(2, slot);
  }
  p2.set_input(0, p.input(1));
  p2.set_input(1, p.input(0));
  p2.set_output(0, tp.output(0));
  return answer(to_list({p, tp}), to_list({p2}));
}

}  // namespace

// A Transpose [0, 3, 2, 1] that reads the product alone cancels against A
// and B exchanged.  One further down, past operators the swap rules move it
// over (never through a Reshape), is put on the swap-up list, and a later
// call folds it once the swap rules have brought it up.
static py::tuple _p_fuse_trazzek_transpose2(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 1);
  const Node p(nodes[0]);
  need(p.is("Trazzek") && p.n_inputs() >= 2 && p.n_outputs() >= 1);
  need(!over_empty(ir, p));
  if (ir.is_const(p.input(0))) return refuse();
  const bool c_present = !third_input(p).empty();
  need(!c_present || ir.is_const(p.input(2)));
  // after the fold nothing would write the product's own output
  need(!ir.is_output(p.output(0)));
  const Nodes readers = ir.consumers(p.output(0));
  need(readers.size() == 1);
  if (!readers[0].is("Transpose")) {
    py::tuple found = own_attr("get_connected_node")(ir.raw(), p.py(), py::cast(Strings{"Transpose"}),
                                                   "skip_mode"_a = "swap", "exclude_ops"_a = py::cast(Strings{"Reshape"}));
    if (py::len(found) == 2 && truthy(found[0]) && perm_is(ir, Node(found[0]), kExchange))
      ir.raw().attr("set_swap_up")(found[1]);
    return refuse();
  }
  const Node tp = readers[0];
  need(perm_is(ir, tp, kExchange));
  return exchange_operands(ir, p, tp, c_present);
}

// The direct form: the matched product and the Transpose [0, 3, 2, 1] that
// reads it; any third input counts as C and must be a constant.
static py::tuple _p_fuse_trazzek_transpose(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 2);
  const Node p(nodes[0]), tp(nodes[1]);
  need(p.is("Trazzek") && p.n_inputs() >= 2 && p.n_outputs() >= 1);
  need(!over_empty(ir, p));
  // called directly: the Transpose must read the product, alone
  need(tp.is("Transpose") && tp.n_inputs() >= 1 && tp.n_outputs() >= 1 && tp.input(0) == p.output(0));
  need(read_only_by(ir, p.output(0), tp));
  need(perm_is(ir, tp, kExchange));
  return exchange_operands(ir, p, tp, p.n_inputs() > 2);
}

// MatMul(T(x), y) -> T' with T and T' swapping the last two axes and T'
// undoing T's other axes: MatMul(T'(y), x).  A constant y is transposed
// instead of getting a Transpose; the front Transpose goes where the MatMul
// is its only reader.
static py::tuple _p_fuse_transpose_matmul_transpose(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 2);
  const Node mm(nodes[0]), tail(nodes[1]);
  need(mm.is("MatMul") && mm.n_inputs() == 2 && mm.n_outputs() >= 1);
  need(tail.is("Transpose") && tail.n_inputs() >= 1 && tail.n_outputs() >= 1 && tail.input(0) == mm.output(0));
  need(!over_empty(ir, mm));

  int tp_idx = -1;
  std::optional<Node> front;
  for (int i = 0; i < 2 && !front; ++i) {
    const std::string t = mm.input(i);
    if (ir.is_const(t) || ir.is_input(t)) continue;
    const Nodes pre = ir.producers(t);
    if (!pre.empty() && pre[0].is("Transpose")) {
      front = pre[0];
      tp_idx = i;
    }
  }
  need(front.has_value());
  const int other = 1 - tp_idx;
  const std::string y = mm.input(other);
  // one front Transpose read at both inputs would be removed while still read
  need(y != mm.input(tp_idx));

  need(!ir.is_output(mm.output(0)));
  need(ir.consumers(mm).size() == 1);
  std::optional<size_t> rank;
  for (const std::string& t : {mm.input(0), mm.input(1), mm.output(0)}) {
    const auto s = need(ir.shape(t));
    need(!rank || *rank == s.size());
    rank = s.size();
  }
  const bool y_const = ir.is_const(y);
  need(ir.consumers(tail).size() == 1 || y_const);
  const auto front_perm = need(ir.attr<std::vector<int64_t>>(*front, "perm"));
  const auto tail_perm = need(ir.attr<std::vector<int64_t>>(tail, "perm"));
  need(front_perm.size() == *rank && fold::tail_undoes_front(front_perm, tail_perm));
  std::optional<py::array> y_value;
  if (y_const) {
    y_value = need(ir.get_const(y));
    need(static_cast<size_t>(y_value->ndim()) == *rank);
  }

  const Node mm2 = mm.deep_copy();
  py::list add = to_list({mm2});
  const std::string name = ir.oper_name_join(y, "_tp");
  if (y_value) {
    ir.set_const(name, transposed(*y_value, tail_perm));
  } else {
    add.append(make_node("Transpose", {y}, {name}, name, kw("perm", tail_perm)));
  }
  mm2.set_input(tp_idx, name);
  mm2.set_input(other, front->input(0));
  mm2.set_output(0, tail.output(0));
  // the front Transpose goes when nothing else reads it (a graph output keeps it)
  if (ir.consumers(*front).size() == 1 && !ir.is_output(front->output(0))) nodes.append(front->py());
  return answer(nodes, add);
}

// Transpose(a), Transpose(b) -> MatMul -> Transpose [0, 1, 3, 2]: the MatMul
// reads the two Transposes' outputs swapped on their last two axes, in
// exchanged order, and the tail Transpose's readers read the MatMul.
static py::tuple _p_fuse_transpose_transpose_matmul_transpose(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 3);
  const Node t1(nodes[0]), mm(nodes[1]), tail(nodes[2]);
  need(t1.is("Transpose") && t1.n_outputs() >= 1 && mm.is("MatMul") && mm.n_inputs() == 2 && mm.n_outputs() >= 1);
  need(tail.is("Transpose") && tail.n_inputs() >= 1 && tail.n_outputs() >= 1 && tail.input(0) == mm.output(0));
  need(!over_empty(ir, mm));
  need(ir.consumers(mm).size() <= 1);
  need(t1.output(0) == mm.input(0));
  const auto t2 = need(ir.sole_producer(mm.input(1)));
  need(t2.is("Transpose") && t2.n_outputs() >= 1);
  need(perm_is(ir, tail, kSwapLast));
  // what the tail wrote keeps a writer: the MatMul's output renamed it would not be
  need(!ir.is_output(mm.output(0)) && !ir.is_output(tail.output(0)));
  for (const std::string& t : {mm.input(0), mm.input(1)}) need(ir.rank(t) == int64_t{4});
  const Shape out_shape = need(ir.shape(tail.output(0)));

  const Builder g(ir);
  const std::string second = g.op("Transpose", {t1.output(0)}, kw("perm", kSwapLast));
  const std::string first = g.op("Transpose", {t2.output(0)}, kw("perm", kSwapLast));
  mm.set_input(1, second);
  mm.set_input(0, first);
  ir.set_shape(mm.output(0), out_shape);
  for (const Node& r : ir.consumers(tail))
    for (int i = 0; i < r.n_inputs(); ++i)
      if (r.input(i) == tail.output(0)) r.set_input(i, mm.output(0));
  return answer(to_list({tail}), g.nodes());
}

void register_fold_transpose(py::module_& m) {
  def_rule(m, "_p_fuse_trazzek_transpose2", _p_fuse_trazzek_transpose2,
           "Fold a Transpose [0, 3, 2, 1] behind the batched matrix product into exchanged operands, or queue "
           "one further down for the swap rules.");
  def_rule(m, "_p_fuse_trazzek_transpose", _p_fuse_trazzek_transpose,
           "Fold the Transpose [0, 3, 2, 1] that reads the batched matrix product into exchanged operands.");
  def_rule(m, "_p_fuse_transpose_matmul_transpose", _p_fuse_transpose_matmul_transpose,
           "Fold a Transpose pair around a MatMul that swaps its last two axes into exchanged operands.");
  def_rule(m, "_p_fuse_transpose_transpose_matmul_transpose", _p_fuse_transpose_transpose_matmul_transpose,
           "Move the Transpose behind a MatMul of two transposed inputs onto those inputs.");
}

}  // namespace vx::matmul
