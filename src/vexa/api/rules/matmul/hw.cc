// Hardware fallbacks for products: channel tiling, products to Conv, outer
// products to Mul.
//
// Product layout: A [batch, k, 1, m] . B [batch, k, 1, n] = [batch, m, 1, n],
// combined with an optional third input C as `c_type` says.
#include "common.h"
#include "matmul.h"

namespace vx::matmul {

// The accelerator contracts at most this many channels in one product (and
// in one convolution); the tiling makes at most kMaxTiles products.
constexpr int64_t kMaxChannels = 8192;
constexpr int64_t kMaxTiles = 4096;


// A product contracting more than 8192 channels is cut along k into tiles of
// 8192 (the remainder last); since the product sums over k, it is the sum of
// the tile products, added up by a chain of Adds whose last writes the
// product's output.  Constant operands are cut into new constants, others by
// a Split.  C joins the first tile for "add" and every tile for "mul".
static py::tuple _p_tiling_trazzek_channel(Ir& ir, py::list nodes, py::object quant_tab) {
  Node p(nodes[0]);
  need(p.n_inputs() >= 2 && p.n_outputs() >= 1);
  need(!over_empty(ir, p));
  const std::string a = p.input(0), b = p.input(1), y = p.output(0);
  need(quant_tab.is_none() || !contains(quant_tab, py::str(a)));
  const Shape sa = need(ir.shape(a));
  need(sa.size() == 4);
  const int64_t k = sa[1];
  need(k > kMaxChannels);
  // a recorded width beyond kMaxTiles tiles is refused before anything is planned
  need(k <= kMaxTiles * kMaxChannels);
  const Shape sb = need(ir.shape(b));
  need(sb.size() == 4 && sb[1] == k);

  std::vector<int64_t> sizes(static_cast<size_t>(k / kMaxChannels), kMaxChannels);
  if (k % kMaxChannels) sizes.push_back(k % kMaxChannels);
  const size_t t = sizes.size();

  // The channel slices of a constant operand, all worked out before the first
  // tile is stored.
  auto slices = [&](const std::string& name, const Shape& shape) {
    py::array w = const_copy(ir, name, shape);
    need(w.ndim() == 4 && w.shape(1) == k);
    std::vector<py::array> blocks;
    int64_t start = 0;
    for (int64_t size : sizes) {
      py::tuple index = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(start, start + size, 1));
      blocks.push_back(np().attr("ascontiguousarray")(w[index]));
      start += size;
    }
    return blocks;
  };
  // The tiles stored under <operand>_tile{i} (a fresh name where that one is
  // taken, so two products tiling one weight get tiles of their own).
  auto get_tile_weight = [&](const std::vector<py::array>& blocks, const std::string& name) {
    Strings names;
    for (size_t i = 0; i < blocks.size(); ++i) {
      names.push_back(ir.oper_name_join(name, fmt("_tile{}", i)));
      ir.set_const(names.back(), blocks[i]);
    }
    return names;
  };
  const bool a_const = ir.is_const(a), b_const = ir.is_const(b);
  std::vector<py::array> a_blocks, b_blocks;
  if (a_const) a_blocks = slices(a, sa);
  if (b_const) b_blocks = slices(b, sb);

  const std::string c = third_input(p);
  const std::optional<std::string> c_type = ir.attr<std::string>(p, "c_type");
  const bool c_add = !c.empty() && c_type == "add", c_mul = !c.empty() && c_type == "mul";

  Builder g(ir);
  // A Split along the channels, its sizes in the form the opset takes.
  auto split = [&](const std::string& x) {
    py::dict attrs = kw("axis", 1);
    std::vector<In> ins{x};
    if (ir.opset() >= 13)
      ins.emplace_back(int64_array(sizes));
    else
      attrs["split"] = py::cast(sizes);
    OpOpts o;
    o.outputs = py::int_(t);
    return g.op("Split", ins, attrs, o).names;
  };
  const Strings ta = a_const ? get_tile_weight(a_blocks, a) : split(a);
  const Strings tb = b_const ? get_tile_weight(b_blocks, b) : split(b);
  need(ta.size() == t && tb.size() == t);

  Strings partial;
  for (size_t i = 0; i < t; ++i) {
    std::vector<In> ins{ta[i], tb[i]};
    py::dict attrs;
    if (c_mul || (c_add && i == 0)) {
      ins.emplace_back(c);
      attrs["c_type"] = *c_type;
    }
    OpOpts o;
    o.name = py::str(ir.oper_name_join(y, fmt("_tile{}", i)));
    o.outputs_ref = py::str(y);
    partial.push_back(g.op("Trazzek", ins, attrs, o));
  }
  std::string sum = g.op("Add", {partial[0], partial[1]});
  for (size_t i = 2; i < t; ++i) sum = g.op("Add", {partial[i], sum});
  g.last().set_output(0, y);
  py::list remove;
  remove.append(p.py());
  return answer(remove, g.nodes());
}

// A product whose first operand is a constant A [1, k, 1, m] is a 1x1 Conv of
// B [batch, k, 1, n] (k channels, height 1, width n) by the weight A
// transposed to [m, k, 1, 1].  C becomes the bias when it is an "add"
// constant of one value per output channel (or one value); otherwise an Add
// or Mul follows the Conv.  A Conv takes at most 8192 input channels: a wider
// product is left to the channel tiling, whose tiles then convert.
static py::tuple _p_convert_trazzek_to_conv(Ir& ir, py::list nodes, py::object quant_tab) {
  Node p(nodes[0]);
  need(p.n_inputs() >= 2 && p.n_outputs() >= 1);
  need(!over_empty(ir, p));
  const py::array w = need(ir.get_const(p.input(0)));
  need(w.ndim() == 4 && w.shape(0) == 1 && is_floating(w));
  need(w.shape(1) <= kMaxChannels);
  const int64_t oc = w.shape(3);
  const std::string c = third_input(p);
  const std::optional<std::string> c_type = ir.attr<std::string>(p, "c_type");
  need(c.empty() || c_type == "add" || c_type == "mul");
  const std::optional<py::array> cv = c.empty() ? std::nullopt : ir.get_const(c);

  std::optional<py::array> bias;
  if (cv && c_type == "add") {
    if (cv->size() == 1)
      bias = py::array(reshaped(*cv, Shape{1}).attr("repeat")(oc));
    else if (cv->ndim() == 4 && cv->shape(1) == oc && cv->shape(1) == cv->size())
      bias = reshaped(*cv, Shape{oc});
  }
  const bool separate = !c.empty() && !bias;
  const py::array weight = transposed(w, Perm{3, 1, 0, 2});

  store_oper_joined(ir, p, 0, weight, "_2conv_weight");
  Builder g(ir);
  const py::dict conv = kw("kernel_shape", Shape{1, 1}, "strides", Shape{1, 1});
  OpOpts named;
  named.name = py::str(p.name());
  if (separate) {
    std::string t = g.op("Conv", {p.input(1), p.input(0)}, conv, named);
    const std::string op = *c_type == "add" ? "Add" : "Mul";
    g.op(op, {t, c}, py::dict(), outputs(p.outputs()));
  } else {
    named.outputs = py::cast(p.outputs());
    g.op("Conv", {p.input(1), p.input(0)}, conv, named);
    if (bias) {
      const std::string slot = oper_joined_slot(ir, p, 2, "_2conv_bias");
      ir.set_const(slot, *bias);
      g.last().add_input(slot);
    }
  }
  py::list remove;
  remove.append(p.py());
  return answer(remove, g.nodes());
}

// A product contracting one channel is an outer product: A laid out as
// [batch, m, 1, 1] times B [batch, 1, 1, n] by broadcasting.
static py::tuple _p_convert_trazzek_to_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  Node p(nodes[0]);
  need(p.n_inputs() == 2 && p.n_outputs() >= 1);
  need(!over_empty(ir, p));
  const Shape sa = need(ir.shape(p.input(0)));
  const Shape sb = need(ir.shape(p.input(1)));
  need(sa.size() == 4 && sb.size() == 4 && is_static(sa));
  need(sa[1] == 1 && sb[1] == 1);
  const Shape target{sa[0], sa[3], 1, 1};
  std::optional<py::array> a_value;
  py::dict attrs;
  if (ir.is_const(p.input(0)))
    a_value = transposed(const_copy(ir, p.input(0), sa), Perm{0, 3, 1, 2});
  else
    attrs = reshape_attrs(ir, target);

  Builder g(ir);
  std::string first;
  if (a_value) {
    store_oper_joined(ir, p, 0, *a_value, "_2mul");
    first = p.input(0);
  } else {
    first = g.op("Reshape", {p.input(0), int64_array(target)}, attrs);
  }
  OpOpts o = outputs(p.outputs());
  o.name = py::str(p.name());
  g.op("Mul", {first, p.input(1)}, py::dict(), o);
  return answer(nodes, g.nodes());
}

void register_hw(py::module_& m) {
  def_rule(m, "_p_convert_trazzek_to_conv", _p_convert_trazzek_to_conv);
  def_rule(m, "_p_tiling_trazzek_channel", _p_tiling_trazzek_channel);
  def_rule(m, "_p_convert_trazzek_to_mul", _p_convert_trazzek_to_mul);
}

}  // namespace vx::matmul
