// Element-wise rules: broadcasts of two-feature operators made explicit, so
// that both inputs of the operator the compiler sees agree in shape.
#include <algorithm>

#include "common.h"
#include "elemwise.h"
#include "pure/shapes.h"

namespace vx::elemwise {

// Div or Sub of two features whose heights or widths differ: the input of
// size 1 there is first brought to the common shape by an Expand, which the
// operator, edited in place, then reads.
py::tuple _p_convert_mul_to_expand_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node = matched(nodes, 0);
  if (node.n_inputs() != 2) return refuse();
  if (ir.is_const(node.input(0)) || ir.is_const(node.input(1))) return refuse();
  const auto known_a = ir.shape(node.input(0)), known_b = ir.shape(node.input(1));
  if (!known_a || !known_b) return refuse();
  Shape a = *known_a, b = *known_b;
  if (a.size() != 4 || b.size() != 4) return refuse();
  need(!(a[2] == b[2] && a[3] == b[3]));
  if (ir.dynamic_shapes()) {
    log::w("The 'dynamic_input' function is enabled, disable convert_xxx_to_expand_xxx!");
    refuse_now();
  }
  ExpandPlan plan = need(expand_plan(a, b));
  Builder g(ir);
  for (int k = 0; k < 2; ++k) {
    if (!plan.expand[k]) continue;
    const std::string src = node.input(k);
    const std::string out = g.op("Expand", {src, plan.target});
    node.set_input(k, out);
    copy_par(quant_tab, out, src);
  }
  return answer(py::list(), g.nodes());
}

static bool parallel_op(const Node& n) { return n.is("Add") || n.is("Sub") || n.is("Mul"); }

// A tensor of fewer than four dimensions read by several Add, Sub and Mul
// nodes with one 4-D output shape: one Reshape that prepends 1s up to four
// dimensions, which every member of that group reads instead.  Prepended 1s
// change no broadcast.  Only a call on the group's first member rewrites.
py::tuple _p_pre_reshape_for_parallel_math_op(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node = matched(nodes, 0);
  need(node.is_any("Add|Sub|Mul"));
  need(node.n_inputs() == 2 && node.n_outputs() >= 1);
  need(ir.shape(node.input(0)) && ir.shape(node.input(1)));
  const Shape out = need(ir.shape(node.output(0)));
  need(out.size() == 4);

  std::vector<int> shared;
  for (int i = 0; i < 2; ++i)
    if (ir.consumers(node.input(i)).size() > 1) shared.push_back(i);
  need(shared.size() == 1);
  const std::string s = node.input(shared[0]);
  const Shape dims = need(ir.shape(s));
  need(dims.size() < out.size());

  // the Add, Sub and Mul readers of s grouped by their output shape, in reader order
  std::vector<std::pair<std::optional<Shape>, Nodes>> groups;
  for (const Node& c : ir.consumers(s)) {
    if (!parallel_op(c)) continue;
    std::optional<Shape> shape = ir.shape(c.output(0));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& gr) { return gr.first == shape; });
    if (it == groups.end())
      groups.push_back({shape, Nodes{c}});
    else
      it->second.push_back(c);
  }
  auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& gr) { return gr.first == out; });
  need(it != groups.end());
  const Nodes& group = it->second;
  need(group.size() >= 2 && group[0].same(node));

  const Shape target = pad_left(dims, 4);
  py::dict attrs = reshape_attrs(ir, target);
  Builder g(ir);
  const std::string r =
      g.op("Reshape", {s, py::array(np().attr("array")(py::cast(target), "dtype"_a = "int64"))}, attrs);
  for (const Node& member : group)
    for (int i = 0; i < member.n_inputs(); ++i)
      if (member.input(i) == s) {
        member.set_input(i, r);
        break;
      }
  return answer(py::list(), g.nodes());
}

// Sub of two features, one with a single channel: a 1x1 Conv with a weight
// of ones [C, 1, 1, 1] copies that channel C times, as broadcasting would.
// The weight takes the Sub's floating type.
py::tuple _p_convert_sub_to_conv_sub(Ir& ir, py::list nodes, py::object quant_tab) {
  Node sub = matched(nodes, 0);
  need(sub.n_inputs() == 2);
  need(!ir.is_const(sub.input(0)) && !ir.is_const(sub.input(1)));
  py::object dtype = ir.dtype(sub.input(0));
  need(onnx_float(dtype));
  const Shape a = need(ir.shape(sub.input(0)));
  const Shape b = need(ir.shape(sub.input(1)));
  need(!a.empty() && !b.empty());
  const OneChannel w = need(one_channel_input(a, b));
  const std::string conv_in = sub.input(w.pos);
  py::array weight = np().attr("ones")(py::make_tuple(w.channels, 1, 1, 1), "dtype"_a = dtype);
  Builder g(ir);
  const std::string out = g.op("Conv", {conv_in, weight}, kw("kernel_shape", Shape{1, 1}));
  sub.set_input(w.pos, out);
  copy_par(quant_tab, out, conv_in);
  return answer(py::list(), g.nodes());
}

// Mul of two batch-1 features, one with a single channel, made explicit:
// the pixel form views [1, 1, H, W] as [H, W] (one map for every channel);
// the channel form widens it to C channels with a 1x1 Conv of ones.  Models
// being quantized take the channel form, others the pixel form where the
// map is small or the target is "k7".
py::tuple _p_convert_mul_to_channel_pixel_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  Node mul = matched(nodes, 0);
  need(mul.is("Mul"));
  need(mul.n_inputs() == 2);
  need(!ir.is_const(mul.input(0)) && !ir.is_const(mul.input(1)));
  const Shape a = need(ir.shape(mul.input(0)));
  const Shape b = need(ir.shape(mul.input(1)));
  need(!a.empty() && !b.empty());
  need(a.size() == 4 && b.size() == 4 && a[0] == 1 && b[0] == 1);
  const OneChannel w = need(one_channel_input(a, b));
  const std::string one = mul.input(w.pos);
  const Shape& one_shape = w.pos == 0 ? a : b;
  const std::string name = mul.name();

  const bool quantized = truthy(ir.setting("do_quantization")) || truthy(ir.setting("qat"));
  const bool pixel = !quantized && (prod(Shape{a[2], a[3]}) < 4096 || ir.npu_target() == "k7");
  if (pixel) {
    const Shape hw{one_shape[2], one_shape[3]};
    py::dict attrs = reshape_attrs(ir, hw);
    const std::string rs = ir.node_name_join(name, "_2reshape");
    const std::string shape_name = ir.node_name_join(rs, "_shape");
    const std::string out = ir.node_name_join(name, "_reshape");
    ir.set_const(shape_name, hw);
    py::object node = make_node("Reshape", {one, shape_name}, {out}, rs, attrs);
    mul.set_input(w.pos, out);
    py::list add;
    add.append(node);
    return answer(py::list(), add);
  }
  // a Conv takes floating types only; its weight takes the input's
  py::object dtype = ir.dtype(one);
  need(onnx_float(dtype));
  py::array weight = np().attr("ones")(py::make_tuple(w.channels, one_shape[1], 1, 1), "dtype"_a = dtype);
  const std::string w_name = ir.node_name_join(name, "_mul_weight");
  const std::string out = ir.node_name_join(name, "where_conv_out");
  const std::string conv = ir.node_name_join(name, "_conv");
  ir.set_const(w_name, weight);
  py::object node = make_node("Conv", {one, w_name}, {out}, conv, kw("kernel_shape", Shape{1, 1}));
  mul.set_input(w.pos, out);
  copy_par(quant_tab, out, one);
  py::list add;
  add.append(node);
  return answer(py::list(), add);
}

}  // namespace vx::elemwise
