// Dims rules: gather, gathernd, keepdims, flatten and extended-softmax fix-ups.
#include <climits>

#include "common.h"
#include "dims.h"

namespace vx::dims {

// A channel Gather on a 4-D float32 tensor is a 1x1 convolution whose weight is
// a one-hot selection: output channel i copies input channel indices[i].  The
// convolution sums over every input channel, so an inf or NaN in a channel
// that is not gathered still reaches each output as NaN (0 x inf); for finite
// data the result is the Gather's.
static py::tuple _p_gather_to_conv(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  need(tabled_type("_p_gather_to_conv", node.op_type()));
  const auto value = ir.get_const(node.input(1));
  if (!value || value->ndim() != 1) return refuse();
  const py::array indices = *value;
  if (!has_dtype(ir, node.input(0), "float32")) return refuse();
  py::object axis = ir.attr_raw(node, "axis");
  Shape in = need(ir.shape(node.input(0)));
  Shape out = need(ir.shape(node.output(0)));
  need(!in.empty() && !out.empty());
  need(as<int64_t>(axis) == int64_t{1} && in.size() == 4 && out.size() == 4);

  const int64_t c_in = in[1], c_out = out[1];
  std::vector<int64_t> picks = need(ir.const_ints(node.input(1)));
  // The weight has one row per index, and every index must name an input channel.
  need(c_out == static_cast<int64_t>(picks.size()));
  for (int64_t& k : picks) {
    need(k >= -c_in && k < c_in);
    if (k < 0) k += c_in;
  }
  need(c_out == 0 || c_in <= INT64_MAX / c_out);

  py::array_t<float> weight({c_out, c_in, int64_t{1}, int64_t{1}});
  float* w = weight.mutable_data();
  std::fill(w, w + c_out * c_in, 0.0f);
  for (int64_t i = 0; i < c_out; ++i) w[i * c_in + picks[static_cast<size_t>(i)]] = 1.0f;

  std::string w_name = const_slot(ir, node, 1, "_2conv_weight");
  ir.set_const(w_name, weight);
  Builder g(ir);
  g.op("Conv", {node.input(0), w_name},
       kw("kernel_shape", Shape{1, 1}, "strides", Shape{1, 1}, "pads", Shape{0, 0, 0, 0}, "group", 1),
       named(ir.node_name_join(node.name(), "_2conv"), outputs(node.outputs())));
  py::list remove;
  remove.append(node.py());
  return answer(remove, g.nodes());
}

// A Gather with one 0-d constant index and a 0-d result reads the index as a
// one-element list instead.  Its one-element result is reshaped back to 0-d
// for the tensor's readers (the model's outputs among them), whose shape does
// not change.
static py::tuple _p_fix_gather_dims(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  need(node.is("Gather") && node.n_outputs() == 1);
  const auto value = ir.get_const(node.input(1));
  if (!value || value->ndim() != 0) return refuse();
  const py::array indices = *value;
  py::object out = ir.raw().attr("get_shape")(node.output(0));
  py::object data = ir.raw().attr("get_shape")(node.input(0));
  if (data.is_none()) return refuse();
  need(!out.is_none() && py::len(out) == 0);

  Builder g(ir);
  OpOpts opts;
  opts.outputs_ref = py::cast(node.outputs());
  std::string one = g.op("Gather", {node.input(0), py::array(indices.attr("reshape")(py::make_tuple(1)))},
                         ir.attrs(node), opts);
  reshape_to(g, ir, one, Shape{}, outputs(node.outputs()));
  return answer(nodes, g.nodes());
}

// GatherND with batch_dims 0 and indices ending in a dimension of 1 is a
// Gather along axis 0 by the indices without that last dimension.  With both
// inputs constant the result is folded into a constant.
static py::tuple _p_convert_gathernd_to_gather(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  need(tabled_type("_p_convert_gathernd_to_gather", node.op_type()));
  py::object batch_dims = ir.attr_raw(node, "batch_dims");
  need(batch_dims.is_none() || as<int64_t>(batch_dims) == int64_t{0});
  py::object raw_shape = ir.raw().attr("get_shape")(node.input(1));
  need(!raw_shape.is_none() && py::len(raw_shape) >= 2);
  Shape idx_shape = need(ir.shape(node.input(1)));
  need(idx_shape.back() == 1);
  for (py::handle d : raw_shape) need(py::isinstance<py::int_>(d) && !py::isinstance<py::bool_>(d));
  Shape target(idx_shape.begin(), idx_shape.end() - 1);

  auto data = ir.get_const(node.input(0));
  auto indices = ir.get_const(node.input(1));
  py::list remove;
  remove.append(node.py());
  if (data && indices) {
    // The recorded shape decides the gathered layout, so it must describe the constant.
    need(indices->size() == prod(idx_shape));
    need(data->ndim() >= 1);
    const int64_t rows = data->shape(0);
    std::vector<int64_t> picks = need(ir.const_ints(node.input(1)));
    for (int64_t k : picks) need(k >= -rows && k < rows);
    py::object taken = np().attr("take")(*data, indices->attr("reshape")(py::cast(target)), "axis"_a = 0);
    ir.set_const(node.output(0), taken);
    ir.set_shape(node.output(0), taken.attr("shape").cast<Shape>(), py::none(), false);
    return answer(remove, py::list());
  }
  need(target_fits(ir, target));
  Builder g(ir);
  std::string flat = reshape_to(g, ir, node.input(1), target);
  g.op("Gather", {node.input(0), flat}, kw("axis", 0), outputs(Strings{node.output(0)}));
  return answer(remove, g.nodes());
}

// A Gather whose constant indices are not 1-D reads them flattened and is
// followed by a Reshape to its recorded output shape, so it keeps its data's rank.
static py::tuple _p_keepdims(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  const auto known = ir.shape(node.output(0));
  if (!known || known->empty()) return refuse();
  const Shape& out = *known;
  need(target_fits(ir, out));
  if (node.is("Gather")) {
    const auto value = ir.get_const(node.input(1));
    if (!value || value->ndim() == 1) return refuse();
    const py::array indices = *value;
    std::string slot = const_slot(ir, node, 1, "_flat");
    ir.set_const(slot, indices.attr("reshape")(-1));
    if (slot != node.input(1)) node.set_input(1, slot);
  }
  Builder g(ir);
  std::string fresh = reshape_to(g, ir, In::open(), out, outputs(Strings{node.output(0)}));
  node.set_output(0, fresh);
  return answer(py::list(), g.nodes());
}

// A Flatten with a recorded 2-D output is a Reshape to that shape.
static py::tuple _p_cvt_flatten_to_reshape(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  need(tabled_type("_p_cvt_flatten_to_reshape", node.op_type()));
  auto in = ir.shape(node.input(0));
  auto out = ir.shape(node.output(0));
  need(in && !in->empty());
  need(out && !out->empty());
  need(out->size() == 2);
  need(target_fits(ir, *out));
  Builder g(ir);
  reshape_to(g, ir, node.input(0), *out, outputs(node.outputs()));
  return answer(nodes, g.nodes());
}

// An exSoftmax13 over axis 0 or 2 of a 4-D tensor is brought to axis 1: by a
// Reshape that folds the dimensions around the axis when one of the first
// three dimensions is 1, otherwise by a Transpose that swaps the axis to 1.
static py::tuple _p_fix_softmax_axis(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  need(tabled_type("_p_fix_softmax_axis", node.op_type()));
  int64_t axis = need(ir.attr_or<int64_t>(node, "axis", -1));
  Shape in = need(ir.shape(node.input(0)));
  need(!in.empty());
  need(in.size() == 4);
  axis = need(norm_axis(axis, 4));
  need(axis != 1 && axis != 3);
  need(in[static_cast<size_t>(axis)] != 1);

  const size_t a = static_cast<size_t>(axis);
  const std::string name = node.name();
  Builder g(ir);
  if (in[0] == 1 || in[1] == 1 || in[2] == 1) {
    Shape target{prod(in, 0, a), in[a], prod(in, a + 1, 3), in[3]};
    need(target_fits(ir, in));
    std::string rs = reshape_to(g, ir, node.input(0), target);
    std::string sm = g.op("exSoftmax13", {rs}, kw("axis", 1), named(name));
    reshape_to(g, ir, sm, in, outputs(node.outputs()));
  } else {
    Perm perm = axis == 0 ? Perm{1, 0, 2, 3} : Perm{0, 2, 1, 3};
    Perm back = *inverse(perm);
    std::string tp = g.op("Transpose", {node.input(0)}, kw("perm", perm));
    std::string sm = g.op("exSoftmax13", {tp}, kw("axis", 1), named(name));
    g.op("Transpose", {sm}, kw("perm", back), outputs(node.outputs()));
  }
  return answer(nodes, g.nodes());
}

void register_fixups(py::module_& m) {
  def_rule(m, "_p_gather_to_conv", _p_gather_to_conv);
  def_rule(m, "_p_fix_gather_dims", _p_fix_gather_dims);
  def_rule(m, "_p_convert_gathernd_to_gather", _p_convert_gathernd_to_gather);
  def_rule(m, "_p_keepdims", _p_keepdims);
  def_rule(m, "_p_cvt_flatten_to_reshape", _p_cvt_flatten_to_reshape);
  def_rule(m, "_p_fix_softmax_axis", _p_fix_softmax_axis);
}

}  // namespace vx::dims
