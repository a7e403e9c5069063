// The general swapper's cases of a Reshape moving below its neighbour, and
// of the element-type conversions that a shape operator crosses.
#include "common.h"
#include "pure/swapper_shapes.h"
#include "swapper.h"

namespace vx::swap::swapper {

namespace {

// A constant operand of `op_new` (input `pos`, read by the matched node
// `reader`) given a new shape: the host reshapes a constant's value with its
// shape; one that something else reads gets a reshaped copy of its own.
void reshape_operand(const Ir& ir, const Node& op_new, const Node& reader, int pos, const Shape& shape) {
  const std::string name = op_new.input(pos);
  const std::string slot = reader_slot(ir, op_new, reader, pos);
  if (slot == name) {
    ir.set_shape(name, shape);
    return;
  }
  const py::array value = need(ir.get_const(name));
  ir.set_const(slot, value.attr("reshape")(py::cast(shape)));
  op_new.set_input(pos, slot);
}

// Add, Mul (constant operand) and PRelu (slope): the operand broadcast
// against the middle tensor re-laid for the Reshape's input.  Dimensions on
// middle axes of size 1 have no place there; an operand with one of extent
// other than 1 widens the result and changes the element count.
void operand_case(Frame& f, const Ints& map) {
  const Ir& ir = f.ir;
  const bool prelu = f.n1.is("PRelu");
  int pos = 1;
  if (prelu) {
    need(f.new0.n_inputs() >= 2 && ir.is_const(f.new0.input(1)));
  } else {
    const py::tuple found = own_attr("get_elemwise_const")(ir.raw(), f.n1.py());
    if (py::len(found) != 4) throw py::value_error("get_elemwise_const answers four values");
    const py::object name = found[0];
    if (name.is_none()) refuse_now();
    pos = need(as<int>(found[1]));
    need(pos >= 0 && pos < f.new0.n_inputs() && f.new0.input(pos) == name.cast<std::string>());
  }
  const std::string name = f.new0.input(pos);
  const Shape old_shape = need(ir.shape(name));
  need(old_shape.size() <= f.mid_shape.size());
  if (!prelu) need(!(old_shape.size() > f.inp_shape.size() && f.mid_shape.size() > f.inp_shape.size()));
  if (old_shape.empty()) return;  // a scalar broadcasts alike on both sides
  Shape new_shape = need(operand_shape(old_shape, f.mid_shape, map, f.inp_shape.size()));
  if (!prelu) new_shape = trim_leading_ones(new_shape);
  need(checked_prod(new_shape) == checked_prod(old_shape));
  reshape_operand(ir, f.new0, f.n1, pos, new_shape);
}

// The ONNX default axis of an operator that works along one.
int64_t default_axis(const Ir& ir, const Node& op) {
  if (op.is("Softmax") && ir.opset() < 13) return 1;
  return op.is("Gather") ? 0 : -1;
}

// Softmax, exSoftmax13, Gather: the axis renumbered into the Reshape's
// input.  Below opset 13 a Softmax reads everything from its axis on, which
// holds the same dimensions on both sides too.
void axis_case(Frame& f, const Ints& map) {
  const Ir& ir = f.ir;
  const int64_t axis = need(ir.attr_or<int64_t>(f.new0, "axis", default_axis(ir, f.new0)));
  const int64_t new_axis = need(mapped_axis(map, axis));
  if (f.n1.is("Gather")) {
    need(f.inp_shape.size() == f.mid_shape.size());
    need(axis != 1);
    // One-dimensional indices: the Gather keeps the rank.
    need(f.out_shape && f.out_shape->size() == f.mid_shape.size());
    Shape moved = f.inp_shape;
    moved[static_cast<size_t>(new_axis)] = (*f.out_shape)[*py_index(axis, f.out_shape->size())];
    f.new_mid_outshape = moved;
  }
  ir.set_attr(f.new0, "axis", new_axis);
}

// Slice: the constant axes renumbered; starts, ends and steps keep their
// places, each still with its axis.
void slice_case(Frame& f, const Ints& map) {
  const Ir& ir = f.ir;
  const py::array arr = need(ir.const_input(f.n1, 3));
  const Ints axes = need(ir.const_ints(f.n1.input(3)));
  Ints new_axes;
  for (int64_t a : axes) new_axes.push_back(need(mapped_axis(map, a)));
  store_for_reader(ir, f.new0, f.n1, 3, ints_like(new_axes, arr));
}

// Pad: the amounts of each padded middle axis carried to its input axis.
void pad_case(Frame& f, const Ints& map) {
  const Ir& ir = f.ir;
  need(f.n1.n_inputs() >= 2 && f.n1.input(3).empty());  // no axes input
  const Ints pads = need(ir.const_ints(f.n1.input(1)));
  const Ints new_pads = need(mapped_pads(pads, map, f.inp_shape.size()));
  store_for_reader(ir, f.new0, f.n1, 1, np().attr("array")(py::cast(new_pads), "dtype"_a = "int64"));
}

}  // namespace

// A Reshape that only inserts or removes sizes of 1 moves below an operator
// whose axes, operand or amounts name middle axes: they are renamed through
// the map from middle axes to the Reshape's input axes.
void reshape_first(Frame& f) {
  need(truthy(own_attr("squeeze_same")(py::cast(f.inp_shape), py::cast(f.mid_shape))));
  const Ints map = need(dim_map(f.inp_shape, f.mid_shape));
  const Node& op = f.n1;
  if (op.is("BatchNormalization")) {
    // The channel stays the channel: middle axis 1 is input axis 1 (or both
    // are of size 1).
    need(f.inp_shape.size() == 4 && f.mid_shape.size() >= 2);
    need(f.inp_shape[1] == f.mid_shape[1] && (f.mid_shape[1] == 1 || map[1] == 1));
  } else if (is_one_of(op, {"Add", "Mul", "PRelu"})) {
    operand_case(f, map);
  } else if (is_one_of(op, {"Softmax", "exSoftmax13", "Gather"})) {
    axis_case(f, map);
  } else if (op.is("Slice")) {
    slice_case(f, map);
  } else if (op.is("Pad")) {
    pad_case(f, map);
  }
}

// Reshape, then Transpose: when the Reshape only merges runs of input axes,
// the Transpose moves whole runs and the Reshape follows it.
void reshape_transpose(Frame& f) {
  const Ir& ir = f.ir;
  for (const Node& n : ir.consumers(f.n1)) need(!n.is("Transpose"));
  const Shape& a = f.inp_shape;
  const Shape& m = f.mid_shape;
  if (a.size() == 4 && m.size() == 4 && prod(a, 0, 2) == prod(m, 0, 2) && a[2] == m[2] && a[3] == m[3]) refuse_now();
  const py::object map_fuse = own_attr("calc_map_fuse")(py::cast(m), py::cast(a));
  need(truthy(map_fuse));
  std::vector<Ints> groups;
  for (py::handle g : map_fuse) groups.push_back(need(as<Ints>(g)));
  const Perm perm = need(ir.attr<Perm>(f.new0, "perm"));
  const Ints perm_new = need(group_perm(groups, perm));
  need(perm_new.size() == 4);
  if (perm_new.size() != a.size()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  need(is_perm(perm_new));
  ir.set_attr(f.new0, "perm", perm_new);
}

// exDataConvert: a Reshape crosses an integer-to-float conversion only
// upwards, any other only downwards; both shapes of the Reshape 4-D.
void reshape_dataconvert(Frame& f, bool reshape_first) {
  const Ir& ir = f.ir;
  const Node& cvt = reshape_first ? f.n1 : f.n0;
  const auto i_dtype = ir.attr<std::string>(cvt, "i_dtype");
  const auto o_dtype = ir.attr<std::string>(cvt, "o_dtype");
  const bool int_to_float = (i_dtype == "int8" || i_dtype == "int16") && (o_dtype == "float16" || o_dtype == "float32");
  need(int_to_float != reshape_first);
  const Shape& rs_in = reshape_first ? f.inp_shape : f.mid_shape;
  const std::optional<Shape> rs_out = reshape_first ? std::optional<Shape>(f.mid_shape) : f.out_shape;
  need(rs_in.size() == 4 && rs_out && rs_out->size() == 4);
}

// Cast: a shape operator crosses a Cast to float32 only downwards, any other
// only upwards; a Reshape keeps more than three dimensions where the Cast
// will run.
void shape_op_cast(Frame& f, bool cast_second) {
  const Ir& ir = f.ir;
  const Node& cast = cast_second ? f.n1 : f.n0;
  const Node& shape_op = cast_second ? f.n0 : f.n1;
  const auto to = ir.attr<int64_t>(cast, "to");
  need(to.has_value());  // ONNX gives `to` no default
  const int64_t float32 =
      own_attr("to_tensor_type")(np().attr("dtype")(np().attr("float32"))).cast<int64_t>();
  need((*to == float32) == cast_second);
  if (shape_op.is("Reshape")) {
    const std::optional<Shape> side = cast_second ? std::optional<Shape>(f.inp_shape) : f.out_shape;
    need(side && side->size() > 3);
  }
}

}  // namespace vx::swap::swapper
