// Channel permutations folded into constant weights.
//
// A Conv, or a Trazzek with a constant operand, whose output channel a
// Reshape splits into parts that a Transpose then reorders: the weight's
// output channels (and the bias's) are reordered beforehand, so that the
// Reshape splits the channel straight into the Transpose's order of the
// parts.  The Transpose goes (the Reshape writes its output) or stays with a
// permutation that no longer reorders the parts.
//
// Trazzek: A [b, k, 1, m] . B [b, k, 1, n] = [b, m, 1, n]; output axis 1 runs
// along axis 3 of A, output axis 3 along axis 3 of B.
#include "common.h"
#include "matmul.h"
#include "pure/inner_perm.h"

namespace vx::matmul {

static bool is_seq(py::handle h) { return py::isinstance<py::list>(h) || py::isinstance<py::tuple>(h); }

// The host's independent blocks of a Reshape, as plain pairs of axis lists.
static ReshapeBlocks reshape_blocks(const Shape& in, const Shape& out) {
  py::object got = own_attr("seperate_independent_part_for_reshape")(py::cast(in), py::cast(out));
  need(is_seq(got));
  ReshapeBlocks blocks;
  for (py::handle pair : got) {
    need(is_seq(pair) && py::len(pair) == 2);
    py::list sides(py::reinterpret_borrow<py::object>(pair));
    blocks.emplace_back(need(as<std::vector<int64_t>>(sides[0])), need(as<std::vector<int64_t>>(sides[1])));
  }
  return blocks;
}

// The host's new channel order (old channel of each new one): refused unless
// it is a permutation of the `channels` channels.
static std::vector<int64_t> channel_order(int64_t channels, const InnerPermPlan& plan) {
  py::object got = own_attr("gen_gather_for_rs_tp_rs")(py::cast(Shape{channels}), py::cast(plan.inner_shape),
                                                     py::cast(plan.inner_perm), py::list());
  need(is_seq(got) && py::len(got) == 3);
  py::object order = py::list(got)[1];
  if (py::isinstance<py::array>(order)) order = order.attr("tolist")();
  std::vector<int64_t> index = need(as<std::vector<int64_t>>(order));
  need(static_cast<int64_t>(index.size()) == channels && is_perm(index));
  return index;
}

// The array's entries taken in `index` order along `axis`.
static py::array gathered(const py::array& a, const std::vector<int64_t>& index, int axis) {
  return np().attr("ascontiguousarray")(np().attr("take")(a, int64_array(index), "axis"_a = axis));
}

// Conv or Trazzek -> Reshape -> Transpose, the weighted node's weight a
// constant.  The channel (Conv output axis 1; Trazzek output axis 1 for a
// constant A, axis 3 for a constant B, B taken when both are) viewed as the
// Reshape's parts and transposed by the Transpose's order of them gives the
// new channel order; the weight's rows along the channel (Conv axis 0,
// Trazzek axis 3) and the bias (Conv input 2, or a Trazzek C that varies
// along the channel) are taken in that order.
//
// A grouped Conv is refused: reordering its output channels across groups
// changes which input channels each one reads.
static py::tuple _p_merge_weight_inner_perm(Ir& ir, py::list nodes, py::object quant_tab) {
  // the matched list is what goes: the chain itself and nothing more
  need(py::len(nodes) == 3);
  Node nod(nodes[0]), rs(nodes[1]), tp(nodes[2]);
  need(rs.is("Reshape") && tp.is("Transpose") && nod.n_outputs() >= 1 && rs.n_outputs() >= 1 &&
       tp.n_outputs() >= 1);
  const std::string y = nod.output(0), r = rs.output(0);
  need(rs.input(0) == y && tp.input(0) == r);
  need(!over_empty(ir, nod));
  // the chain's inner tensors are read only along it
  need(read_only_by(ir, y, rs) && read_only_by(ir, r, tp));

  // The weight.
  const bool conv = nod.is("Conv"), trazzek = nod.is("Trazzek");
  need((conv || trazzek) && nod.n_inputs() >= 2 && nod.n_inputs() <= 3);
  int w_pos = -1;
  if (conv) {
    if (ir.is_const(nod.input(1))) w_pos = 1;
    need(need(ir.attr_or<int64_t>(nod, "group", 1)) == 1);
  } else {
    if (ir.is_const(nod.input(0))) w_pos = 0;
    if (ir.is_const(nod.input(1))) w_pos = 1;
  }
  need(w_pos >= 0);
  const std::string w = nod.input(w_pos);

  const Shape shape_1 = need(ir.shape(y)), shape_2 = need(ir.shape(r)), shape_3 = need(ir.shape(tp.output(0)));
  need(!shape_1.empty() && !shape_2.empty() && !shape_3.empty());
  const int shuffle_axis = trazzek && w_pos == 1 ? 3 : 1;
  need(shape_1.size() == 4);
  const int64_t channels = shape_1[static_cast<size_t>(shuffle_axis)];
  need(channels != 1);

  const Perm perm = need(ir.attr<std::vector<int64_t>>(tp, "perm"));
  need(apply_perm(shape_2, perm) == shape_3);
  const InnerPermPlan plan = need(plan_inner_perm(shape_1, shape_2, perm, shuffle_axis, reshape_blocks(shape_1, shape_2)));
  const std::vector<int64_t> order = channel_order(channels, plan);

  // The new bias, where there is one to reorder.
  std::optional<py::array> new_bias;
  if (nod.n_inputs() > 2) {
    const std::string c = nod.input(2);
    if (conv) {
      need(ir.is_const(c));
      py::array bias = const_copy(ir, c, need(ir.shape(c)));
      need(bias.ndim() == 1 && bias.shape(0) == channels);
      new_bias = gathered(bias, order, 0);
    } else {
      const Shape c_shape = need(ir.shape(c));
      need(c_shape.size() <= 4 && is_static(c_shape));
      const Shape aligned = pad_left(c_shape, 4);
      const bool single_value = prod(aligned) == 1 || aligned[static_cast<size_t>(shuffle_axis)] == 1;
      if (!single_value) {
        need(ir.is_const(c) && aligned[static_cast<size_t>(shuffle_axis)] == channels);
        new_bias = gathered(reshaped(const_copy(ir, c, c_shape), aligned), order, shuffle_axis);
      }
    }
  }

  // The new weight: rows along the channel reordered.
  py::array weight = const_copy(ir, w, need(ir.shape(w)));
  need(weight.ndim() == 4);
  const int w_axis = conv ? 0 : 3;
  need(weight.shape(w_axis) == channels);
  const py::array new_weight = gathered(weight, order, w_axis);

  const bool tail_transpose = !is_identity(plan.new_perm);
  const py::dict rs_attrs = reshape_attrs(ir, plan.new_shape);

  // The rewrite.  The reordered constants keep their names unless something
  // else reads them.
  Node new_nod = nod.deep_copy();
  if (new_bias) {
    const std::string slot = oper_joined_slot(ir, nod, 2, "_perm");
    ir.set_const(slot, *new_bias);
    if (slot != nod.input(2)) new_nod.set_input(2, slot);
  }
  {
    const std::string slot = oper_joined_slot(ir, nod, w_pos, "_perm");
    ir.set_const(slot, new_weight);
    if (slot != w) new_nod.set_input(w_pos, slot);
  }
  Builder g(ir);
  g.nodes().append(new_nod.py());
  OpOpts last = outputs(tp.outputs());
  last.name = py::str(tp.name());
  if (!tail_transpose) {
    g.op("Reshape", {new_nod.output(0), int64_array(plan.new_shape)}, rs_attrs, last);
  } else {
    OpOpts mid = outputs(rs.outputs());
    mid.name = py::str(rs.name());
    g.op("Reshape", {new_nod.output(0), int64_array(plan.new_shape)}, rs_attrs, mid);
    g.op("Transpose", {r}, kw("perm", plan.new_perm), last);
    ir.set_shape(r, plan.new_shape, py::none(), false);
  }
  return answer(nodes, g.nodes());
}

void register_perm(py::module_& m) { def_rule(m, "_p_merge_weight_inner_perm", _p_merge_weight_inner_perm); }

}  // namespace vx::matmul
