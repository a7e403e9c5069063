// Layer and mean-variance normalization recognised in their exported forms:
//   m = mean(x), d = x - m, v = mean(d²), y = d / sqrt(v + eps) [· scale + bias]
// replaced by one Doravel in mode "layer" or "mean_var".
#include "common.h"
#include "doravel.h"
#include "norm.h"

namespace vx::norm {

// ReduceMean -> Sub -> [Cast] -> Pow 2 or Mul(d, d) -> ReduceMean -> Add eps ->
// Sqrt -> Div, with a following gamma Mul and beta Add taken in where their
// constants have a Doravel layout.
py::tuple _p_replace_torch_layernorm2(Ir& ir, py::list nodes, py::object quant_tab) {
  const size_t k = cast_shift(nodes, 7);
  const Nodes m = nodes_of(nodes);
  const Stats st = need(centred_stats(ir, m, k));
  const std::string x = m[0].input(0);
  const Node& div = m[6 + k];
  need(inner_only(ir, m, div.output(0)));

  // gamma, then beta behind it; each taken only where the builder lays it out
  std::vector<ScaleBias> scale_bias;
  Nodes absorbed;
  if (auto gamma = lone_reader_with_const(ir, div, "Mul")) {
    auto beta = lone_reader_with_const(ir, gamma->first, "Add");
    Nodes with = m;
    with.push_back(gamma->first);
    if (beta) {
      with.push_back(beta->first);
      if (plan_doravel(ir, st.shape, st.axes, {{gamma->second}, {beta->second}}, &with)) {
        scale_bias = {{gamma->second}, {beta->second}};
        absorbed = {gamma->first, beta->first};
      }
      with.pop_back();
    }
    if (absorbed.empty() && plan_doravel(ir, st.shape, st.axes, {{gamma->second}}, &with)) {
      scale_bias = {{gamma->second}};
      absorbed = {gamma->first};
    }
  }
  Nodes removed = m;
  removed.insert(removed.end(), absorbed.begin(), absorbed.end());
  const std::string o_name = removed.back().output(0);
  DoravelPlan plan = need(plan_doravel(ir, st.shape, st.axes, scale_bias, &removed));
  for (const Node& n : absorbed) nodes.append(n.py());
  return answer(nodes, build_doravel(ir, plan, ir.node_name_join(m[0].name(), "_2ln"), x, o_name, py::float_(st.eps),
                                     "layer", quant_tab));
}

// ReduceMean -> Sub -> [Cast] -> Pow 2 -> ReduceMean -> Add eps -> Sqrt -> Div
// -> Mul scale -> Add bias, over the channel axis alone.
py::tuple _p_replace_mean_variance_norm_(Ir& ir, py::list nodes, py::object quant_tab) {
  const size_t k = cast_shift(nodes, 9);
  const Nodes m = nodes_of(nodes);
  const Node &pow = m[2 + k], &add = m[4 + k], &div = m[6 + k], &mul = m[7 + k], &bias = m[8 + k];
  need(pow.is("Pow"));
  const Stats st = need(centred_stats(ir, m, k));
  need(feeds(div, mul) && feeds(mul, bias));
  // the epsilon: the Add's constant operand, input 0 first
  need(ir.is_const(add.input(0)) || ir.is_const(add.input(1)));
  need(st.axes == std::vector<int64_t>{1});
  const std::string scale = need(elemwise_const_name(ir, mul));
  const std::string offset = need(elemwise_const_name(ir, bias));
  return replace_matched(ir, nodes, m[0].name() + "_2mvnorm", m[0].input(0), bias.output(0), st.shape, st.axes,
                         st.eps, {{scale}, {offset}}, "mean_var", quant_tab);
}

namespace {

// The twelve-operator mean-variance form:
//   m = mean(x), v = mean((x - m)²), r = 1 / sqrt(v + eps), g = r · scale,
//   y = x · g + (offset - m · g) = (x - m) · r · scale + offset.
// `prod_x`, `prod_m` and `offset` give where the two product Muls and the
// offset Sub stand in the match.
py::tuple tf_mean_variance(Ir& ir, py::list nodes, py::object quant_tab, size_t prod_a, size_t prod_b, size_t off) {
  need(py::len(nodes) == 12);
  const Nodes m = nodes_of(nodes);
  const Node &mean = m[0], &sub = m[1], &sq = m[2], &var = m[3], &add = m[4], &sqrt = m[5], &recip = m[6],
             &gmul = m[7], &offset = m[off], &out = m[11];
  const std::string x = mean.input(0);
  Shape shape = need(known_shape(ir, x));
  // the centred tensor is only squared, so either order of the Sub will do
  const Strings s = sub.inputs();
  need(s.size() == 2 && ((s[0] == x && s[1] == mean.output(0)) || (s[1] == x && s[0] == mean.output(0))));
  need(feeds(sub, sq, 0) && sq.input(1) == sq.input(0));
  need(feeds(sq, var, 0) && feeds(var, add) && feeds(add, sqrt, 0) && feeds(sqrt, recip) && feeds(recip, gmul));
  // one product is x · g and feeds the result, the other m · g and is subtracted
  const std::string g = gmul.output(0);
  auto product_of = [&](const Node& p, const std::string& a) {
    const Strings in = p.inputs();
    return in.size() == 2 && ((in[0] == a && in[1] == g) || (in[1] == a && in[0] == g));
  };
  const Node *px = &m[prod_a], *pm = &m[prod_b];
  if (!product_of(*px, x)) std::swap(px, pm);
  need(product_of(*px, x) && product_of(*pm, mean.output(0)));
  need(offset.n_inputs() == 2 && offset.input(1) == pm->output(0));
  const Strings o = out.inputs();
  need(o.size() == 2 && ((o[0] == px->output(0) && o[1] == offset.output(0)) ||
                         (o[1] == px->output(0) && o[0] == offset.output(0))));
  const double eps = need(single_value(ir, need(elemwise_const_name(ir, add))));
  auto axes = need(normalised_reduce_axes(ir, mean));
  need(normalised_reduce_axes(ir, var) == axes);
  need(keeps_dims(ir, mean) && keeps_dims(ir, var));
  const std::string scale = need(elemwise_const_name(ir, gmul));
  const std::string off_name = need(elemwise_const_name(ir, offset));
  need(off_name == offset.input(0));
  return replace_matched(ir, nodes, mean.name() + "_2mvnorm", x, out.output(0), shape, axes, eps,
                         {{scale}, {off_name}}, "mean_var", quant_tab);
}

}  // namespace

// ... Mul(x, g), Mul(m, g), Sub(offset, m·g), Add.
py::tuple _p_replace_tf_mean_variance_norm_(Ir& ir, py::list nodes, py::object quant_tab) {
  return tf_mean_variance(ir, nodes, quant_tab, 8, 9, 10);
}

// ... Mul, Sub(offset, m·g), Mul, Add.
py::tuple _p_replace_tf_mean_variance_norm2_(Ir& ir, py::list nodes, py::object quant_tab) {
  return tf_mean_variance(ir, nodes, quant_tab, 8, 10, 9);
}

}  // namespace vx::norm
