// A Trazzek product [b, n, 1, m], a Transpose and a Reshape that keeps the
// channel n apart and merges batch with width: with A and B exchanged the
// product is [b, m, 1, n] (C transposed alike), a Reshape to [1, b*m, 1, n]
// regroups only batch and channel, and a Transpose lays it out as the matched
// Reshape did (pure/trazzek.h).
#include <algorithm>

#include "common.h"
#include "patterns.h"
#include "pure/trazzek.h"
#include "swap.h"

namespace vx::swap {

py::tuple _p_swap_trazzek_transpose_reshape(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes chain = matched(nodes, {"Trazzek", "Transpose", "Reshape"});
  const Node& trazzek = chain[0];
  const Node& transpose = chain[1];
  const Node& reshape = chain[2];
  need(trazzek.n_inputs() >= 2 && transpose.input(0) == trazzek.output(0) && reshape.input(0) == transpose.output(0));

  const Shape product = need(ir.shape(transpose.input(0)));
  const Shape reshape_in = need(ir.shape(reshape.input(0)));
  const Shape reshape_out = need(ir.shape(reshape.output(0)));
  need(product.size() == 4 && reshape_in.size() == 4 && reshape_out.size() == 4 && product[2] == 1);
  if (ir.is_const(trazzek.input(0))) return refuse();
  need(ir.consumers(trazzek).size() == 1 && ir.producers(transpose).size() == 1);
  need(!ir.is_output(trazzek.output(0)) && !ir.is_output(transpose.output(0)));
  // The Transpose is removed: the Reshape must be its only reader.
  need(ir.consumers(transpose).size() == 1);
  const Perm perm = need(ir.attr<Perm>(transpose, "perm"));
  need(perm.size() == 4 && is_perm(perm));
  // The Transpose keeps the batch axis before the width axis, also for a batch
  // of 1 (which the blocks below leave free): otherwise the exchanged form is
  // one that swap_reshape_transpose_v2 exchanges back.
  const auto at = [&](int64_t axis) { return std::find(perm.begin(), perm.end(), axis) - perm.begin(); };
  if (at(0) > at(3)) return refuse();

  Shape t_non1, r_non1;
  for (int64_t d : reshape_in)
    if (d != 1) t_non1.push_back(d);
  for (int64_t d : reshape_out)
    if (d != 1) r_non1.push_back(d);
  const auto blocks = need(independent_parts(t_non1, r_non1));
  need(apply_perm(product, perm) == reshape_in);
  const Perm new_tp_perm = need(trazzek::reorder_perm(product, perm, reshape_out, blocks));

  const bool has_c = trazzek.n_inputs() > 2 && !trazzek.input(2).empty();
  std::optional<py::object> c_new;
  if (has_c) {
    need(ir.is_const(trazzek.input(2)));
    const py::array c = need(ir.get_const(trazzek.input(2)));
    need(c.ndim() <= 4);
    py::array filled = own_attr("const_shape_fillup")(c, 4);
    c_new = transposed(filled, {0, 3, 2, 1});
  }
  const int64_t b = product[0], n = product[1], m = product[3];
  bool allowzero = false;
  const py::array target = target_constant(ir, {1, prod({b, m}), 1, n}, allowzero);

  // No refusal from here on.
  const Node new_trazzek = trazzek.deep_copy();
  new_trazzek.set_input(0, trazzek.input(1));
  new_trazzek.set_input(1, trazzek.input(0));
  ir.set_shape(new_trazzek.output(0), {b, m, 1, n}, py::none(), false);
  if (c_new) store_for_reader(ir, new_trazzek, trazzek, 2, *c_new);

  const Node new_reshape = reshape.deep_copy();
  new_reshape.set_input(0, new_trazzek.output(0));
  const std::string shape_name = ir.oper_name_join(reshape.input(1), "_sw");
  new_reshape.set_input(1, shape_name);
  new_reshape.set_output(0, ir.oper_name_join(reshape.output(0), "_sw"));
  ir.set_const(shape_name, target);
  if (allowzero) ir.set_attr(new_reshape, "allowzero", int64_t{1});

  const Node new_tp = transpose.deep_copy();
  new_tp.set_input(0, new_reshape.output(0));
  new_tp.set_output(0, reshape.output(0));
  ir.set_attr(new_tp, "perm", new_tp_perm);
  return answer(nodes, to_list({new_trazzek, new_reshape, new_tp}));
}

}  // namespace vx::swap
