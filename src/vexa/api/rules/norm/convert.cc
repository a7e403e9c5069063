// The ONNX normalizations converted to Doravel: InstanceNormalization,
// LayerNormalization and exLayerNorm in mode "layer", LpNormalization in
// mode "l1" or "l2".  Each decides the normalized axes and hands them to the
// builder, which lays them onto the channel.
#include "common.h"
#include "doravel.h"
#include "norm.h"

namespace vx::norm {

namespace {

std::vector<int64_t> axes_from(int64_t begin, int64_t end) {
  std::vector<int64_t> a;
  for (int64_t i = begin; i < end; ++i) a.push_back(i);
  return a;
}

// ONNX's default epsilon of the layer-type normalizations.
constexpr double kEps = 1e-5;

// The node replaced by one Doravel normalizing its input 0 over `axes` into its
// output 0; its other outputs must be unused.  `remove` is the answer's list.
py::tuple replace_node(Ir& ir, const Node& node, py::list remove, const Shape& in, const std::vector<int64_t>& axes,
                       double eps, const std::vector<ScaleBias>& scale_bias, const char* mode, py::object quant_tab) {
  Nodes removed{node};
  need(inner_only(ir, removed, node.output(0)));
  return answer(remove, make_doravel(ir, node.name(), node.input(0), node.output(0), in, axes, eps, scale_bias, mode,
                                     removed, std::move(quant_tab)));
}

py::list just(const Node& node) {
  py::list l;
  l.append(node.py());
  return l;
}

}  // namespace

// InstanceNormalization: mean and variance over the spatial axes 2..r-1 of
// each (batch, channel); the [C] scale and B broadcast along the channel.
py::tuple _p_convert_in_to_doravel(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  std::vector<ScaleBias> scale_bias;
  need(ir.is_const(node.input(1)));
  scale_bias.push_back({node.input(1)});
  if (node.n_inputs() > 2) {
    need(ir.is_const(node.input(2)));
    scale_bias.push_back({node.input(2)});
  }
  Shape in = need(known_shape(ir, node.input(0)));
  need(in.size() >= 2);
  const double eps = need(float_attr(ir, node, "epsilon", kEps));
  const auto r = static_cast<int64_t>(in.size());
  std::vector<int64_t> axes = axes_from(2, r);

  // Per-channel vectors read as [C, 1, ..., 1], the form that broadcasts
  // along the channel.
  Shape per_channel(static_cast<size_t>(r - 1), 1);
  per_channel[0] = in[1];
  for (ScaleBias& sb : scale_bias) {
    py::array c = need(ir.get_const(sb.name));
    need(c.ndim() == 1 && c.shape(0) == in[1]);
    sb.value = py::array(c.attr("reshape")(py::cast(per_channel)));
  }
  return replace_node(ir, node, nodes, in, axes, eps, scale_bias, "layer", quant_tab);
}

// LayerNormalization: over the axes from `axis` to the last; its Mean and
// InvStdDev outputs have no counterpart and must be unused.
py::tuple _p_convert_layernorm_to_doravel(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  std::vector<ScaleBias> scale_bias;
  need(ir.is_const(node.input(1)));
  scale_bias.push_back({node.input(1)});
  if (node.n_inputs() > 2 && !node.input(2).empty()) {
    need(ir.is_const(node.input(2)));
    scale_bias.push_back({node.input(2)});
  }
  Shape in = need(known_shape(ir, node.input(0)));
  const auto r = static_cast<int64_t>(in.size());
  const int64_t axis = need(norm_axis(need(ir.attr_or<int64_t>(node, "axis", -1)), r));
  const double eps = need(float_attr(ir, node, "epsilon", kEps));
  return replace_node(ir, node, just(node), in, axes_from(axis, r), eps, scale_bias, "layer", quant_tab);
}

// exLayerNorm: over the trailing len(normalized_shape) axes, with weight and
// bias when elementwise_affine (true when absent, as the node evaluates).
py::tuple _p_convert_exlayernorm_to_doravel(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  Shape in = need(known_shape(ir, node.input(0)));
  const auto normalized = need(ir.attr<std::vector<int64_t>>(node, "normalized_shape"));
  const bool affine = need(ir.attr_or<bool>(node, "elementwise_affine", true));
  const double eps = need(float_attr(ir, node, "eps", kEps));
  const auto r = static_cast<int64_t>(in.size());
  const auto k = static_cast<int64_t>(normalized.size());
  need(k <= r);
  std::vector<ScaleBias> scale_bias;
  if (affine) {
    need(node.n_inputs() >= 3 && ir.is_const(node.input(1)) && ir.is_const(node.input(2)));
    scale_bias = {{node.input(1)}, {node.input(2)}};
  }
  return replace_node(ir, node, just(node), in, axes_from(r - k, r), eps, scale_bias, "layer", quant_tab);
}

// LpNormalization: x divided by its L1 or L2 norm along one axis; not along
// axis 0 as written.
py::tuple _p_convert_lpnorm_to_doravel(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  Shape in = need(known_shape(ir, node.input(0)));
  const int64_t written = need(ir.attr_or<int64_t>(node, "axis", -1));
  need(written != 0);
  const int64_t axis = need(norm_axis(written, static_cast<int64_t>(in.size())));
  const double p = need(float_attr(ir, node, "p", 2));
  need(p == 1 || p == 2);
  return replace_node(ir, node, just(node), in, {axis}, 1e-12, {}, p == 1 ? "l1" : "l2", quant_tab);
}

}  // namespace vx::norm
