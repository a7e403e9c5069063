// The general swapper's cases of a Transpose moving below its neighbour, and
// of a Gather, Slice, softmax or Mul moving below a Transpose or Reshape.
#include <algorithm>

#include "common.h"
#include "pure/perm.h"
#include "pure/swapper_shapes.h"
#include "swapper.h"

namespace vx::swap::swapper {

namespace {

// The Transpose's perm, when it permutes `rank` axes.
Perm perm_of(const Ir& ir, const Node& tp, size_t rank) {
  const Perm p = need(ir.attr<Perm>(tp, "perm"));
  need(p.size() == rank && is_perm(p));
  return p;
}

// The constant operand of a two-input node: input 0 when it is a constant,
// else input 1; refused when that is no constant either.
int const_position(const Ir& ir, const Node& n) {
  const int pos = ir.is_const(n.input(0)) ? 0 : 1;
  need(n.n_inputs() == 2 && ir.is_const(n.input(pos)));
  return pos;
}

// Axes normalised by the rank; refused when one is out of range.
Ints normalised(const Ints& axes, size_t rank) {
  Ints out;
  for (int64_t a : axes) out.push_back(static_cast<int64_t>(need(py_index(a, rank))));
  return out;
}

}  // namespace

// Transpose, then Mul or Add by a constant: the constant, given leading 1s
// to the perm's rank, is transposed by the inverse perm into the layout of
// the Transpose's input.
void transpose_operand(Frame& f) {
  const Ir& ir = f.ir;
  const int pos = const_position(ir, f.n1);
  const py::array c = need(ir.get_const(f.n1.input(pos)));
  const Perm perm = perm_of(ir, f.n0, f.mid_shape.size());
  const auto ndim = static_cast<size_t>(c.ndim());
  need(ndim <= perm.size());
  const Perm perm_inv = *inverse(perm);
  py::object value = c;
  if (ndim != perm.size()) {
    Shape padded(perm.size() - ndim, 1);
    for (size_t k = 0; k < ndim; ++k) padded.push_back(static_cast<int64_t>(c.shape(static_cast<py::ssize_t>(k))));
    value = c.attr("reshape")(py::cast(padded));
  }
  store_for_reader(ir, f.new0, f.n1, pos, transposed(py::reinterpret_borrow<py::array>(value), perm_inv));
}

// Transpose, then LpNormalization or a Gather of one-dimensional indices:
// the axis renumbered into the Transpose's input.
void transpose_axis(Frame& f) {
  const Ir& ir = f.ir;
  need(f.out_shape && f.out_shape->size() == f.mid_shape.size());
  const Perm perm = perm_of(ir, f.new1, f.mid_shape.size());
  const auto axis = ir.attr<int64_t>(f.new0, "axis");
  need(axis && *axis != 0);  // as documented, an absent axis and axis 0 stay where they are
  const size_t k = need(py_index(*axis, perm.size()));
  ir.set_attr(f.new0, "axis", perm[k]);
}

// Transpose, then Slice: the constant axes renumbered into the Transpose's
// input.  Out of order, the per-axis inputs are sorted by the new axes
// together, each start, end and step staying with its axis.
void transpose_slice(Frame& f) {
  const Ir& ir = f.ir;
  const Perm perm = perm_of(ir, f.n0, f.mid_shape.size());
  const py::array axes_arr = need(ir.const_input(f.n1, 3));
  const Ints axes = normalised(need(ir.const_ints(f.n1.input(3))), perm.size());
  Ints new_axes;
  for (int64_t a : axes) new_axes.push_back(perm[static_cast<size_t>(a)]);
  Ints sorted = new_axes;
  std::sort(sorted.begin(), sorted.end());
  if (new_axes == sorted) {
    store_for_reader(ir, f.new0, f.n1, 3, ints_like(new_axes, axes_arr));
    return;
  }
  const Ints order = sort_order(new_axes);
  std::vector<std::pair<int, py::array>> values;
  for (int i = 1; i <= 4; ++i) {
    if (f.n1.input(i).empty()) continue;
    const py::array arr = need(ir.const_input(f.n1, i));
    const Ints v = need(ir.const_ints(f.n1.input(i)));
    need(v.size() == axes.size());
    Ints reordered;
    for (int64_t k : order) reordered.push_back(i == 3 ? new_axes[static_cast<size_t>(k)] : v[static_cast<size_t>(k)]);
    values.emplace_back(i, ints_like(reordered, arr));
  }
  for (const auto& [i, value] : values) store_for_reader(ir, f.new0, f.n1, i, value);
}

// Gather (one-dimensional indices), then a Transpose or a Reshape that
// stands for one: the gathered axis ends at position 1, so the Transpose or
// Reshape moves first and the Gather follows it along axis 1.
void gather_first(Frame& f) {
  const Ir& ir = f.ir;
  need(f.inp_shape.size() == f.mid_shape.size());
  Perm perm;
  if (f.n1.is("Reshape")) {
    const Shape out = need(f.out_shape);
    need(truthy(own_attr("squeeze_same")(py::cast(f.mid_shape), py::cast(out))));
    need(f.mid_shape != out && f.mid_shape.size() == out.size() && f.mid_shape.size() == 4);
    need(f.n1.n_inputs() >= 2 && ir.is_const(f.n1.input(1)));
    perm = need(size_perm(f.mid_shape, out));
    // On the Gather's input the Reshape must still move only sizes of 1.
    need(moves_only_ones(perm, f.inp_shape));
  } else {
    perm = perm_of(ir, f.n1, f.mid_shape.size());
  }
  need(perm.size() >= 2);
  const py::object axis = ir.attr_raw(f.n0, "axis");
  need(as<int64_t>(axis) == perm[1]);  // as stored: a negative or absent axis stays
  const Shape moved = *apply_perm(f.inp_shape, perm);
  bool allowzero = false;
  std::optional<py::array> target;
  if (f.n1.is("Reshape")) target = target_constant(ir, moved, allowzero);

  ir.set_attr(f.new1, "axis", int64_t{1});
  f.new_mid_outshape = moved;
  if (target) {
    store_for_reader(ir, f.new0, f.n1, 1, *target);
    if (allowzero) ir.set_attr(f.new0, "allowzero", int64_t{1});
  }
}

// Slice, then Transpose, where the Slice's input already feeds an equal
// Transpose: the axes follow the perm.
void slice_transpose(Frame& f) {
  const Ir& ir = f.ir;
  const Perm tp_perm = perm_of(ir, f.n1, f.mid_shape.size());
  bool found = false;
  for (const Node& n : ir.consumers(f.n0.input(0))) {
    if (!n.is("Transpose")) continue;
    if (ir.attr<Perm>(n, "perm") == tp_perm) {
      found = true;
      break;
    }
  }
  need(found);
  const py::array axes_arr = need(ir.const_input(f.n0, 3));
  const Ints axes = normalised(need(ir.const_ints(f.n0.input(3))), tp_perm.size());
  const Ints new_axes = need(perm::positions_of(tp_perm, axes));
  store_for_reader(ir, f.new1, f.n0, 3, ints_like(new_axes, axes_arr));
}

// Slice, then Reshape, lined up with another Reshape of the Slice's input
// (beside it, or producing it): the moved Reshape takes that Reshape's
// shape, which must carry every sliced axis whole, and the axes follow it.
void slice_reshape(Frame& f) {
  const Ir& ir = f.ir;
  const std::string& x = f.inp;
  const Nodes parallel = ir.consumers(x);
  const bool parallel_has_reshape =
      std::any_of(parallel.begin(), parallel.end(), [](const Node& n) { return n.is("Reshape"); });
  const Nodes pre = ir.producers(x);
  const bool pre_is_reshape = std::any_of(pre.begin(), pre.end(), [](const Node& n) { return n.is("Reshape"); });
  need(parallel_has_reshape || pre_is_reshape);
  const py::array axes_arr = need(ir.const_input(f.n0, 3));
  const Ints axes = need(ir.const_ints(f.n0.input(3)));
  const Shape reshape_in = need(ir.shape(f.n1.input(0)));
  const Shape reshape_out = need(f.out_shape);
  need(f.n1.n_inputs() >= 2 && ir.is_const(f.n1.input(1)));
  Ints new_axes;
  const py::object unchanged = own_attr("reshape_unchanged_on_axis");
  for (int64_t a : axes) {
    const py::object r = unchanged(py::cast(reshape_in), py::cast(reshape_out), a);
    if (py::len(r) != 2) throw py::value_error("reshape_unchanged_on_axis answers two values");
    if (!truthy(r[py::int_(0)])) refuse_now();
    new_axes.push_back(need(as<int64_t>(r[py::int_(1)])));
  }
  const Ints x_axes = normalised(axes, f.inp_shape.size());
  const Ints kept = without(reshape_out, new_axes);
  // The moved Reshape's target: the other side's shape where it agrees with
  // the pair's output off the sliced positions and carries the sliced axes.
  const auto lines_up = [&](const Shape& s) {
    return without(s, new_axes) == kept && carries_sliced_axes(f.inp_shape, s, x_axes, new_axes);
  };
  std::optional<Shape> target;
  if (parallel_has_reshape) {
    for (const Node& n : parallel) {
      if (!n.is("Reshape") || n.n_inputs() < 2 || !ir.is_const(n.input(1))) continue;
      const auto s = ir.shape(n.output(0));
      if (s && lines_up(*s)) target = s;  // the last match wins
    }
  } else {
    const Node& producer = f.pre_nodes[0];
    need(producer.is("Reshape"));
    const Shape s = need(ir.shape(producer.input(0)));
    need(lines_up(s));
    target = s;
  }
  need(target.has_value());
  bool allowzero = false;
  const py::array target_value = target_constant(ir, *target, allowzero);

  store_for_reader(ir, f.new1, f.n0, 3, ints_like(new_axes, axes_arr));
  store_for_reader(ir, f.new0, f.n1, 1, target_value);
  if (allowzero) ir.set_attr(f.new0, "allowzero", int64_t{1});
}

// A softmax along axis 1 or 3, then the [0, 3, 2, 1] Transpose that feeds
// one Trazzek: the softmax follows the Transpose along the other axis.
void softmax_transpose(Frame& f) {
  const Ir& ir = f.ir;
  const auto axis = ir.attr<int64_t>(f.n0, "axis");
  need(axis == int64_t{1} || axis == int64_t{3});
  // Below opset 13 a Softmax reads every axis from `axis` on.
  need(!(f.n0.is("Softmax") && ir.opset() < 13));
  need(ir.attr<Perm>(f.n1, "perm") == Perm{0, 3, 2, 1});
  const Nodes next = ir.consumers(f.n1);
  need(next.size() == 1 && next[0].is("Trazzek"));
  ir.set_attr(f.new1, "axis", int64_t{*axis == 1 ? 3 : 1});
}

// A Mul by a one-element constant on a Trazzek's output, then the
// [0, 3, 2, 1] Transpose: the scale follows the Transpose unchanged.
void mul_transpose(Frame& f) {
  const Ir& ir = f.ir;
  const int pos = const_position(ir, f.n0);
  need(pos == 1);  // the data the tail relinks is input 0
  const py::array c = need(ir.get_const(f.n0.input(pos)));
  need(c.size() == 1 && static_cast<size_t>(c.ndim()) <= f.mid_shape.size());
  need(ir.attr<Perm>(f.n1, "perm") == Perm{0, 3, 2, 1});
  const Nodes pre = ir.producers(f.n0);
  need(pre.size() == 1 && pre[0].is("Trazzek") && !ir.is_output(pre[0].output(0)));
}

}  // namespace vx::swap::swapper
