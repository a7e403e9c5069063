// A Gather that only reorders an axis trades places with an Add, Sub, Mul or
// Div, gathering the operator's constant alike:
//   gather(x, idx) op c  =  gather(x op take(c, inverse(idx)), idx)
//   gather(x op c, idx)  =  gather(x, idx) op take(c, idx)
// An operand of extent 1 along the axis crosses as it is.
#include <algorithm>
#include <set>

#include "common.h"
#include "patterns.h"
#include "swap.h"

namespace vx::swap {

namespace {

// The constant gathered along the axis, for `op` at input `pos`.
void store_gathered(const Ir& ir, const Node& op, const Node& reader, int pos, const std::vector<int64_t>& index,
                    int64_t axis) {
  const py::array c = need(ir.get_const(op.input(pos)));
  py::object taken = np().attr("take")(c, py::cast(index), "axis"_a = axis);
  store_for_reader(ir, op, reader, pos, taken);
}

}  // namespace

py::tuple _p_swap_gather_elementwise(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) == 2);
  const Nodes pair = nodes_of(nodes);
  const bool gather_first = pair[0].is("Gather");
  const Node& gather = gather_first ? pair[0] : pair[1];
  const Node& elementwise = gather_first ? pair[1] : pair[0];
  need(gather.is("Gather") && is_one_of(elementwise, {"Add", "Sub", "Mul", "Div"}));
  need(elementwise.n_inputs() == 2 && gather.n_inputs() == 2);
  // The pair chains: the second node reads the first one's output.
  if (gather_first) {
    const std::string g = gather.output(0);
    // reading the Gather's output at both inputs, the copy would read its own output
    need((elementwise.input(0) == g) != (elementwise.input(1) == g));
  } else {
    need(gather.input(0) == elementwise.output(0));
  }

  // Every shape known, of one rank.
  std::vector<Shape> e_in_shapes;
  for (const std::string& name : elementwise.inputs()) e_in_shapes.push_back(need(ir.shape(name)));
  const Shape gather_in_shape = need(ir.shape(gather.input(0)));
  const size_t rank = gather_in_shape.size();
  need(rank > 0);
  for (const Shape& s : e_in_shapes) need(s.size() == rank);

  const Nodes pre = ir.producers(pair[0]);
  const bool after_split = !pre.empty() && is_one_of(pre[0], {"Split", "Gather"});
  need(gather_first ? !after_split : after_split);
  need(ir.consumers(pair[0]).size() == 1 && !ir.is_output(pair[0].output(0)));

  // A constant, one-dimensional index holding each of 0 .. n-1 once.
  const py::array index_array = need(ir.get_const(gather.input(1)));
  need(index_array.ndim() == 1 && index_array.size() > 0);
  const std::vector<int64_t> index = need(ir.const_ints(gather.input(1)));
  const int64_t axis = need(norm_axis(need(ir.attr_or<int64_t>(gather, "axis", 0)), static_cast<int64_t>(rank)));
  const std::set<int64_t> distinct(index.begin(), index.end());
  need(*distinct.begin() >= 0);
  const auto n = static_cast<int64_t>(index.size());
  const bool shuffling = static_cast<int64_t>(distinct.size()) == n && n == gather_in_shape[static_cast<size_t>(axis)];
  need(!(shuffling && std::is_sorted(index.begin(), index.end())));  // the identity
  need(static_cast<int64_t>(distinct.size()) == n);
  need(*distinct.rbegin() + 1 == n);
  std::vector<int64_t> inverse(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) inverse[static_cast<size_t>(index[static_cast<size_t>(k)])] = k;

  const int e_const_in_idx = ir.is_const(elementwise.input(0)) ? 0 : ir.is_const(elementwise.input(1)) ? 1 : -1;
  const auto along = [&](int pos) { return e_in_shapes[static_cast<size_t>(pos)][static_cast<size_t>(axis)]; };

  if (gather_first) {
    const int other = elementwise.input(0) == gather.output(0) ? 1 : 0;
    const bool gathered = along(other) != 1;
    if (gathered) need(other == e_const_in_idx && shuffling);
    // X's result on the Gather's data: the two operands broadcast (a 0 stays 0)
    const Shape new_in_shape = need(broadcast(e_in_shapes[static_cast<size_t>(other)], gather_in_shape));

    // No refusal from here on.
    const Node new_e = elementwise.deep_copy(), new_gather = gather.deep_copy();
    new_e.set_input(1 - other, gather.input(0));
    if (gathered) store_gathered(ir, new_e, elementwise, other, inverse, axis);
    new_e.set_output(0, gather.output(0));
    ir.set_shape(gather.output(0), new_in_shape, py::none(), false);
    new_gather.set_input(0, gather.output(0));
    new_gather.set_output(0, elementwise.output(0));
    return answer(nodes, to_list({new_e, new_gather}));
  }

  need(e_const_in_idx == 1);
  const bool fold = along(0) == 1;
  if (!fold) need(shuffling);
  const bool gathered = along(1) != 1;

  // No refusal from here on.
  const Node new_e = elementwise.deep_copy();
  if (gathered) store_gathered(ir, new_e, elementwise, 1, index, axis);
  if (fold) {
    // The feature broadcasts along the axis: the Gather only picks constants.
    new_e.set_output(0, gather.output(0));
    return answer(nodes, to_list({new_e}));
  }
  const Node new_gather = gather.deep_copy();
  new_gather.set_input(0, elementwise.input(0));
  new_gather.set_output(0, elementwise.output(0));
  ir.set_shape(elementwise.output(0), e_in_shapes[0]);
  new_e.set_input(0, elementwise.output(0));
  new_e.set_output(0, gather.output(0));
  return answer(nodes, to_list({new_gather, new_e}));
}

}  // namespace vx::swap
