// Rules in no table: the PyTorch LayerNorm subgraph to one exLayerNorm (with
// Transposes when the normalized axes are not the trailing ones), and the
// channels-last GroupNorm subgraph to InstanceNormalization.
#include <algorithm>

#include "common.h"
#include "norm.h"
#include "pure/broadcast.h"

namespace vx::norm {

namespace {

// The Add's constant operand: input 0 when it is a constant, else input 1.
std::optional<std::string> const_operand(const Ir& ir, const Node& n) {
  if (ir.is_const(n.input(0))) return n.input(0);
  if (ir.is_const(n.input(1))) return n.input(1);
  return std::nullopt;
}


bool all_equal(py::handle a, double v) { return truthy(np().attr("all")(np().attr("equal")(a, v))); }

// The float type of x for created constants (float32 when unrecorded); nullopt for integer data.
std::optional<py::object> float_type_of(const Ir& ir, const std::string& x) {
  py::object d = ir.dtype(x);
  if (d.is_none()) return py::object(np().attr("dtype")("float32"));
  if (!truthy(np().attr("issubdtype")(d, np().attr("floating")))) return std::nullopt;
  return d;
}

}  // namespace

// mean -> Sub -> [Cast] -> Pow 2 -> mean -> Add eps -> Sqrt -> Div as one
// exLayerNorm over the trailing axes; other axes are moved there and back by
// Transposes.  A following gamma Mul and beta Add fold in where their
// constants lay out onto the normalized axes.
py::tuple _p_replace_torch_layernorm(Ir& ir, py::list nodes, py::object quant_tab) {
  const size_t k = cast_shift(nodes, 7);
  const Nodes m = nodes_of(nodes);
  const Node &mean = m[0], &pow = m[2 + k], &add = m[4 + k], &div = m[6 + k];
  const Stats st = need(centred_stats(ir, m, k, true));
  const std::string x = mean.input(0);
  // the epsilon: the Add's constant operand, input 0 first
  need(ir.is_const(add.input(0)) || ir.is_const(add.input(1)));
  const double eps = st.eps;
  const std::vector<int64_t>& axes = st.axes;
  need(pow.is("Pow") && axes != std::vector<int64_t>{1});
  const Shape& s = st.shape;
  const auto r = static_cast<int64_t>(s.size());
  need(inner_only(ir, m, div.output(0)));

  std::vector<int64_t> trailing;
  for (int64_t a = r - static_cast<int64_t>(axes.size()); a < r; ++a) trailing.push_back(a);
  const bool transposed = axes != trailing;
  Shape normalized, perm_in, perm_out(static_cast<size_t>(r));
  for (int64_t a : axes) normalized.push_back(s[static_cast<size_t>(a)]);
  if (transposed) {
    for (int64_t a = 0; a < r; ++a)
      if (std::find(axes.begin(), axes.end(), a) == axes.end()) perm_in.push_back(a);
    perm_in.insert(perm_in.end(), axes.begin(), axes.end());
    for (size_t i = 0; i < perm_in.size(); ++i) perm_out[static_cast<size_t>(perm_in[i])] = static_cast<int64_t>(i);
  }

  // gamma and beta: same shapes; trailing axes take exactly normalized_shape,
  // others any shape that broadcasts onto the normalized axes, laid out there
  // as the data is (broadcast, transposed, its trailing dimensions kept).
  std::optional<std::pair<Node, std::string>> gamma, beta;
  py::object gamma_v, beta_v;
  if ((gamma = lone_reader_with_const(ir, div, "Mul")) && (beta = lone_reader_with_const(ir, gamma->first, "Add"))) {
    auto gs = ir.shape(gamma->second), bs = ir.shape(beta->second);
    bool fits = gs && bs && gs == bs;
    Shape expect(static_cast<size_t>(r), 1);
    for (size_t i = 0; i < axes.size(); ++i) expect[static_cast<size_t>(axes[i])] = normalized[i];
    if (fits) fits = transposed ? shapes::can_broadcast(expect, *gs) : *gs == normalized;
    auto g = ir.get_const(gamma->second), b = ir.get_const(beta->second);
    fits = fits && g && b && !all_equal(*g, 1) && !all_equal(*b, 0);
    if (fits && transposed) {
      auto lay = [&](const py::array& c) -> py::object {
        Shape padded = pad_left(Shape(c.shape(), c.shape() + c.ndim()), static_cast<size_t>(r));
        return np().attr("broadcast_to")(c.attr("reshape")(py::cast(padded)), py::cast(expect))
            .attr("transpose")(py::cast(perm_in))
            .attr("reshape")(py::cast(normalized));
      };
      gamma_v = lay(*g);
      beta_v = lay(*b);
    }
    if (!fits) gamma.reset();
  } else {
    gamma.reset();
  }

  Nodes removed = m;
  if (gamma) {
    removed.push_back(gamma->first);
    removed.push_back(beta->first);
    need(inner_only(ir, removed, beta->first.output(0)));
  }
  Strings inputs{x};
  if (gamma) {
    const Node &mul = gamma->first, &badd = beta->first;
    std::string g_name = gamma->second, b_name = beta->second;
    if (transposed) {
      // the node reads them at their own inputs; a name another node reads stays as it is
      const int gpos = mul.input(0) == g_name ? 0 : 1, bpos = badd.input(0) == b_name ? 0 : 1;
      g_name = store_for(ir, mul, gpos, np().attr("ascontiguousarray")(gamma_v), quant_tab, "_2layer_norm");
      b_name = store_for(ir, badd, bpos, np().attr("ascontiguousarray")(beta_v), quant_tab, "_2layer_norm");
    }
    inputs.push_back(g_name);
    inputs.push_back(b_name);
  }
  const std::string out = gamma ? beta->first.output(0) : div.output(0);
  const std::string name = ir.node_name_join(mean.name(), "_2layer_norm");
  py::dict attrs;
  attrs["eps"] = py::float_(eps);
  attrs["normalized_shape"] = py::cast(normalized);
  attrs["elementwise_affine"] = py::bool_(gamma.has_value());
  py::list add_list;
  if (!transposed) {
    add_list.append(make_node("exLayerNorm", inputs, {out}, name, attrs));
  } else {
    const std::string t1 = ir.node_name_join(mean.name(), "_2layer_norm_transpose1");
    const std::string t1_out = ir.node_name_join(t1, "_output");
    const std::string ln_out = ir.node_name_join(mean.name(), "_2layer_norm_output");
    inputs[0] = t1_out;
    add_list.append(make_node("Transpose", {x}, {t1_out}, t1, kw("perm", perm_in)));
    add_list.append(make_node("exLayerNorm", inputs, {ln_out}, name, attrs));
    add_list.append(make_node("Transpose", {ln_out}, {out},
                                   ir.node_name_join(mean.name(), "_2layer_norm_transpose2"), kw("perm", perm_out)));
  }
  return answer(gamma ? to_list(removed) : nodes, add_list);
}

// Reshape [N, H, W, C] -> [N, H, W, G, C/G], mean over [1, 2, 4], centring,
// square, mean, epsilon, root, division, Reshape back: InstanceNormalization of
// [N, G, (C/G)·H, W] between Transposes to and from NCHW; with G = C the
// Reshapes go and a per-channel Mul and Add behind fold in as scale and B.
py::tuple _p_replace_tf_group_norm(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) == 9);
  const Nodes m = nodes_of(nodes);
  need(of_types(m, {"Reshape", "ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Reshape"}));
  const Node &rs0 = m[0], &mean = m[1], &sub = m[2], &pow = m[3], &var = m[4], &add = m[5], &sqrt = m[6],
             &div = m[7], &rs8 = m[8];
  const std::string x = rs0.input(0), r = rs0.name(), d = sub.output(0);
  need(rs0.output(0) == mean.input(0));
  need(sub.n_inputs() == 2 && sub.input(0) == mean.input(0) && sub.input(1) == mean.output(0));
  need(pow.input(0) == d && var.input(0) == pow.output(0) && feeds(var, add) && sqrt.input(0) == add.output(0));
  need(div.n_inputs() == 2 && div.input(0) == d && div.input(1) == sqrt.output(0));
  need(rs8.input(0) == div.output(0));
  need(single_value(ir, pow.input(1)) == 2.0);
  const double eps = need(single_value(ir, need(const_operand(ir, add))));
  const auto axes = need(normalised_reduce_axes(ir, mean));
  need(normalised_reduce_axes(ir, var) == axes && axes == std::vector<int64_t>{1, 2, 4});
  need(keeps_dims(ir, mean) && keeps_dims(ir, var));
  const Shape in = need(known_shape(ir, x)), rs = need(known_shape(ir, rs0.output(0)));
  const Shape out_shape = need(known_shape(ir, rs8.output(0)));
  need(in.size() == 4 && rs.size() == 5 && std::equal(in.begin(), in.begin() + 3, rs.begin()) && in == out_shape);
  need(std::all_of(in.begin(), in.end(), [](int64_t v) { return v > 0; }));
  const int64_t c = in[3], g = rs[3];
  // the groups split the channels: G · C/G = C
  need(rs[4] > 0 && g > 0 && rs[3] * rs[4] == c);
  const py::object type = need(float_type_of(ir, x));
  const bool same = c == g;

  std::string out = rs8.output(0);
  Nodes removed = m;
  Strings params;
  if (same) {
    auto gamma = lone_reader_with_const(ir, rs8, "Mul");
    auto beta = gamma ? lone_reader_with_const(ir, gamma->first, "Add") : std::nullopt;
    if (beta && ir.shape(gamma->second) == Shape{g} && ir.shape(beta->second) == Shape{g}) {
      params = {gamma->second, beta->second};
      out = beta->first.output(0);
      removed.push_back(gamma->first);
      removed.push_back(beta->first);
    }
  }
  need(inner_only(ir, removed, out));

  py::list add_list;
  const std::string t0 = ir.node_name_join(x, "_tp0_" + r);
  add_list.append(make_node("Transpose", {x}, {t0}, t0, kw("perm", Shape{0, 3, 1, 2})));
  std::string data = t0;
  if (!same) {
    const std::string rs0n = ir.node_name_join(x, "_rs0_" + r), shape0 = ir.node_name_join(rs0n, "_shape");
    ir.set_const(shape0, Shape{0, g, -1, 0});
    add_list.append(make_node("Reshape", {t0, shape0}, {rs0n}, rs0n, py::dict()));
    data = rs0n;
  }
  const std::string i = ir.node_name_join(x, "_in_" + r);
  if (params.empty()) {
    const std::string sc = ir.node_name_join(i, "_scale"), b = ir.node_name_join(i, "_B");
    ir.set_const(sc, np().attr("ones")(g, "dtype"_a = type));
    ir.set_const(b, np().attr("zeros")(g, "dtype"_a = type));
    params = {sc, b};
  }
  add_list.append(make_node("InstanceNormalization", {data, params[0], params[1]}, {i}, i,
                                 kw("epsilon", eps)));
  std::string back = i;
  if (!same) {
    const std::string rs1n = ir.node_name_join(x, "_rs1_" + r), shape1 = ir.node_name_join(rs1n, "_shape");
    ir.set_const(shape1, Shape{in[0], c, in[1], in[2]});
    add_list.append(make_node("Reshape", {i, shape1}, {rs1n}, rs1n, py::dict()));
    back = rs1n;
  }
  add_list.append(make_node("Transpose", {back}, {out}, out, kw("perm", Shape{0, 2, 3, 1})));
  return answer(to_list(removed), add_list);
}

}  // namespace vx::norm
