// RMS and pixel normalization recognised in their exported forms and
// replaced by one Doravel in mode "rms" (x / sqrt(mean(x²) + eps)) or
// "pixel" (the sum in place of the mean), through the module's builder.
#include <cmath>

#include "common.h"
#include "doravel.h"
#include "norm.h"

namespace vx::norm {

namespace {

// 1e-05 as a float32 constant would hold it, widened: what the walk uses where
// the subgraph adds no epsilon.
const double kWalkEps = static_cast<double>(1e-05f);

bool is_one_of(const Node& n, const std::string& name) {
  for (const std::string& i : n.inputs())
    if (i == name) return true;
  return false;
}

// keepdims written as 1 (the recognitions refuse a node without it).
bool keepdims_one(const Ir& ir, const Node& reduce) { return ir.attr<int64_t>(reduce, "keepdims") == int64_t{1}; }

py::list first(py::list nodes, size_t count) {
  py::list out;
  for (size_t i = 0; i < count; ++i) out.append(nodes[i]);
  return out;
}

}  // namespace

// The graph walk from one ReduceMean (rms) or ReduceSum (pixel):
//   square (Pow 2 or Mul(x, x)) -> reduce -> [Add eps] -> root (Sqrt, Pow 0.5,
//   or after the Add Pow -0.5) -> Div (Mul for Pow -0.5), numerator x or
//   Mul(x, s); y = x [· s] / sqrt(r(x²) + eps).  A scale s becomes a Mul after
//   the Doravel.
py::tuple _p_replace_rms_pixel_norm_graph(Ir& ir, py::list nodes, py::object quant_tab) {
  Node reduce(nodes[0]);
  need(reduce.is_any("ReduceMean|ReduceSum"));
  Nodes removed{reduce};
  auto single = [](const Nodes& ns) -> std::optional<Node> {
    if (ns.size() != 1) return std::nullopt;
    return ns[0];
  };
  auto out_is_output = [&](const Node& n) { return ir.is_output(n.output(0)); };

  // the square
  Node square = need(single(ir.producers(reduce)));
  if (square.is("Pow")) {
    need(single_value(ir, square.input(1)) == 2.0);
  } else {
    need(square.is("Mul") && square.input(0) == square.input(1));
  }
  need(square.output(0) == reduce.input(0) && !out_is_output(square));
  Node sq_next = need(single(ir.consumers(square)));
  need(sq_next.name() == reduce.name());
  removed.push_back(square);

  // after the reduce: the epsilon Add, or the root at once
  Node next = need(single(ir.consumers(reduce)));
  need(next.is("Add") || next.is("Sqrt") || next.is("Pow"));
  need(!out_is_output(reduce) && !out_is_output(next));
  std::optional<double> eps;
  if (next.is("Add")) {
    const std::string e = next.input(1) == reduce.output(0) ? next.input(0) : next.input(1);
    eps = single_value(ir, e);
  } else if (next.is("Sqrt")) {
    log::w("RMSNorm pattern without epsilon constant, treating epsilon as 1e-05");
    eps = kWalkEps;
  } else {
    need(single_value(ir, next.input(1)) == 0.5);
    eps = kWalkEps;
  }
  need(eps.has_value());
  removed.push_back(next);

  // the root
  Node root = next;
  const char* division = "Div";
  if (next.is("Add")) {
    root = need(single(ir.consumers(next)));
    need((root.is("Sqrt") || root.is("Pow")) && !out_is_output(root));
    if (root.is("Pow")) {
      auto e = single_value(ir, root.input(1));
      need(e == 0.5 || e == -0.5);
      if (e == -0.5) division = "Mul";
    }
    removed.push_back(root);
  }

  // the division
  Node elem = need(single(ir.consumers(root)));
  need(elem.is(division) && elem.n_inputs() == 2);
  std::string numerator;
  if (elem.is("Div")) {
    need(elem.input(1) == root.output(0));
    numerator = elem.input(0);
  } else {
    need(is_one_of(elem, root.output(0)));
    numerator = elem.input(1) == root.output(0) ? elem.input(0) : elem.input(1);
  }
  removed.push_back(elem);

  // the scale
  const std::string x = square.input(0);
  std::optional<std::string> scale;
  if (numerator != x) {
    Node mul = need(single(ir.producers(numerator)));
    need(mul.is("Mul") && mul.output(0) == numerator && is_one_of(mul, x) && !ir.is_output(numerator));
    Node mul_next = need(single(ir.consumers(mul)));
    need(mul_next.name() == elem.name());
    scale = mul.input(1) == x ? mul.input(0) : mul.input(1);
    removed.push_back(mul);
  }

  // the whole subgraph keeps x's rank
  Shape x_shape = need(known_shape(ir, x));
  for (const Node& n : removed) {
    auto s = ir.shape(n.output(0));
    need(s && !s->empty() && s->size() == x_shape.size());
  }
  need(keepdims_one(ir, reduce));
  const char* mode = reduce.is("ReduceMean") ? "rms" : reduce.is("ReduceSum") ? "pixel" : nullptr;
  need(mode != nullptr);
  std::vector<int64_t> axes = need(normalised_reduce_axes(ir, reduce));
  const std::string o_name = elem.output(0);
  need(inner_only(ir, removed, o_name));

  py::list add = make_doravel(ir, ir.node_name_join(reduce.name(), "_2rmsn"), x, o_name, x_shape, axes, *eps, {},
                              mode, removed, quant_tab);
  if (scale) {
    Builder g(ir);
    OpOpts opts = outputs(Strings{o_name});
    opts.name = py::str(ir.node_name_join(reduce.name(), "_rmsn_scale"));
    std::string last_in = g.op("Mul", {In::open(), *scale}, py::dict(), opts);
    Node(add[py::len(add) - 1]).set_output(0, last_in);
    add.append(g.last().py());
  }
  return answer(to_list(removed), add);
}

// Pow(x, 2) or Mul(x, x) -> ReduceMean (one axis) -> Add eps -> Sqrt ->
// Div(1, root) -> Mul(x, reciprocal) [-> Cast] [-> Mul w]: x / sqrt(mean(x²)
// + eps) [· w].  A constant weight whose layout the builder takes becomes the
// Doravel's scale; otherwise the weight Mul (and the Cast) stay behind it.
py::tuple _p_replace_rms_norm2(Ir& ir, py::list nodes, py::object quant_tab) {
  const size_t count = py::len(nodes);
  need(count >= 6 && count <= 8);
  Node pow(nodes[0]), mean(nodes[1]), add(nodes[2]), div(nodes[4]), mul0(nodes[5]);
  std::optional<Node> cast, mul1;
  if (count == 7) mul1 = Node(nodes[6]);
  if (count == 8) {
    cast = Node(nodes[6]);
    mul1 = Node(nodes[7]);
  }
  const std::string x = pow.input(0);
  Shape in = need(known_shape(ir, x));
  const Strings m0 = mul0.inputs();
  need(m0.size() == 2 && ((m0[0] == x && m0[1] == div.output(0)) || (m0[1] == x && m0[0] == div.output(0))));
  std::vector<int64_t> axes = need(normalised_reduce_axes(ir, mean));
  need(axes.size() == 1 && keepdims_one(ir, mean));
  if (pow.is("Pow"))
    need(single_value(ir, pow.input(1)) == 2.0);
  else
    need(pow.is("Mul") && pow.input(0) == pow.input(1));
  const double eps = need(single_value(ir, need(elemwise_const_name(ir, add))));
  need(single_value(ir, div.input(0)) == 1.0);
  const Node sqrt(nodes[3]);
  need(feeds(pow, mean, 0) && feeds(mean, add) && feeds(add, sqrt, 0) && feeds(sqrt, div, 1));
  if (mul1) need(feeds(cast ? *cast : mul0, *mul1) && (!cast || feeds(mul0, *cast, 0)));

  // The weight, where the Cast before it (if any) changes nothing.
  std::optional<std::string> weight;
  if (mul1) {
    weight = elemwise_const_name(ir, *mul1);
    if (weight && cast) {
      auto to = ir.attr<int64_t>(*cast, "to");
      py::object x_type = ir.dtype(x);
      weight = to && !x_type.is_none() && x_type.equal(np_dtype_of(*to)) ? weight : std::nullopt;
    }
  }
  Nodes all = nodes_of(nodes);
  if (weight && inner_only(ir, all, mul1->output(0)) && plan_doravel(ir, in, axes, {{*weight}}, &all))
    return replace_matched(ir, nodes, mean.name() + "_2rmsn", x, mul1->output(0), in, axes, eps, {{*weight}}, "rms",
                           quant_tab);
  // The six-node form: the nodes behind the normalized tensor stay.
  Nodes six(all.begin(), all.begin() + 6);
  need(inner_only(ir, six, mul0.output(0)));
  return answer(count == 6 ? nodes : first(nodes, 6),
                make_doravel(ir, ir.node_name_join(mean.name(), "_2rmsn"), x, mul0.output(0), in, axes, eps, {}, "rms",
                             six, quant_tab));
}

// Mul(x, x) -> ReduceMean (last axis) -> Add eps -> Pow -0.5 -> Mul(x, ·):
// x · (mean(x²) + eps)^-0.5.
py::tuple _p_replace_rms_norm3(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) == 5);
  Node mul0(nodes[0]), mean(nodes[1]), add(nodes[2]), pow(nodes[3]), mul1(nodes[4]);
  const std::string x = mul0.input(0);
  Shape in = need(known_shape(ir, x));
  need(mul0.input(1) == x && is_one_of(mul1, x));
  std::vector<int64_t> axes = need(normalised_reduce_axes(ir, mean));
  need(axes.size() == 1 && axes[0] == static_cast<int64_t>(in.size()) - 1 && keepdims_one(ir, mean));
  need(single_value(ir, pow.input(1)) == -0.5);
  need(feeds(mul0, mean, 0) && feeds(mean, add) && feeds(add, pow, 0) && feeds(pow, mul1));
  const double eps = need(single_value(ir, need(elemwise_const_name(ir, add))));
  return replace_matched(ir, nodes, mean.name() + "_2rmsn", x, mul1.output(0), in, axes, eps, {}, "rms", quant_tab);
}

// Pow(x, 2) -> ReduceMean -> Add eps -> Sqrt -> Expand -> Div(x, root):
// x / sqrt(mean(x²) + eps), the Expand only broadcasting the root.
py::tuple _p_replace_rms_norm6(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) == 6);
  Nodes all = nodes_of(nodes);
  const Node &pow = all[0], &mean = all[1], &add = all[2], &sqrt = all[3], &expand = all[4], &div = all[5];
  const std::string x = pow.input(0);
  Shape in = need(known_shape(ir, x));
  need(pow.output(0) == mean.input(0) && is_one_of(add, mean.output(0)) && sqrt.input(0) == add.output(0) &&
       sqrt.output(0) == expand.input(0));
  // x / root, not root / x
  need(div.input(0) == x && div.input(1) == expand.output(0));
  need(ir.is_const(pow.input(1)) && single_value(ir, pow.input(1)) == 2.0);
  const double eps = need(single_value(ir, need(elemwise_const_name(ir, add))));
  std::vector<int64_t> axes = need(normalised_reduce_axes(ir, mean));
  need(!axes.empty() && keepdims_one(ir, mean));
  for (size_t i = 0; i < 5; ++i) need(ir.consumers(all[i]).size() == 1);
  // An Expand beyond x's shape gives a result a Doravel cannot produce.
  need(ir.shape(div.output(0)) == in);
  return replace_matched(ir, nodes, mean.name() + "_2rms", x, div.output(0), in, axes, eps, {}, "rms", quant_tab);
}

// Mul(x, x) -> ReduceSum -> Sqrt -> Mul(·, 1/√N) -> Clip(lo[, hi]) -> Div(x, ·):
// x / max(rms(x), lo), taken as x / sqrt(mean(x²) + lo²).
py::tuple _p_replace_rms_norm8(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) == 6);
  Nodes all = nodes_of(nodes);
  const Node &sq = all[0], &sum = all[1], &root = all[2], &scale = all[3], &clip = all[4], &div = all[5];
  const std::string x = sq.input(0);
  need(div.input(0) == x && sq.output(0) == sum.input(0) && sum.output(0) == root.input(0) &&
       is_one_of(scale, root.output(0)) && scale.output(0) == clip.input(0) && clip.output(0) == div.input(1));
  need(sq.input(1) == x);
  std::vector<int64_t> axes = need(normalised_reduce_axes(ir, sum));
  need(!axes.empty());  // a sum over nothing: N would be 1
  need(keepdims_one(ir, sum));
  const std::string s_name = scale.input(1) == root.output(0) ? scale.input(0) : scale.input(1);
  const double s = need(single_value(ir, s_name));
  Shape in = need(known_shape(ir, x));
  Shape reduced;
  for (int64_t a : axes) reduced.push_back(in[static_cast<size_t>(a)]);
  const double expected = 1.0 / std::sqrt(static_cast<double>(prod(reduced)));
  need(std::fabs(s - expected) <= 1e-08 + 1e-05 * std::fabs(expected));  // numpy's isclose; NaN fails

  // A bound given by a computed tensor would be dropped silently.
  for (int i : {1, 2})
    need(clip.input(i).empty() || ir.is_const(clip.input(i)));
  const std::optional<double> lo = single_value(ir, clip.input(1));
  if (!clip.input(2).empty() && clip.n_inputs() > 2) need(single_value(ir, clip.input(2)) > 65536.0);
  need(lo && *lo >= 0);
  py::array lo_array = need(ir.get_const(clip.input(1)));
  const double eps = need(as<double>(np().attr("square")(lo_array).attr("item")()));
  return replace_matched(ir, nodes, sum.name() + "_2rmsn", x, div.output(0), in, axes, eps, {}, "rms", quant_tab);
}

}  // namespace vx::norm
