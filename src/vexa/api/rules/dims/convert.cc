// Dims rules: operator conversions: reductions, keepdims, Tile, Expand, constant dimensions.
#include <algorithm>
#include <climits>

#include "common.h"
#include "dims.h"

namespace vx::dims {

static py::list just(const Node& n) {
  py::list l;
  l.append(n.py());
  return l;
}

// The one reduced axis of a 4-D reduction, counted from 0; nullopt for the
// batch axis or an axis out of range.
static std::optional<size_t> spatial_axis(int64_t axis) {
  if (axis < 0) axis += 4;
  if (axis <= 0 || axis >= 4) return std::nullopt;
  return static_cast<size_t>(axis);
}

// What the reductions to convolution and pooling read first: a float input of
// four dimensions, both shapes recorded, the reduced axes known.
struct FloatReduction {
  Shape in, out;
  std::vector<int64_t> axes;
  py::object keepdims;
};
static FloatReduction float_4d_reduction(const Ir& ir, const Node& n) {
  need(is_floating(ir, n.input(0)));
  auto in_shape = ir.shape(n.input(0));
  auto out_shape = ir.shape(n.output(0));
  need(in_shape && !in_shape->empty() && out_shape && !out_shape->empty());
  FloatReduction r{*in_shape, *out_shape, need(reduce_axes(ir, n)), ir.attr_raw(n, "keepdims")};
  need(r.in.size() == 4);
  return r;
}

// ReduceSum over one non-batch axis of a 4-D float tensor is a convolution with
// an all-ones weight: 1x1 over the channels, depthwise along H or W.  A kernel
// longer than 7 is avoided by moving the axis to the channels with Transposes.
static py::tuple _p_convert_reduce_sum_to_conv(Ir& ir, py::list nodes, py::object quant_tab) {
  Node rs(nodes[0]);
  need(tabled_type("_p_convert_reduce_sum_to_conv", rs.op_type()));
  const FloatReduction r = float_4d_reduction(ir, rs);
  const Shape& in = r.in;
  need(r.axes.size() == 1);
  const size_t axis = need(spatial_axis(r.axes[0]));
  // A kernel over no elements, a depthwise group of no channels or a convolution over an empty
  // batch or extent is one runtimes refuse; the sum of an empty tensor stays as it is.
  need(!holds_none(ir, rs.input(0)) && !holds_none(ir, rs.output(0)));
  const bool drop_dims = !r.keepdims.is_none() && as<double>(r.keepdims) == 0.0;
  if (drop_dims) need(target_fits(ir, r.out));

  int64_t ch = axis == 1 ? 1 : in[1];
  Shape k{ch, 1, 1, 1};
  k[axis] = in[axis];
  std::optional<Perm> perm;
  if (k[2] > 7 || k[3] > 7) {
    perm = Perm{0, static_cast<int64_t>(axis), 2, 3};
    (*perm)[axis] = 1;
    k = Shape{1, in[axis], 1, 1};
    ch = 1;
  }
  py::object weight = np().attr("ones")(py::cast(k), "dtype"_a = weight_dtype(ir, rs.input(0)));

  Builder g(ir);
  std::string x = rs.input(0);
  if (perm) x = g.op("Transpose", {x}, kw("perm", *perm));
  OpOpts conv_opts = named(ir.node_name_join(rs.name(), "_2conv"));
  conv_opts.outputs_ref = py::cast(Strings{rs.output(0)});
  std::string y = g.op("Conv", {x, py::array(weight)},
                       kw("auto_pad", "NOTSET", "strides", Shape{1, 1}, "kernel_shape", Shape{k[2], k[3]}, "pads",
                          Shape{0, 0, 0, 0}, "group", ch),
                       conv_opts);
  if (perm) y = g.op("Transpose", {y}, kw("perm", *perm));
  if (drop_dims)
    reshape_to(g, ir, y, r.out, outputs(rs.output(0)));
  else
    g.last().set_output(0, rs.output(0));
  return answer(just(rs), g.nodes());
}

// A reduction with keepdims 0 keeps its dimensions and is followed by a Reshape
// to its former output shape.  ArgMax and ArgMin, whose int64 results the
// accelerator cannot reshape, take the Reshape behind the Casts that follow them.
static py::tuple _p_convert_keepdims_to_1(Ir& ir, py::list nodes, py::object quant_tab) {
  Node nod(nodes[0]);
  need(tabled_type("_p_convert_keepdims_to_1", nod.op_type()));
  py::object keepdims = ir.attr_raw(nod, "keepdims");
  need(keepdims.is_none() || as<double>(keepdims) != 1.0);
  auto i_shape = ir.shape(nod.input(0));
  auto o_shape = ir.shape(nod.output(0));
  if (!i_shape || i_shape->empty() || !o_shape || o_shape->empty()) return refuse();
  need(target_fits(ir, *o_shape));

  Node last = nod;
  Strings need_shape;
  Shape kept;
  if (nod.is("ArgMax") || nod.is("ArgMin")) {
    // Pass a Cast only where the tensor before it has no other reader: a
    // graph output keeps the shape it had.
    for (size_t steps = py::len(ir.raw().attr("node")); steps > 0; --steps) {
      Nodes next = ir.consumers(last);
      if (next.size() != 1 || !next[0].is("Cast") || ir.is_output(last.output(0))) break;
      need_shape.push_back(last.output(0));
      last = next[0];
    }
    if (!last.same(nod)) {
      const int64_t rank = static_cast<int64_t>(i_shape->size());
      py::object axis = ir.attr_raw(nod, "axis");
      std::vector<int64_t> named_axes;
      if (axis.is_none())
        named_axes = {0};
      else if (auto one = as<int64_t>(axis))
        named_axes = {*one};
      else
        named_axes = need(as<std::vector<int64_t>>(axis));
      kept = *i_shape;
      for (int64_t a : named_axes) kept[static_cast<size_t>(need(norm_axis(a, rank)))] = 1;
    }
  }

  for (const std::string& t : need_shape) ir.set_shape(t, kept);
  Builder g(ir);
  last.set_output(0, reshape_to(g, ir, In::open(), *o_shape, outputs(last.output(0))));
  ir.set_attr(nod, "keepdims", py::handle(py::int_(1)));
  return answer(py::list(), g.nodes());
}

// ReduceL2 on a 4-D input is the square root of the sum of squares:
// Pow(2), ReduceSum over the same axes, Pow(0.5).
static py::tuple _p_convert_reduce_L2_to_pow_sum_pow(Ir& ir, py::list nodes, py::object quant_tab) {
  Node l2(nodes[0]);
  need(tabled_type("_p_convert_reduce_L2_to_pow_sum_pow", l2.op_type()));
  auto in_shape = ir.shape(l2.input(0));
  need(in_shape && in_shape->size() == 4);
  std::vector<int64_t> axes = need(reduce_axes(ir, l2));
  py::object keepdims = ir.attr_raw(l2, "keepdims");
  // Every axis dropped leaves a 0-d sum, which the shape-[1] exponent of the
  // last Pow would broadcast to [1].
  if (!keepdims.is_none() && as<double>(keepdims) == 0.0) {
    auto named = need(norm_axes(axes, 4, false));
    std::sort(named.begin(), named.end());
    need(!named.empty() && std::unique(named.begin(), named.end()) - named.begin() < 4);
  }

  auto exponent = [](float v) {
    py::array_t<float> a(std::vector<py::ssize_t>{1});
    *a.mutable_data() = v;
    return a;
  };
  Builder g(ir);
  std::string pow = g.op("Pow", {l2.input(0), exponent(2.0f)});
  OpOpts sum_opts = named(ir.node_name_join(l2.name(), "_2rsum"));
  sum_opts.outputs_ref = py::cast(Strings{l2.output(0)});
  py::dict attrs;
  attrs["keepdims"] = keepdims;
  std::vector<In> sum_in{pow};
  // Below opset 13 ReduceSum takes its axes as an attribute.
  if (ir.opset() >= 13)
    sum_in.emplace_back(int64_array(axes));
  else
    attrs["axes"] = py::cast(axes);
  std::string sum = g.op("ReduceSum", sum_in, attrs, sum_opts);
  g.op("Pow", {sum, exponent(0.5f)}, py::dict(), outputs(l2.output(0)));
  return answer(just(l2), g.nodes());
}

// The constant input of an element-wise operator loses the dimensions along
// which it only repeats itself: broadcasting against the other input restores
// them.  An all-equal constant becomes a single value.
static py::tuple _p_eliminate_elements_op_redundancy_const_dim(Ir& ir, py::list nodes, py::object quant_tab) {
  Node op(nodes[0]);
  need(tabled_type("_p_eliminate_elements_op_redundancy_const_dim", op.op_type()));
  need(op.n_inputs() >= 2);
  const int ci = ir.is_const(op.input(0)) ? 0 : 1;
  const auto value = ir.get_const(op.input(ci));
  if (!value) return refuse();
  const py::array c = *value;
  const auto known_feature = ir.shape(op.input(1 - ci));
  if (!known_feature) return refuse();
  const Shape& feature = *known_feature;
  Shape out = need(ir.shape(op.output(0)));
  need(c.size() > 0);
  Shape c_shape(c.shape(), c.shape() + c.ndim());
  py::module_ numpy = np();

  // The new value goes under the constant's own name unless something else reads it.
  auto store = [&](py::handle value) {
    std::string slot = const_slot(ir, op, ci, "_cut");
    ir.set_const(slot, value);
    return slot;
  };

  py::object lo = numpy.attr("min")(c), hi = numpy.attr("max")(c);
  if (truthy(lo.attr("__eq__")(hi)) && feature == out) {
    Shape ones(feature.size(), 1);
    if (c_shape == ones) return refuse();
    std::string slot = store(numpy.attr("array")(py::make_tuple(lo), "dtype"_a = c.dtype()).attr("reshape")(py::cast(ones)));
    Node copy = op.deep_copy();
    copy.set_input(ci, slot);
    py::list add;
    add.append(copy.py());
    return answer(just(op), add);
  }

  if (feature.size() != c_shape.size()) return refuse();
  py::object cut = c;
  for (size_t idx = 0; idx < feature.size(); ++idx) {
    if (feature[idx] == 1 || c_shape[idx] != feature[idx]) continue;
    py::object first = numpy.attr("take")(cut, py::make_tuple(0), "axis"_a = idx);
    if (truthy(numpy.attr("all")(numpy.attr("equal")(cut, first)))) cut = first;
  }
  if (cut.attr("shape").equal(c.attr("shape"))) return refuse();

  std::string slot = store(cut);
  Strings ins{op.input(0), op.input(1)};
  ins[static_cast<size_t>(ci)] = slot;
  Builder g(ir);
  g.op(op.op_type(), {ins[0], ins[1]}, ir.attrs(op), outputs(op.outputs()));
  return answer(just(op), g.nodes());
}

// An Expand that broadcasts one axis, followed by a Reshape that merges that
// axis with one other axis, is a Gather along the other axis that repeats its
// entries in the merged order; the broadcast axis keeps extent 1.
static py::tuple _p_convert_expand_to_gather_before_rs(Ir& ir, py::list nodes, py::object quant_tab) {
  Node expand(nodes[0]), rs(nodes[1]);
  need(expand.is("Expand") && rs.is("Reshape"));
  auto e_in = ir.shape(expand.input(0));
  auto r_in = ir.shape(rs.input(0));
  auto r_out = ir.shape(rs.output(0));
  if (!e_in || e_in->empty() || !r_in || r_in->empty() || !r_out || r_out->empty()) return refuse();
  // An Expand that also raises the rank has no axis-by-axis pairing.
  need(e_in->size() == r_in->size());

  std::optional<size_t> expand_axis;
  for (size_t i = 0; i < e_in->size(); ++i) {
    if ((*e_in)[i] >= (*r_in)[i]) continue;
    need(!expand_axis);
    expand_axis = i;
  }
  const size_t ea = need(expand_axis);

  py::object parts = host_attr("vexa.api.vexa_utils", "seperate_independent_part_for_reshape")(py::cast(*r_in),
                                                                                               py::cast(*r_out));
  auto axes_of = [](py::handle h, size_t rank) {
    std::vector<int64_t> axes = need(as<std::vector<int64_t>>(py::list(py::reinterpret_borrow<py::object>(h))));
    for (int64_t a : axes) need(a >= 0 && static_cast<size_t>(a) < rank);
    return axes;
  };
  std::optional<size_t> target_axis;
  for (py::handle part : parts) {
    py::tuple pair(py::reinterpret_borrow<py::object>(part));
    need(pair.size() == 2);
    std::vector<int64_t> in_part = axes_of(pair[0], r_in->size());
    if (std::find(in_part.begin(), in_part.end(), static_cast<int64_t>(ea)) == in_part.end()) continue;
    std::vector<int64_t> out_part = axes_of(pair[1], r_out->size());
    std::vector<size_t> in_big, out_big;
    for (int64_t a : in_part)
      if ((*r_in)[static_cast<size_t>(a)] != 1) in_big.push_back(static_cast<size_t>(a));
    for (int64_t a : out_part)
      if ((*r_out)[static_cast<size_t>(a)] != 1) out_big.push_back(static_cast<size_t>(a));
    need(in_big.size() == 2 && out_big.size() == 1);
    target_axis = in_big[0] != ea ? in_big[0] : in_big[1];
    break;
  }
  const size_t ta = need(target_axis);
  // The broadcast axis must come from extent 1 to be repeated by the Gather.
  need((*e_in)[ea] == 1);

  const int64_t n = (*r_in)[ta], m = (*r_in)[ea];
  need(n >= 0 && (n == 0 || m <= INT64_MAX / n));
  Shape gathered = *e_in;
  gathered[ta] *= m;
  // A target entry 0 copies the extent of the Reshape's input, which the
  // Gather changes at the two merged axes: the Reshape must still give its
  // recorded output from the gathered shape.
  if (auto target = ir.const_ints(rs.input(1)))
    need(reshape_target(gathered, *target, ir.attr_or<int64_t>(rs, "allowzero", 0).value_or(0) != 0) == *r_out);

  Shape index;
  index.reserve(static_cast<size_t>(n * m));
  for (int64_t k = 0; k < n * m; ++k) index.push_back(ea < ta ? k % n : k / m);
  Builder g(ir);
  g.op("Gather", {expand.input(0), int64_array(index)}, kw("axis", static_cast<int64_t>(ta)), outputs(expand.outputs()));
  ir.set_shape(expand.output(0), gathered);
  return answer(just(expand), g.nodes());
}

// A Tile that repeats only axes of extent 1 is an Expand to the tiled shape.
static py::tuple _p_convert_tile_to_expand(Ir& ir, py::list nodes, py::object quant_tab) {
  Node tile(nodes[0]);
  need(tabled_type("_p_convert_tile_to_expand", tile.op_type()));
  auto in = ir.shape(tile.input(0));
  auto repeats_arr = ir.get_const(tile.input(1));
  need(repeats_arr && in && repeats_arr->ndim() == 1);
  std::vector<int64_t> repeats = need(ir.const_ints(tile.input(1)));
  need(in->size() == repeats.size());
  Shape target;
  for (size_t i = 0; i < repeats.size(); ++i) {
    if (repeats[i] == 1) {
      target.push_back((*in)[i]);
    } else {
      need((*in)[i] == 1);
      target.push_back(repeats[i]);
    }
  }
  Builder g(ir);
  g.op("Expand", {tile.input(0), int64_array(target)}, py::dict(), named(tile.name(), outputs(tile.output(0))));
  return answer(just(tile), g.nodes());
}

// ReduceMean over one non-batch axis or over [2, 3] of a 4-D float tensor as a
// pooling: a 1x1 Conv of weight 1/C over the channels, an AveragePool whose
// window spans H or W, or a GlobalAveragePool.
static py::tuple _p_convert_reduce_mean_to_avgpool(Ir& ir, py::list nodes, py::object quant_tab) {
  Node rm(nodes[0]);
  need(rm.is("ReduceMean"));
  const FloatReduction r = float_4d_reduction(ir, rm);
  const Shape& in = r.in;
  const std::vector<int64_t>& axes = r.axes;
  const bool keepdims = truthy(r.keepdims);
  if (!keepdims) need(target_fits(ir, r.out));

  const Strings o_names{rm.output(0)};
  // With keepdims the pooling writes the output itself, otherwise a Reshape
  // behind it drops the reduced axes.
  auto finish = [&](Builder& g, const std::string& type, std::vector<In> inputs, py::dict attrs) {
    OpOpts opts = named(ir.node_name_join(rm.name(), "_2avg"));
    if (keepdims)
      opts.outputs = py::cast(o_names);
    else
      opts.outputs_ref = py::cast(o_names);
    std::string y = g.op(type, inputs, attrs, opts);
    if (!keepdims) reshape_to(g, ir, y, r.out, outputs(o_names));
    return answer(just(rm), g.nodes());
  };

  if (axes.size() != 1) {
    need(axes == std::vector<int64_t>{2, 3});
    // The mean of no elements is NaN; a pooling window of no extent is no pooling.
    need(in[2] > 0 && in[3] > 0);
    Builder g(ir);
    return finish(g, "GlobalAveragePool", {rm.input(0)}, py::dict());
  }
  const size_t axis = need(spatial_axis(axes[0]));
  need(in[axis] > 0);
  const int64_t ch = axis == 1 ? 1 : in[1];
  Shape k{ch, 1, 1, 1};
  k[axis] = in[axis];
  // make_avg: the pooling node for one axis.
  Builder g(ir);
  std::vector<In> inputs{rm.input(0)};
  std::string type = "AveragePool";
  if (axis == 1) {
    type = "Conv";
    // 1/C in the data's floating type
    py::object ones = np().attr("ones")(py::cast(k), "dtype"_a = "float32");
    inputs.emplace_back(py::array(ones.attr("__truediv__")(k[1]).attr("astype")(weight_dtype(ir, rm.input(0)))));
  }
  return finish(g, type, inputs,
                kw("auto_pad", "NOTSET", "strides", Shape{1, 1}, "kernel_shape", Shape{k[2], k[3]}, "pads",
                   Shape{0, 0, 0, 0}));
}

// The broadcast of a 4-D Mul made explicit: every input whose shape differs
// from the broadcast result gets an Expand in front of the Mul.
static py::tuple _p_broadcast_mul_expand(Ir& ir, py::list nodes, py::object quant_tab) {
  Node mul(nodes[0]);
  need(mul.is("Mul"));
  if (ir.dynamic_shapes()) {
    log::w("The 'dynamic_input' function is enabled, disable broadcast_mul_expand!");
    return refuse();
  }
  auto a = ir.shape(mul.input(0));
  auto b = ir.shape(mul.input(1));
  need(a && !a->empty() && b && !b->empty());
  need(a->size() == 4 && b->size() == 4);
  need(*a != *b);
  Shape target(4);
  for (size_t i = 0; i < 4; ++i) target[i] = std::max((*a)[i], (*b)[i]);

  py::object make_node = import("onnx").attr("helper").attr("make_node");
  py::list expands;
  for (int pos = 0; pos < mul.n_inputs(); ++pos) {
    std::string in_name = mul.input(pos);
    Shape s = need(ir.shape(in_name));
    if (s == target) continue;
    Shape size(4, 1);
    for (size_t i = 0; i < 4 && i < s.size(); ++i)
      if (s[i] < target[i] && s[i] == 1) size[i] = target[i];
    std::string e_name = ir.node_name_join(in_name, "_exp_for_" + mul.name());
    std::string w_name = ir.node_name_join(e_name, "_size");
    ir.set_const(w_name, int64_array(size));
    expands.append(make_node("Expand", "inputs"_a = Strings{in_name, w_name}, "outputs"_a = Strings{e_name},
                             "name"_a = e_name));
    mul.set_input(pos, e_name);
  }
  return answer(py::list(), expands);
}

// The repeat counts of Tile stages whose product is x, each at most
// max_kernel: the largest divisor first, greedily; [] when x exceeds max_fm or
// a factor above max_kernel remains.
static py::list _1x1_resize_to_tile_size(int64_t x, int64_t max_fm, int64_t max_kernel) {
  py::list tiles;
  if (x > max_fm) return tiles;
  if (x <= max_kernel) {
    tiles.append(x);
    return tiles;
  }
  int64_t rest = x;
  while (rest > max_kernel) {
    int64_t k = max_kernel;
    while (k >= 2 && rest % k != 0) --k;
    if (k < 2) return py::list();
    tiles.append(k);
    rest /= k;
    if (rest <= max_kernel) tiles.append(rest);
  }
  return tiles;
}

// A Resize of a 1x1 feature map repeats its one pixel: a chain of Tiles over
// H and W, each repeating at most 8 times along an axis.
static py::tuple _p_convert_1x1_resize_to_tile(Ir& ir, py::list nodes, py::object quant_tab) {
  constexpr int64_t MAX_KERNEL_SIZE = 8, MAX_FM_SIZE = 512;
  Node resize(nodes[0]);
  need(resize.is("Resize"));
  auto i_shape = ir.shape(resize.input(0));
  auto o_shape = ir.shape(resize.output(0));
  need(i_shape && !i_shape->empty() && o_shape && !o_shape->empty());
  need(o_shape->size() >= 2);
  const int64_t scale_x = o_shape->back(), scale_y = (*o_shape)[o_shape->size() - 2];
  need(i_shape->size() == 4 && (*i_shape)[2] == 1 && (*i_shape)[3] == 1);
  // Repeats of 1 on N and C reproduce only a Resize that keeps them.
  need(o_shape->size() == 4 && (*o_shape)[0] == (*i_shape)[0] && (*o_shape)[1] == (*i_shape)[1]);
  need(scale_x >= 1 && scale_y >= 1);
  need(scale_x <= MAX_FM_SIZE && scale_y <= MAX_FM_SIZE);

  auto factors = [&](int64_t v) {
    return _1x1_resize_to_tile_size(v, MAX_FM_SIZE, MAX_KERNEL_SIZE).cast<std::vector<int64_t>>();
  };
  std::vector<int64_t> h = factors(scale_y), w = factors(scale_x);
  need(!h.empty() && h.size() <= 3 && !w.empty() && w.size() <= 3);
  const size_t stages = std::max(h.size(), w.size());
  h.resize(stages, 1);
  w.resize(stages, 1);

  const std::string name = ir.node_name_join(resize.name(), "_2tile");
  py::object make_node = import("onnx").attr("helper").attr("make_node");
  py::list add;
  std::string x = resize.input(0);
  for (size_t s = 0; s < stages; ++s) {
    const std::string k = std::to_string(s);
    std::string repeats = ir.node_name_join(name, "_repeats_" + k);
    ir.set_const(repeats, int64_array({1, 1, h[s], w[s]}));
    const bool last = s + 1 == stages;
    std::string y = last ? resize.output(0) : ir.node_name_join(name, "_tile_out_" + k);
    std::string node_name = stages == 1 ? name : ir.node_name_join(name, "_tile_" + k);
    add.append(make_node("Tile", "inputs"_a = Strings{x, repeats}, "outputs"_a = Strings{y}, "name"_a = node_name));
    x = y;
  }
  return answer(just(resize), add);
}

void register_convert(py::module_& m) {
  def_rule(m, "_p_eliminate_elements_op_redundancy_const_dim", _p_eliminate_elements_op_redundancy_const_dim);
  def_rule(m, "_p_convert_expand_to_gather_before_rs", _p_convert_expand_to_gather_before_rs);
  def_rule(m, "_p_convert_reduce_L2_to_pow_sum_pow", _p_convert_reduce_L2_to_pow_sum_pow);
  def_rule(m, "_p_convert_reduce_sum_to_conv", _p_convert_reduce_sum_to_conv);
  def_rule(m, "_p_convert_tile_to_expand", _p_convert_tile_to_expand);
  def_rule(m, "_p_convert_keepdims_to_1", _p_convert_keepdims_to_1);
  def_rule(m, "_p_convert_reduce_mean_to_avgpool", _p_convert_reduce_mean_to_avgpool);
  def_rule(m, "_p_convert_1x1_resize_to_tile", _p_convert_1x1_resize_to_tile);
  def_rule(m, "_p_broadcast_mul_expand", _p_broadcast_mul_expand);
  m.def("_1x1_resize_to_tile_size", &_1x1_resize_to_tile_size, py::arg("x"), py::arg("MAX_FM_SIZE"),
        py::arg("MAX_KERNEL_SIZE"));
}

}  // namespace vx::dims
