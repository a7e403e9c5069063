// Pixel and Lp normalization recognised in their exported forms: x divided by
// the root of its sum of squares plus epsilon (mode "pixel"), or by the larger
// of its L2 or L1 norm and a small bound (modes "l2", "l1").
#include "common.h"
#include "doravel.h"
#include "norm.h"

namespace vx::norm {

namespace {

// axes are the last k axes of a rank-r tensor, in ascending order.
bool trailing(const std::vector<int64_t>& axes, size_t r) {
  if (axes.size() > r) return false;
  for (size_t i = 0; i < axes.size(); ++i)
    if (axes[i] != static_cast<int64_t>(r - axes.size() + i)) return false;
  return true;
}

// The two inputs of `n` are exactly {a, b}, in either order.
bool inputs_are(const Node& n, const std::string& a, const std::string& b) {
  const Strings in = n.inputs();
  return in.size() == 2 && ((in[0] == a && in[1] == b) || (in[0] == b && in[1] == a));
}

bool named_in(py::handle quant_tab, const Node& n) {
  return !quant_tab.is_none() && contains(quant_tab, py::str(n.name()));
}

bool is_integral(const Ir& ir, const std::string& name) {
  py::object d = ir.dtype(name);
  return !d.is_none() && !truthy(np().attr("issubdtype")(d, np().attr("floating")));
}

}  // namespace

// Pow(x, 2) -> ReduceSum -> Add eps -> Sqrt -> Div(1, root) -> Reshape ->
// Mul(x, factor): x / sqrt(sum(x²) + eps) over the trailing axes summed.
py::tuple _p_replace_pixel_norm(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) == 7);
  const Nodes all = nodes_of(nodes);
  const Node &pow = all[0], &sum = all[1], &add = all[2], &sqrt = all[3], &div = all[4], &rs = all[5], &mul = all[6];
  const std::string x = pow.input(0);
  Shape in = need(known_shape(ir, x));
  need(inputs_are(mul, x, rs.output(0)));
  std::vector<int64_t> axes = need(normalised_reduce_axes(ir, sum));
  need(trailing(axes, in.size()));
  need(single_value(ir, pow.input(1)) == 2.0);
  const double eps = need(single_value(ir, need(elemwise_const_name(ir, add))));
  need(single_value(ir, div.input(0)) == 1.0);
  need(feeds(pow, sum, 0) && feeds(sum, add) && feeds(add, sqrt, 0) && feeds(sqrt, div, 1) && feeds(div, rs, 0));
  // The reshaped factor must meet x as one value per reduced slice: x's shape
  // with 1 at the reduced axes (leading 1s may be dropped).
  Shape slice = in;
  for (int64_t a : axes) slice[static_cast<size_t>(a)] = 1;
  Shape factor = need(ir.shape(rs.output(0)));
  need(factor.size() <= in.size() && pad_left(factor, in.size()) == slice);
  return replace_matched(ir, nodes, sum.name() + "_2pixeln", x, mul.output(0), in, axes, eps, {}, "pixel", quant_tab);
}

// ReduceL2 (keepdims 1) -> Add eps -> Div(x, norm + eps): x / (‖x‖ + eps),
// taken as x / sqrt(sum(x²) + eps).
py::tuple _p_replace_pixel_norm2(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) == 3);
  const Nodes all = nodes_of(nodes);
  const Node &l2 = all[0], &add = all[1], &div = all[2];
  const std::string x = l2.input(0);
  Shape in = need(known_shape(ir, x));
  // x / (norm + eps), not its reciprocal
  need(div.n_inputs() == 2 && div.input(0) == x && div.input(1) == add.output(0));
  std::vector<int64_t> axes = need(normalised_reduce_axes(ir, l2));
  need(axes.size() == 1 || trailing(axes, in.size()));
  need(ir.attr<int64_t>(l2, "keepdims") == int64_t{1});
  const double eps = need(single_value(ir, need(elemwise_const_name(ir, add))));
  need(feeds(l2, add));
  return replace_matched(ir, nodes, l2.name() + "_2pixeln", x, div.output(0), in, axes, eps, {}, "pixel", quant_tab);
}

// ReduceL2 or ReduceL1 (keepdims 1) [-> Clip(lo, hi) -> Expand] -> Div(x, ·):
// x / max(‖x‖, lo), lo 1e-12 without the Clip.
py::tuple _p_fuse_reducel2_div_to_lpnormalization(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes all = nodes_of(nodes);
  for (const Node& n : all) need(!named_in(quant_tab, n));
  need(all.size() == 2 || all.size() == 4);
  const bool clipped = all.size() == 4;
  const Node &reduce = all[0], &div = all.back();
  const std::string x = reduce.input(0);
  Shape in = need(known_shape(ir, x));
  for (size_t i = 0; i + 1 < all.size(); ++i) need(ir.consumers(all[i]).size() == 1);
  need(div.input(0) == x);
  double eps = 1e-12;
  if (clipped) {
    const Node &clip = all[1], &expand = all[2];
    need(expand.output(0) == div.input(1));
    need(feeds(reduce, clip, 0) && feeds(clip, expand, 0));
    // No upper bound (absent or empty) is unbounded; a given one must be huge.
    if (!clip.input(2).empty()) need(single_value(ir, clip.input(2)) >= 1e10);
    const double lo = need(single_value(ir, clip.input(1)));
    need(lo != 0 && lo <= 1e-05);
    eps = lo;
    // The Expand's target is never read: the result must keep x's shape.
    need(ir.shape(div.output(0)) == in);
  } else {
    need(div.input(1) == reduce.output(0));
  }
  need(ir.attr<int64_t>(reduce, "keepdims") == int64_t{1});
  std::vector<int64_t> axes = need(normalised_reduce_axes(ir, reduce));
  need(!axes.empty());
  const bool l2 = reduce.is("ReduceL2");
  need(l2 || reduce.is("ReduceL1"));
  return replace_matched(ir, nodes, reduce.name() + (l2 ? "_2lpnorm2" : "_2lpnorm1"), x, div.output(0), in, axes, eps,
                         {}, l2 ? "l2" : "l1", quant_tab);
}

// Abs -> Pow p1 -> ReduceSum -> Pow p2 [-> Mul s] -> Clip(lo) [-> Expand] -> Div(x, ·)
// with (p1, p2) = (2, 0.5) or (1, 1): x / max(‖x‖, lo), or in the scaled form
// x / max(s·‖x‖, lo) = (1/s) · x / max(‖x‖, lo / s).
py::tuple _p_replace_torch_lpnormalization(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) == 7);
  const Nodes all = nodes_of(nodes);
  const Node &abs = all[0], &pow1 = all[1], &sum = all[2], &pow2 = all[3], &div = all[6];
  const bool scaled = all[4].is("Mul");
  const Node& clip = scaled ? all[5] : all[4];
  double s = 1;
  std::string s_name;
  if (scaled) {
    const Node& mul = all[4];
    s_name = ir.is_const(mul.input(0)) ? mul.input(0) : mul.input(1);
    need(ir.is_const(s_name));
    s = need(single_value(ir, s_name));
    need(s > 0);  // 1/s: a zero scale has none
  }
  const std::string x = abs.input(0);
  Shape in = need(known_shape(ir, x));
  for (size_t i = 0; i < 6; ++i) need(ir.consumers(all[i]).size() == 1);
  need(div.input(0) == x && all[5].output(0) == div.input(1));
  const double p1 = need(single_value(ir, pow1.input(1)));
  const double p2 = need(single_value(ir, pow2.input(1)));
  need((p1 == 1 && p2 == 1) || (p1 == 2 && p2 == 0.5));
  need(ir.attr<int64_t>(sum, "keepdims") == int64_t{1});
  const double lo = need(single_value(ir, clip.input(1)));
  // A finite upper bound would be dropped: absent, empty, or at least 1e10.
  if (!clip.input(2).empty()) need(single_value(ir, clip.input(2)) >= 1e10);
  need(feeds(abs, pow1, 0) && feeds(pow1, sum, 0) && feeds(sum, pow2, 0) && feeds(pow2, all[4]) &&
       feeds(all[4], all[5], 0));
  if (!scaled) need(ir.shape(div.output(0)) == in);  // the Expand's target is never read
  need(!is_integral(ir, x));
  std::vector<int64_t> axes = need(normalised_reduce_axes(ir, sum));
  const bool l2 = p1 == 2;
  const std::string name = sum.name() + (l2 ? "_2lpnorm2" : "_2lpnorm1");
  if (!scaled)
    return replace_matched(ir, nodes, name, x, div.output(0), in, axes, lo, {}, l2 ? "l2" : "l1", quant_tab);

  const Nodes& matched = all;
  need(inner_only(ir, matched, div.output(0)));
  DoravelPlan plan = need(plan_doravel(ir, in, axes, {}, &matched));
  // 1/s in x's element type (float32 when the graph records none)
  py::object x_type = ir.dtype(x);
  py::array inv = np().attr("asarray")(py::float_(1.0 / s), "dtype"_a = x_type.is_none() ? py::str("float32") : x_type)
                      .attr("reshape")(need(ir.get_const(s_name)).attr("shape"));
  const std::string dor_name = ir.node_name_join(name, "");
  py::list add = build_doravel(ir, plan, dor_name, x, div.output(0), py::float_(lo / s), l2 ? "l2" : "l1", quant_tab);
  Builder g(ir);
  OpOpts opts = outputs(Strings{div.output(0)});
  opts.name = py::str(ir.node_name_join(name, "_scale_in"));
  const std::string scale_in = g.op("Mul", {In::open(), inv}, py::dict(), opts);
  Node(add[py::len(add) - 1]).set_output(0, scale_in);
  py::list out = g.nodes();
  for (py::handle n : add) out.append(n);
  return answer(nodes, out);
}

}  // namespace vx::norm
