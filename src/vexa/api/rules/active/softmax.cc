// Softmax rules: the single-axis extended softmax, softmax written out as
// elementary operators, log(softmax(x) + c), and the softmax axis moved to
// the channel.
//
// Below opset 13 an ONNX Softmax normalizes over the block of dimensions from
// its axis to the last, flattened into one; from 13 on over the axis alone.
// The extended type exSoftmax13 always means the single axis.  The two agree
// when every dimension after the axis is 1.
#include <algorithm>

#include "active.h"
#include "common.h"
#include "pure/axis.h"

namespace vx::active {

// An opset-13 Softmax is the extended single-axis softmax: same node, new type.
py::tuple _p_convert_softmax_to_exsoftmax13(Ir& ir, py::list nodes, py::object quant_tab) {
  need(ir.opset() >= 13);
  Node softmax(nodes[0]);
  Node copy = softmax.deep_copy();
  copy.py().attr("op_type") = "exSoftmax13";
  return answer(listed({softmax}), listed({copy}));
}

// A Softmax whose dimensions after the axis are all 1 normalizes the axis
// alone under either opset meaning: it is an exSoftmax13 on that axis.
py::tuple _p_convert_convert_softmax_to_exsoftmax13_equal(Ir& ir, py::list nodes, py::object quant_tab) {
  Node softmax(nodes[0]);
  need(softmax.is("Softmax"));
  const Shape in = need_shape(ir, softmax.input(0));
  need_shape(ir, softmax.output(0));
  const int64_t axis = need(norm_axis(need(softmax_axis(ir, softmax)), static_cast<int64_t>(in.size())));
  need(axis::trailing_ones(in, axis));
  Node copy = softmax.deep_copy();
  copy.py().attr("op_type") = "exSoftmax13";
  ir.set_attr(copy, "axis", axis);
  return answer(listed({softmax}), listed({copy}));
}

// LogSoftmax(x) = Log(Softmax(x)) on the same axis, which the accelerator runs
// instead of leaving the LogSoftmax to the CPU.
py::tuple _p_convert_logsoftmax_to_softmax_and_log(Ir& ir, py::list nodes, py::object quant_tab) {
  Node ls(nodes[0]);
  need(ls.is("LogSoftmax"));
  const int64_t axis = need(softmax_axis(ir, ls));
  if (auto rank = ir.rank(ls.input(0))) need(norm_axis(axis, *rank).has_value());
  Builder g(ir);
  std::string s = g.op("Softmax", {ls.input(0)}, kw("axis", axis), named(ir.node_name_join(ls.name(), "_2softmax")));
  g.op("Log", {s}, py::dict(), named(ir.node_name_join(ls.name(), "_2log"), outputs(Strings{ls.output(0)})));
  return answer(listed({ls}), g.nodes());
}

// log(softmax(x) + c) with 0 <= c <= 1e-4 is, c dropped, the log-softmax
//     (x - m) - Log(ReduceSum(Exp(x - m)))
// with m the maximum over the axis, kept so that Exp cannot overflow.
py::tuple _p_fuse_softmax_add_log_to_reducesum_log_sub(Ir& ir, py::list nodes, py::object quant_tab) {
  const size_t n = py::len(nodes);
  if (n > 3) throw py::value_error("too many values to unpack (expected 3)");
  if (n < 3) throw py::value_error(fmt("not enough values to unpack (expected 3, got {})", n));
  Node softmax(nodes[0]), add(nodes[1]), log(nodes[2]);
  need(softmax.is("Softmax") && add.is("Add") && log.is("Log"));
  for (const Node& k : {softmax, add, log}) need(!ir.is_output(k.output(0)));
  // the chain: the Softmax feeds the Add, whose other operand is the constant,
  // and the Add feeds the Log
  const std::string y = softmax.output(0);
  need(add.n_inputs() == 2);
  const int cpos = add.input(0) == y ? 1 : 0;
  need(add.input(1 - cpos) == y && log.input(0) == add.output(0));
  const std::vector<double> c = need(ir.const_floats(add.input(cpos)));
  // a negative c would make log(softmax + c) NaN where softmax < |c|
  need(c.size() == 1 && c[0] >= 0.0 && c[0] <= 1e-4);
  need(inner_only(ir, {softmax, add, log}, {log.output(0)}));

  const std::string x = softmax.input(0);
  const int64_t axis = need(softmax_axis(ir, softmax));
  auto shape = ir.shape(x);
  if (ir.opset() < 13) {
    // the Softmax normalizes the flattened block from the axis on, the
    // rewrite the axis alone: they agree only with ones after the axis
    need(shape && !shape->empty());
    need(axis::trailing_ones(*shape, need(norm_axis(axis, static_cast<int64_t>(shape->size())))));
  } else if (shape) {
    need(norm_axis(axis, static_cast<int64_t>(shape->size())).has_value());
  }

  // reductions in the form the opset wants (axes as an input or an attribute)
  py::object reduce = host_attr("vexa.api.ir_utils", "make_node_reduce");
  const py::list axes = py::cast(Shape{axis});
  Builder g(ir);
  py::list built = g.nodes();
  const std::string m = ir.oper_name_join(y, "_max");
  built.append(reduce(ir.raw(), "ReduceMax", x, m, axes, "keepdims"_a = 1));
  const std::string d = g.op("Sub", {x, m});
  const std::string e = g.op("Exp", {d});
  const std::string s = ir.oper_name_join(y, "_sum");
  built.append(reduce(ir.raw(), "ReduceSum", e, s, axes, "keepdims"_a = 1));
  const std::string l = g.op("Log", {s});
  g.op("Sub", {d, l}, py::dict(), outputs(Strings{log.output(0)}));
  return answer(nodes, built);
}

// Exp(x - ReduceMax(x)) / ReduceSum(...) over the last axis is a Softmax on it
// (opsets up to 12, where the last axis is the whole block).
py::tuple _p_replace_torch_softmax(Ir& ir, py::list nodes, py::object quant_tab) {
  if (ir.opset() > 12) {
    log::w("Not support convert to softmax in opset15!");
    return refuse();
  }
  Node rmax(nodes[0]), sub(nodes[1]), exp(nodes[2]), rsum(nodes[3]), div(nodes[4]);
  const std::string x = rmax.input(0);
  need(sub.input(0) == x);
  need(rsum.input(0) == div.input(0));
  // the rest of the pattern: d = x - m, e = Exp(d), y = e / ReduceSum(e)
  need(sub.n_inputs() == 2 && sub.input(1) == rmax.output(0));
  need(exp.input(0) == sub.output(0) && rsum.input(0) == exp.output(0));
  need(div.n_inputs() == 2 && div.input(1) == rsum.output(0));

  const auto max_axes = need(reduce_axes(ir, rmax));
  const auto keepdims = ir.attr<int64_t>(rmax, "keepdims");
  const auto sum_axes = need(reduce_axes(ir, rsum));
  need(max_axes == sum_axes && sum_axes.size() == 1 && keepdims == int64_t{1});
  // without keepdims the sum no longer lines up with e
  need(ir.attr_or<int64_t>(rsum, "keepdims", 1) == int64_t{1});
  const Shape shape = need_shape(ir, x);
  const int64_t rank = static_cast<int64_t>(shape.size());
  const int64_t axis = need(norm_axis(sum_axes[0], rank));
  need(axis + 1 == rank);
  need(inner_only(ir, {rmax, sub, exp, rsum, div}, {div.output(0)}));

  Node sm(make_node("Softmax", {x}, {div.output(0)}, ir.node_name_join(rmax.name(), "_2sm"), kw("axis", axis)));
  return answer(listed({rmax, sub, exp, rsum, div}), listed({sm}));
}

// Exp(x) / ReduceSum(Exp(x)) over one axis is a single-axis softmax on it.
py::tuple _p_replace_mxnet_softmax(Ir& ir, py::list nodes, py::object quant_tab) {
  Node exp(nodes[0]), rsum(nodes[1]), div(nodes[2]);
  need(rsum.input(0) == div.input(0));
  need(rsum.input(0) == exp.output(0) && div.n_inputs() == 2 && div.input(1) == rsum.output(0));
  const auto axes = need(reduce_axes(ir, rsum));
  const auto keepdims = ir.attr<int64_t>(rsum, "keepdims");
  need(axes.size() == 1 && keepdims == int64_t{1});
  const std::string x = exp.input(0);
  const Shape shape = need_shape(ir, x);
  const int64_t axis = need(norm_axis(axes[0], static_cast<int64_t>(shape.size())));
  need(inner_only(ir, {exp, rsum, div}, {div.output(0)}));

  const char* type = ir.opset() < 13 ? "exSoftmax13" : "Softmax";
  Node sm(make_node(type, {x}, {div.output(0)}, ir.node_name_join(rsum.name(), "_2sm"), kw("axis", axis)));
  return answer(listed({exp, rsum, div}), listed({sm}));
}

// A softmax over another axis than 1 brought to the channel:
//   exSoftmax13 of rank 4 or more: Transpose(perm), exSoftmax13 over axis 1,
//     Transpose(inverse perm);
//   Softmax with a leading 1 next to a Reshape: Reshape to [outer, inner],
//     Softmax over axis 1 of the matrix, Reshape back -- the normalization
//     of the flattened block, so only where that is what the node means.
py::tuple _p_convert_softmax_axis_to_1(Ir& ir, py::list nodes, py::object quant_tab) {
  Node softmax(nodes[0]);
  need(softmax.is("Softmax") || softmax.is("exSoftmax13"));
  const std::string name = softmax.name();
  const Nodes pre = ir.producers(softmax);
  const Nodes next = ir.consumers(softmax);
  const Shape in = need_shape(ir, softmax.input(0));
  const Shape out = need_shape(ir, softmax.output(0));
  need(is_static(in) && is_static(out));
  const int64_t rank = static_cast<int64_t>(in.size());
  const int64_t axis = need(norm_axis(need(softmax_axis(ir, softmax)), rank));
  need(axis != 1);
  static const char* const kAxis3Native[] = {"m6", "j4", "j5", "z8", "z9"};
  const std::string target = ir.npu_target();
  if (axis == 3)
    for (const char* t : kAxis3Native) need(target != t);

  if (rank >= 4 && softmax.is("exSoftmax13") &&
      (in[0] > 1 || first_is(pre, "Transpose") || first_is(next, "Transpose"))) {
    const Perm perm = need(axis::channel_perm(in, axis));
    const Perm back = need(inverse(perm));
    const std::string opened = ir.node_name_join(name, "_pre_tp");
    const std::string fresh = ir.node_name_join(name, "_new");
    const std::string closing = ir.node_name_join(name, "_after_tp");
    py::list add;
    add.append(make_node("Transpose", {softmax.input(0)}, {opened}, opened, kw("perm", perm)));
    add.append(make_node("exSoftmax13", {opened}, {fresh}, fresh, kw("axis", 1)));
    add.append(make_node("Transpose", {fresh}, {softmax.output(0)}, closing, kw("perm", back)));
    return answer(listed({softmax}), add);
  }

  need(softmax.is("Softmax"));
  need(first_is(pre, "Reshape") || first_is(next, "Reshape"));
  need(in[0] == 1);
  need(ir.opset() < 13 || axis::trailing_ones(in, axis));
  const Shape matrix{need(checked_prod(in, 0, static_cast<size_t>(axis))),
                     need(checked_prod(in, static_cast<size_t>(axis)))};
  // a target holding 0 means "copy" unless allowzero says otherwise
  const bool zero = std::count(in.begin(), in.end(), 0) + std::count(out.begin(), out.end(), 0) > 0;
  need(!zero || ir.opset() >= 14);
  const py::dict rs_attrs = zero ? kw("allowzero", 1) : py::dict();

  const std::string opened = ir.node_name_join(name, "_pre_reshape");
  const std::string opened_shape = ir.node_name_join(opened, "_shape");
  const std::string fresh = ir.node_name_join(name, "_new");
  const std::string closing = ir.node_name_join(name, "_after_reshape");
  const std::string closing_shape = ir.node_name_join(closing, "_shape");
  py::list add;
  ir.set_const(opened_shape, int64_array(matrix));
  add.append(make_node("Reshape", {softmax.input(0), opened_shape}, {opened}, opened, rs_attrs));
  add.append(make_node("Softmax", {opened}, {fresh}, fresh, kw("axis", 1)));
  ir.set_const(closing_shape, int64_array(out));
  add.append(make_node("Reshape", {fresh, closing_shape}, {softmax.output(0)}, closing, rs_attrs));
  return answer(listed({softmax}), add);
}

}  // namespace vx::active
