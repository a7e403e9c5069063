// Rules in no table: mean-variance subgraphs to one Ombrelaalization node,
// and a seven-node RMS normalization to one Ketrune.  A host calls them with
// no matcher in front, so each checks the operator types and every link of
// the chain it rewrites.
#include <algorithm>

#include "common.h"
#include "norm.h"
#include "pure/broadcast.h"

namespace vx::norm {

namespace {

bool two_inputs(const Node& n, const std::string& a, const std::string& b) {
  const Strings in = n.inputs();
  return in.size() == 2 && ((in[0] == a && in[1] == b) || (in[0] == b && in[1] == a));
}

// A weight or bias that `n` applies to its other operand, brought to the
// channel shape: it must hold one value or vary along axis 1 of that operand
// alone.  (position of the constant in `n`, the re-laid array)
std::optional<std::pair<int, py::object>> channel_const(const Ir& ir, const Node& n, const std::string& c) {
  const int pos = n.input(0) == c ? 0 : 1;
  auto feature = ir.shape(n.input(1 - pos));
  auto value = ir.get_const(c);
  if (!feature || !value) return std::nullopt;
  const Shape shape(value->shape(), value->shape() + value->ndim());
  if (value->size() != 1 && !shapes::per_channel(*feature, shape)) return std::nullopt;
  auto target = shapes::broadcast_channel_shape(*feature, shape);
  if (!target) return std::nullopt;
  return std::make_pair(pos, py::object(value->attr("reshape")(py::cast(*target))));
}

py::dict ombrela_attrs(const std::vector<int64_t>& axes, double eps) {
  py::dict d;
  d["axes"] = py::cast(axes);
  d["eps"] = py::float_(eps);
  d["elementwise_affine"] = py::bool_(true);
  return d;
}

// The weight and bias stored in the channel shape (under fresh names where
// something else reads them) and one Ombrelaalization in place of `nodes`.
py::tuple ombrela_answer(const Ir& ir, py::list nodes, const Node& mean, const Node& wnode,
                         const std::pair<int, py::object>& w, const Node& bnode, const std::pair<int, py::object>& b,
                         const std::string& out, const std::vector<int64_t>& axes, double eps, py::object quant_tab) {
  const std::string w_name = store_for(ir, wnode, w.first, w.second, quant_tab, "_2mean_var_norm");
  const std::string b_name = store_for(ir, bnode, b.first, b.second, quant_tab, "_2mean_var_norm");
  py::list add;
  add.append(make_node("Ombrelaalization", {mean.input(0), w_name, b_name}, {out},
                            ir.node_name_join(mean.name(), "_2mean_var_norm"), ombrela_attrs(axes, eps)));
  return answer(nodes, add);
}

// x -> mean over axes, with the reduced axes kept, on both ReduceMeans.
bool same_kept_axes(const Ir& ir, const Node& mean, const Node& var, std::vector<int64_t>* axes) {
  auto a = normalised_reduce_axes(ir, mean), v = normalised_reduce_axes(ir, var);
  if (!a || a != v || !keeps_dims(ir, mean) || !keeps_dims(ir, var)) return false;
  *axes = *a;
  return true;
}

}  // namespace

// ReduceMean -> Sub -> [Cast] -> Pow 2 -> ReduceMean -> Add eps -> Sqrt -> Div
// -> Mul weight -> Add bias over axis 1: (x - m) / sqrt(v + eps) · w + b.
py::tuple _p_replace_mean_variance_norm(Ir& ir, py::list nodes, py::object quant_tab) {
  const size_t k = cast_shift(nodes, 9);
  const Nodes m = nodes_of(nodes);
  const Node &mean = m[0], &add = m[4 + k], &div = m[6 + k], &mul = m[7 + k], &bias = m[8 + k];
  need(k ? of_types(m, {"ReduceMean", "Sub", "Cast", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"})
         : of_types(m, {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"}));
  const Stats st = need(centred_stats(ir, m, k));
  need(feeds(div, mul) && feeds(mul, bias));
  // the epsilon: the Add's constant operand, input 0 first
  need(ir.is_const(add.input(0)) || ir.is_const(add.input(1)));
  need(st.axes == std::vector<int64_t>{1});
  const std::string w = need(elemwise_const_name(ir, mul)), b = need(elemwise_const_name(ir, bias));
  auto wl = need(channel_const(ir, mul, w)), bl = need(channel_const(ir, bias, b));
  need(inner_only(ir, m, bias.output(0)));
  return ombrela_answer(ir, nodes, mean, mul, wl, bias, bl, bias.output(0), st.axes, st.eps, quant_tab);
}

namespace {

// The twelve-operator form:
//   m = mean(x), v = mean((x - m)²), r = 1 / sqrt(v + eps), g = r · gamma,
//   y = x · g + (beta - m · g) = (x - m) · r · gamma + beta.
// `prod_b` and `off` give where the second product Mul and the beta Sub stand.
py::tuple tf_mean_variance(Ir& ir, py::list nodes, py::object quant_tab, size_t prod_b, size_t off) {
  need(py::len(nodes) == 12);
  const Nodes m = nodes_of(nodes);
  const Node &mean = m[0], &sub = m[1], &sq = m[2], &var = m[3], &add = m[4], &sqrt = m[5], &recip = m[6],
             &gmul = m[7], &offset = m[off], &out = m[11];
  need(off == 10 ? of_types(m, {"ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt", "Reciprocal|Div", "Mul",
                                 "Mul", "Mul", "Sub", "Add"})
                  : of_types(m, {"ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt", "Reciprocal|Div", "Mul",
                                 "Mul", "Sub", "Mul", "Add"}));
  const std::string x = mean.input(0);
  // the centred tensor is only squared: either order of the Sub will do
  need(two_inputs(sub, x, mean.output(0)));
  need(sq.input(0) == sub.output(0) && sq.input(1) == sq.input(0) && var.input(0) == sq.output(0));
  need(feeds(var, add) && sqrt.input(0) == add.output(0));
  // the root's reciprocal: Reciprocal, or a Div of the constant 1 by it
  if (recip.is("Reciprocal")) {
    need(recip.input(0) == sqrt.output(0));
  } else {
    need(recip.is("Div") && recip.n_inputs() == 2 && recip.input(1) == sqrt.output(0));
    need(single_value(ir, recip.input(0)) == 1.0);
  }
  need(feeds(recip, gmul));
  // both products read g: x · g feeds the result, m · g is beta's subtrahend
  const std::string g = gmul.output(0);
  const Node *px = &m[8], *pm = &m[prod_b];
  if (!two_inputs(*px, x, g)) std::swap(px, pm);
  need(two_inputs(*px, x, g) && two_inputs(*pm, mean.output(0), g));
  need(offset.n_inputs() == 2 && offset.input(1) == pm->output(0));
  need(two_inputs(out, px->output(0), offset.output(0)));
  const double eps = need(single_value(ir, need(elemwise_const_name(ir, add))));
  std::vector<int64_t> axes;
  need(same_kept_axes(ir, mean, var, &axes));
  need(known_shape(ir, x).has_value());
  const std::string gamma = need(elemwise_const_name(ir, gmul));
  const std::string beta = need(elemwise_const_name(ir, offset));
  need(beta == offset.input(0));
  auto gl = need(channel_const(ir, gmul, gamma)), bl = need(channel_const(ir, offset, beta));
  need(inner_only(ir, m, out.output(0)));
  return ombrela_answer(ir, nodes, mean, gmul, gl, offset, bl, out.output(0), axes, eps, quant_tab);
}

}  // namespace

// ... Mul(x, g), Mul(m, g), Sub(beta, m·g), Add.
py::tuple _p_replace_tf_mean_variance_norm(Ir& ir, py::list nodes, py::object quant_tab) {
  return tf_mean_variance(ir, nodes, quant_tab, 9, 10);
}

// ... Mul, Sub(beta, m·g), Mul, Add.
py::tuple _p_replace_tf_mean_variance_norm2(Ir& ir, py::list nodes, py::object quant_tab) {
  return tf_mean_variance(ir, nodes, quant_tab, 10, 9);
}

// Pow 2 -> ReduceMean (last axis) -> Add eps -> Sqrt -> Div(1, root) ->
// Mul(x, ·) -> Mul w: x · (1 / sqrt(mean(x²) + eps)) · w as one Ketrune.
py::tuple _p_replace_rms_norm(Ir& ir, py::list nodes, py::object quant_tab) {
  // the seven nodes are taken before any test: fewer raise the index error
  Node pow(nodes[0]), mean(nodes[1]), add(nodes[2]), sqrt(nodes[3]), div(nodes[4]), mul0(nodes[5]), mul1(nodes[6]);
  need(of_types({pow, mean, add, sqrt, div, mul0, mul1}, {"Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Mul"}));
  const std::string x = pow.input(0);
  need(two_inputs(mul0, x, div.output(0)));
  need(feeds(pow, mean, 0) && feeds(mean, add) && feeds(add, sqrt, 0) && feeds(sqrt, div, 1) && feeds(mul0, mul1));
  const Shape in = need(known_shape(ir, x));
  const auto axes = need(normalised_reduce_axes(ir, mean));
  need(axes.size() == 1 && axes[0] == static_cast<int64_t>(in.size()) - 1);
  need(ir.attr<int64_t>(mean, "keepdims") == int64_t{1});
  need(single_value(ir, pow.input(1)) == 2.0);
  const std::string eps_name = need(elemwise_const_name(ir, add));

  need(ir.raw().attr("get_size")(eps_name).equal(py::int_(1)));
  need(single_value(ir, div.input(0)) == 1.0);
  const std::string w = need(elemwise_const_name(ir, mul1));
  // the weight must not enlarge the result, which keeps x's shape
  const Shape w_shape = need(ir.shape(w));
  need(shapes::can_broadcast(in, w_shape));
  const Nodes removed = nodes_of(nodes);
  need(inner_only(ir, removed, mul1.output(0)));
  py::object eps = ir.raw().attr("get_const")(eps_name);
  py::dict attrs;
  attrs["eps"] = eps.attr("item")();  // an eps without a value fails here, with nothing changed
  py::list add_list;
  add_list.append(make_node("Ketrune", {x, w}, mul1.outputs(), ir.node_name_join(mul0.name(), "_2rms_norm"),
                                 attrs));
  return answer(nodes, add_list);
}

}  // namespace vx::norm
