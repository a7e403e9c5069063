// Element-wise rules: per-channel scale and shift written as, or folded
// into, a BatchNormalization.
#include "common.h"
#include "elemwise.h"
#include "pure/shapes.h"

namespace vx::elemwise {

static bool all_equal_to(const py::array& a, double v) {
  return truthy(np().attr("all")(a.attr("__eq__")(v)));
}

// x * m + a with per-channel constants m and a is a BatchNormalization with
// scale m, bias a, mean 0, variance 1 and epsilon 0:
// (x - 0) / sqrt(1 + 0) * m + a.
py::tuple _p_replace_mul_add_by_bn(Ir& ir, py::list nodes, py::object quant_tab) {
  Node mul = matched(nodes, 0);
  Node add = matched(nodes, 1);
  need(mul.n_inputs() == 2 && add.n_inputs() == 2 && mul.n_outputs() >= 1 && add.n_outputs() >= 1);
  need(add.input(0) == mul.output(0));
  need(ir.is_const(mul.input(1)) && ir.is_const(add.input(1)));
  py::array m = need(ir.get_const(mul.input(1)));
  py::array a = need(ir.get_const(add.input(1)));
  need(m.dtype().equal(a.dtype()) && onnx_float(m.dtype()));
  need(!all_equal_to(m, 1.0) && !all_equal_to(a, 0.0));
  const std::string x = mul.input(0);
  Shape xs = need(ir.shape(x));
  need(xs.size() > 2);

  const auto dims = [](const py::array& v) { return Shape(v.shape(), v.shape() + v.ndim()); };
  const int64_t c = need(bn_channels(xs, dims(m), dims(a), m.size() == 1, a.size() == 1));
  // a single value is spread over the channels
  const auto per_channel = [&](const py::array& v) -> py::array {
    if (v.size() == 1) return np().attr("full")(py::make_tuple(c), v.attr("reshape")(-1)[py::int_(0)], "dtype"_a = v.dtype());
    return v.attr("reshape")(py::make_tuple(c));
  };
  py::array scale = per_channel(m);
  py::array bias = per_channel(a);
  py::array mean = np().attr("zeros")(py::make_tuple(c), "dtype"_a = m.dtype());
  py::array var = np().attr("ones")(py::make_tuple(c), "dtype"_a = m.dtype());
  Builder g(ir);
  g.op("BatchNormalization", {x, scale, bias, mean, var}, kw("epsilon", 0.0, "momentum", 1.0),
       named(ir.node_name_join(mul.name(), "_2bn"), outputs(Strings{add.output(0)})));
  py::list remove;
  remove.append(mul.py());
  remove.append(add.py());
  return answer(remove, g.nodes());
}

// y = BN(x) with mean 0 and variance 1 is scale * x / sqrt(1 + eps) + B per
// channel, so y + c is the same with B + c, and y * c with scale * c and
// B * c.  The normalization then writes what the folded node wrote.
py::tuple _p_fuse_add_into_bn(Ir& ir, py::list nodes, py::object quant_tab) {
  Node bn = matched(nodes, 0);
  Node op = matched(nodes, 1);
  need(op.is("Add") || op.is("Mul"));
  const bool mul = op.is("Mul");
  need(bn.n_inputs() == 5 && bn.n_outputs() >= 1 && op.n_outputs() >= 1);
  ElemConst k = need(elemwise_const(ir, op));
  // the folded node reads the normalization's output, and nothing else does
  need(op.input(k.v_idx) == bn.output(0));
  need(!ir.shared(bn.output(0), op));

  py::array mean = need(ir.get_const(bn.input(3)));
  need(all_equal_to(mean, 0.0));
  py::array var = need(ir.get_const(bn.input(4)));
  need(all_equal_to(var, 1.0));
  py::array bias = need(ir.get_const(bn.input(2)));
  std::optional<py::array> scale;
  if (mul) scale = need(ir.get_const(bn.input(1)));
  py::array c = need(ir.get_const(k.c_name));
  // the parameters are vectors of the channel count, as BatchNormalization takes them
  need(mean.ndim() == 1 && bias.ndim() == 1 && (!scale || scale->ndim() == 1));
  const int64_t channels = mean.shape(0);
  need(bias.size() == channels && (!scale || scale->size() == channels));
  const Shape out = need(ir.shape(bn.output(0)));
  need(bn_fold_fits(Shape(c.shape(), c.shape() + c.ndim()), channels, out.size()));

  // each parameter keeps its own element type
  py::object flat = c.attr("reshape")(-1);
  const auto fold = [&](const py::array& p, const char* f) -> py::object {
    return np().attr(f)(p, flat).attr("astype")(p.dtype());
  };
  if (mul) {
    py::object new_scale = fold(*scale, "multiply");
    py::object new_bias = fold(bias, "multiply");
    store_const(ir, bn, 1, new_scale, quant_tab, "_fused");
    store_const(ir, bn, 2, new_bias, quant_tab, "_fused");
  } else {
    store_const(ir, bn, 2, fold(bias, "add"), quant_tab, "_fused");
  }
  bn.set_output(0, op.output(0));
  return replace(op, py::list());
}

}  // namespace vx::elemwise
