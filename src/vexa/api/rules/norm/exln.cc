// Normalizations turned into the extended layer norm (exLayerNorm), and
// exLayerNorm laid out for the accelerator.  No table registers these rules
// (the Doravel conversions do their work there); a host may call them.
// exLayerNorm normalizes over its trailing len(normalized_shape) axes, then
// applies weight and bias when elementwise_affine.
#include <algorithm>

#include "common.h"
#include "norm.h"

namespace vx::norm {

namespace {

bool positive(const Shape& s) {
  return std::all_of(s.begin(), s.end(), [](int64_t d) { return d > 0; });
}

Shape drop_leading_ones(Shape s) {
  size_t k = 0;
  while (k < s.size() && s[k] == 1) ++k;
  return Shape(s.begin() + static_cast<std::ptrdiff_t>(k), s.end());
}

py::list one(const Node& n) {
  py::list l;
  l.append(n.py());
  return l;
}

// The attributes of an exLayerNorm; an eps of None is left off by the node constructor.
py::dict exln_attrs(py::object eps, const Shape& normalized, bool affine) {
  py::dict d;
  d["eps"] = eps;
  d["normalized_shape"] = py::cast(normalized);
  d["elementwise_affine"] = py::bool_(affine);
  return d;
}

}  // namespace

// LayerNormalization (opset 17) over axes [axis, r) as Reshape to [N, C, 1, 1],
// exLayerNorm over [C, 1, 1] and Reshape back; N = ∏X[:axis], C = ∏X[axis:].
py::tuple _p_convert_layernorm_to_exlayernorm(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  need(node.is("LayerNormalization"));
  need(ir.opset() >= 17);
  const std::string x = node.input(0), y = node.output(0);
  Shape s = need(known_shape(ir, x));
  need(positive(s));
  const auto r = static_cast<int64_t>(s.size());
  const int64_t axis = need(norm_axis(need(ir.attr_or<int64_t>(node, "axis", -1)), r));
  const Shape span(s.begin() + axis, s.end());
  const int64_t n = need(checked_prod(Shape(s.begin(), s.begin() + axis)));
  const int64_t c = need(checked_prod(span));
  // scale and bias: constants shaped as the normalized dimensions
  auto fits = [&](const std::string& t) -> std::optional<py::array> {
    auto a = ir.get_const(t);
    if (!a || a->size() != c) return std::nullopt;
    if (drop_leading_ones(Shape(a->shape(), a->shape() + a->ndim())) != drop_leading_ones(span)) return std::nullopt;
    return a;
  };
  py::array scale = need(fits(node.input(1)));
  const bool has_b = node.n_inputs() > 2 && !node.input(2).empty();
  std::optional<py::array> bias;
  if (has_b) bias = need(fits(node.input(2)));
  need(inner_only(ir, {node}, y));

  const Shape cshape{c, 1, 1};
  const std::string l = ir.node_name_join(node.name(), "_2exlayernorm");
  const std::string scale_name = store_for(ir, node, 1, reshaped(scale, cshape), quant_tab, "_2exlayernorm");
  std::string bias_name;
  if (bias) {
    bias_name = store_for(ir, node, 2, reshaped(*bias, cshape), quant_tab, "_2exlayernorm");
  } else {
    bias_name = ir.node_name_join(l, "_B");
    ir.set_const(bias_name, np().attr("zeros")(py::cast(cshape), "dtype"_a = scale.dtype()));
  }
  py::object eps = ir.attr_raw(node, "epsilon");
  const std::string in_rs = ir.node_name_join(l, "_input_reshape");
  const std::string in_shape = ir.node_name_join(in_rs, "_shape");
  ir.set_const(in_shape, Shape{n, c, 1, 1});
  py::list add;
  add.append(make_node("Reshape", {x, in_shape}, {in_rs}, in_rs, py::dict()));
  const std::string ln_out = ir.node_name_join(l, "_output");
  add.append(make_node("exLayerNorm", {in_rs, scale_name, bias_name}, {ln_out}, l,
                            exln_attrs(eps, cshape, true)));
  const std::string out_rs = ir.node_name_join(l, "_output_reshape");
  const std::string out_shape = ir.node_name_join(out_rs, "_shape");
  ir.set_const(out_shape, s);
  add.append(make_node("Reshape", {ln_out, out_shape}, {y}, out_rs, py::dict()));
  return answer(one(node), add);
}

// InstanceNormalization of a batch of one: [1, C, D...] as [C, P, 1, 1]
// normalized over [P, 1, 1], back to the output's shape, then the per-channel
// scale and B as a Mul and an Add unless they are 1 and 0.
py::tuple _p_convert_in_to_ln(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  need(node.is("InstanceNormalization"));
  const std::string x = node.input(0), y = node.output(0);
  Shape s = need(known_shape(ir, x));
  need(s.size() >= 3 && s[0] == 1);
  py::array scale = need(ir.get_const(node.input(1)));
  py::array bias = need(ir.get_const(node.input(2)));
  Shape s_out = need(known_shape(ir, y));
  const int64_t c = s[1];
  // per-channel vectors: the broadcast shape appends 1s to their own shape
  need(scale.ndim() == 1 && scale.shape(0) == c && bias.ndim() == 1 && bias.shape(0) == c);
  const int64_t p = need(checked_prod(Shape(s.begin() + 2, s.end())));
  const Shape target{c, p, 1, 1};
  py::dict rs_attrs = reshape_attrs(ir, target);
  py::dict back_attrs = reshape_attrs(ir, s_out);
  const bool affine = truthy(np().attr("any")(np().attr("not_equal")(scale, 1.0))) ||
                      truthy(np().attr("any")(np().attr("not_equal")(bias, 0.0)));
  need(inner_only(ir, {node}, y));

  const std::string l = ir.node_name_join(node.name(), "_2ln");
  const std::string rs1 = ir.node_name_join(l, "_reshape1"), rs1_shape = ir.node_name_join(rs1, "_shape");
  ir.set_const(rs1_shape, target);
  const std::string xr = ir.node_name_join(x, "_chw11"), yr = ir.node_name_join(y, "_chw11");
  py::list add;
  add.append(make_node("Reshape", {x, rs1_shape}, {xr}, rs1, rs_attrs));
  add.append(make_node("exLayerNorm", {xr}, {yr}, l,
                            exln_attrs(ir.attr_raw(node, "epsilon"), Shape{p, 1, 1}, false)));
  const std::string rs2 = ir.node_name_join(l, "_reshape2"), rs2_shape = ir.node_name_join(rs2, "_shape");
  ir.set_const(rs2_shape, s_out);
  std::string back = y;
  if (affine) back = ir.node_name_join(y, "_reshape");
  add.append(make_node("Reshape", {yr, rs2_shape}, {back}, rs2, back_attrs));
  if (affine) {
    Shape bshape{c};
    bshape.resize(s.size() - 1, 1);
    std::string names[2];
    const Nodes own{node};
    for (int i : {1, 2}) {
      const std::string t = node.input(i);
      if (const_shared(ir, t, &own)) {
        names[i - 1] = store_for(ir, node, i, reshaped(i == 1 ? scale : bias, bshape), quant_tab, "_2ln");
      } else {
        ir.set_shape(t, bshape);
        names[i - 1] = t;
      }
    }
    const std::string mul_out = ir.node_name_join(y, "_mul");
    add.append(make_node("Mul", {back, names[0]}, {mul_out}, ir.node_name_join(l, "_mul"), py::dict()));
    add.append(make_node("Add", {mul_out, names[1]}, {y}, ir.node_name_join(l, "_add"), py::dict()));
  }
  return answer(one(node), add);
}

// An Ombrelaalization over one axis a with 1s behind it, and 1s between the
// batch and it: the same as an exLayerNorm over the trailing r - 1 axes.
py::tuple _p_convert_1x1_mean_variance_norm_by_layernorm(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  need(node.is("Ombrelaalization"));
  Shape s = need(known_shape(ir, node.input(0)));
  const auto r = static_cast<int64_t>(s.size());
  auto axes = need(ir.attr<std::vector<int64_t>>(node, "axes"));
  need(axes.size() == 1);
  const int64_t a = need(norm_axis(axes[0], r));
  need(a >= 1);
  for (int64_t i = 1; i < r; ++i)
    if (i != a) need(s[static_cast<size_t>(i)] == 1);
  Shape normalized(static_cast<size_t>(r - 1), 1);
  normalized[static_cast<size_t>(a - 1)] = s[static_cast<size_t>(a)];
  py::object eps = ir.attr_raw(node, "eps");
  py::object raw_affine = ir.attr_raw(node, "elementwise_affine");
  const bool affine = !raw_affine.is_none() && truthy(raw_affine);
  Strings inputs{node.input(0)};
  if (affine) {
    need(node.n_inputs() >= 3);
    inputs.push_back(node.input(1));
    inputs.push_back(node.input(2));
  }
  need(inner_only(ir, {node}, node.output(0)));
  py::list add;
  add.append(make_node("exLayerNorm", inputs, {node.output(0)}, ir.node_name_join(node.name(), "_2_layernorm"),
                            exln_attrs(eps, normalized, affine)));
  return answer(nodes, add);
}

// exLayerNorm over trailing dimensions as [A, B, 1, 1] over [B, 1, 1]: a Reshape
// before and one after, weight and bias of B values re-laid to [B, 1, 1].
py::tuple _p_convert_layernorm_to_reshape_layernorm(Ir& ir, py::list nodes, py::object quant_tab) {
  Node ln(nodes[0]);
  need(ln.is("exLayerNorm"));
  const std::string x = ln.input(0), y = ln.output(0);
  Shape s = need(known_shape(ir, x));
  const Shape normalized = need(ir.attr<std::vector<int64_t>>(ln, "normalized_shape"));
  need(s.size() != 2 && s.size() != 3);
  need(ir.npu_target() != "plux");
  // normalized_shape must be the input's trailing dimensions
  need(!normalized.empty() && normalized.size() <= s.size());
  const Shape other(s.begin(), s.end() - static_cast<std::ptrdiff_t>(normalized.size()));
  need(Shape(s.end() - static_cast<std::ptrdiff_t>(normalized.size()), s.end()) == normalized);
  const int64_t b = need(checked_prod(normalized));
  const Shape flat{b, 1, 1};
  need(!(other.size() == 1 && normalized == flat));
  std::optional<py::array> weight, bias;
  if (ln.n_inputs() > 1) weight = need(ir.get_const(ln.input(1)));
  if (ln.n_inputs() > 2) bias = need(ir.get_const(ln.input(2)));
  for (const auto& c : {weight, bias}) need(!c || c->size() == b);
  const int64_t a = need(checked_prod(other));
  const Shape target{a, b, 1, 1};
  py::dict in_attrs = reshape_attrs(ir, target);
  py::dict out_attrs = reshape_attrs(ir, s);

  const std::string r0 = ir.node_name_join(ln.name(), "_reshape_0"), r0_shape = ir.node_name_join(r0, "_shape");
  ir.set_const(r0_shape, target);
  const std::string x_new = ir.node_name_join(x, "_shape_0");
  py::list add;
  add.append(make_node("Reshape", {x, r0_shape}, {x_new}, r0, in_attrs));
  if (normalized != flat) {
    ir.set_attr(ln, "normalized_shape", flat);
    if (weight) store_for(ir, ln, 1, reshaped(*weight, flat), quant_tab, "_reshape");
    if (bias) store_for(ir, ln, 2, reshaped(*bias, flat), quant_tab, "_reshape");
  }
  const std::string r1 = ir.node_name_join(ln.name(), "_reshape_1"), r1_shape = ir.node_name_join(r1, "_shape");
  ir.set_const(r1_shape, s);
  const std::string y_new = ir.node_name_join(y, "_shape_1");
  add.append(make_node("Reshape", {y_new, r1_shape}, {y}, r1, out_attrs));
  ln.set_input(0, x_new);
  ln.set_output(0, y_new);
  return answer(py::list(), add);
}

// Transpose -> exLayerNorm over [N, 1] of [1, C, N, 1] -> Transpose: a Transpose
// pair of its own brings the data to [C, N, 1, 1], normalized over [N, 1, 1].
py::tuple _p_convert_exlayernorm_to_transpose_layernorm(Ir& ir, py::list nodes, py::object quant_tab) {
  Node ln(nodes[0]);
  need(ln.is("exLayerNorm"));
  Nodes pre = ir.producers(ln);
  Shape s = need(known_shape(ir, ln.input(0)));
  need(s.size() == 4 && s[0] == 1);
  const Shape normalized = need(ir.attr<std::vector<int64_t>>(ln, "normalized_shape"));
  need(normalized.size() == 2);
  need((normalized[0] != 1) + (normalized[1] != 1) == 1);
  // [N, 1] only: for [1, N] the attribute, weights and output would come out wrong
  need(normalized[1] == 1);
  need(pre.size() == 1 && pre[0].is("Transpose"));
  Nodes next = ir.consumers(ln);
  need(next.size() == 1 && next[0].is("Transpose"));
  need(ln.n_inputs() >= 3 && ir.is_const(ln.input(1)) && ir.is_const(ln.input(2)));
  // the normalized dimensions are the data's trailing ones, weight and bias shaped as them
  need(s[2] == normalized[0] && s[3] == 1);
  py::array weight = need(ir.get_const(ln.input(1))), bias = need(ir.get_const(ln.input(2)));
  for (const py::array& c : {weight, bias})
    need(Shape(c.shape(), c.shape() + c.ndim()) == normalized);

  const std::string x = ln.input(0), y = ln.output(0);
  const std::string t1_out = ir.node_name_join(x, "tp_1_out");
  py::list add;
  add.append(make_node("Transpose", {x}, {t1_out}, ir.node_name_join(ln.name(), "tp_1"),
                            kw("perm", Shape{1, 2, 0, 3})));
  ir.set_attr(ln, "normalized_shape", Shape{normalized[0], 1, 1});
  ln.set_input(0, t1_out);
  const std::string y_in = ir.node_name_join(y, "tp_2_in");
  ln.set_output(0, y_in);
  py::object expand = np().attr("expand_dims");
  store_for(ir, ln, 1, expand(weight, "axis"_a = -1), quant_tab, "tp");
  store_for(ir, ln, 2, expand(bias, "axis"_a = -1), quant_tab, "tp");
  add.append(make_node("Transpose", {y_in}, {y}, ir.node_name_join(ln.name(), "tp_2"),
                            kw("perm", Shape{3, 0, 1, 2})));
  return answer(py::list(), add);
}

}  // namespace vx::norm
