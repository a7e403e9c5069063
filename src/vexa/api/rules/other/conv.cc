// Miscellaneous rules: a channel Concat feeding a Conv, and a Conv whose
// output a channel Split cuts, replaced by one Conv per part.
#include "common.h"
#include "other.h"
#include "pure/channels.h"

namespace vx::other {

// Rows [begin, end) of an array along its first axis (or of its second axis
// with `second`), as an array of its own.
static py::array slice_copy(const py::array& a, int64_t begin, int64_t end, bool second = false) {
  py::slice part(begin, end, 1);
  py::object all = import("builtins").attr("slice")(py::none());
  py::object view = second ? a[py::make_tuple(all, part)] : a[py::make_tuple(part)];
  return py::array(view.attr("copy")());
}

// Conv(Concat(x0, ..., xn), W, b) = Conv(x0, W0) + ... + Conv(xn, Wn, b), Wi
// the slice of W's input channels that xi supplies: the Concat, costly on
// the bus, is never formed.
py::tuple _p_fuse_concat_conv(Ir& ir, py::list nodes, py::object quant_tab) {
  Node concat = matched(nodes, 0);
  need(concat.is("Concat"));
  const int n_in = concat.n_inputs();
  need(n_in >= 2 && concat.n_outputs() >= 1);
  const std::string cat = concat.output(0);
  need(!ir.is_output(cat));
  Nodes next = ir.consumers(concat);
  if (next.size() != 1 || !next[0].is("Conv")) return refuse();
  Node conv = next[0];
  need(conv.n_inputs() >= 2 && conv.n_outputs() >= 1 && conv.input(0) == cat);
  need(conv.input(1) != cat && conv.input(2) != cat);
  const int64_t axis = need(ir.attr<int64_t>(concat, "axis"));
  const Shape out_shape = need(ir.shape(cat));
  need(!out_shape.empty());
  need(normalised(axis, out_shape.size()) == 1);
  py::object group = ir.attr_raw(conv, "group");
  need(group.is_none() || as<int64_t>(group) == int64_t{1});
  py::array weight = need(ir.get_const(conv.input(1)));
  need(weight.ndim() >= 3);
  std::optional<py::array> bias = conv_bias(ir, conv);

  std::vector<int64_t> channels;
  for (const std::string& in : concat.inputs()) {
    need(!ir.is_const(in));
    const Shape s = need(ir.shape(in));
    need(s.size() == 4 && s[1] > 0);
    channels.push_back(s[1]);
  }
  auto ranges = need(part_ranges(channels, weight.shape(1)));
  need(concat_conv_pays(channels, out_shape[1], weight.shape(0)));

  py::dict attrs = ir.attrs(conv);
  Builder g(ir);
  Strings outs;
  for (int i = 0; i < n_in; ++i) {
    std::vector<In> ins{concat.input(i), slice_copy(weight, ranges[i].first, ranges[i].second, true)};
    if (i == n_in - 1 && bias) ins.emplace_back(*bias);
    outs.push_back(g.op("Conv", ins, attrs));
  }
  std::string acc = outs[0];
  for (int i = 1; i < n_in; ++i)
    acc = g.op("Add", {acc, outs[i]}, py::dict(), i == n_in - 1 ? outputs(Strings{conv.output(0)}) : OpOpts());
  py::list remove;
  remove.append(concat.py());
  remove.append(conv.py());
  return answer(remove, g.nodes());
}

// A Conv whose output a Split cuts along the channels: one Conv per part,
// with the weight rows (and bias entries) of that part, each writing the
// Split's output directly.
py::tuple _p_seperate_conv_split(Ir& ir, py::list nodes, py::object quant_tab) {
  Node conv = matched(nodes, 0);
  Node split = matched(nodes, 1);
  need(conv.n_inputs() >= 2 && conv.n_outputs() == 1 && split.n_inputs() >= 1);
  need(split.input(0) == conv.output(0));
  // the Conv goes, so the Split must be all that reads it
  need(!ir.shared(conv.output(0), split));
  const int64_t axis = need(ir.attr<int64_t>(split, "axis"));
  need(normalised(axis, rank_or_zero(ir, split.input(0))) == 1);
  py::object group = ir.attr_raw(conv, "group");
  need(group.is_none() || as<int64_t>(group) == int64_t{1});
  py::array weight = need(ir.get_const(conv.input(1)));
  need(weight.ndim() == 4);
  std::optional<py::array> bias = conv_bias(ir, conv);
  need(!bias || bias->ndim() == 1);

  py::object sizes_obj = host_attr("vexa.api.ir_utils", "get_split_split")(ir.raw(), split.py(), "ret_equal"_a = true);
  std::vector<int64_t> sizes = need(as<std::vector<int64_t>>(sizes_obj));
  need(sizes.size() >= 2 && static_cast<int>(sizes.size()) == split.n_outputs());
  auto ranges = need(part_ranges(sizes, weight.shape(0)));
  need(!bias || bias->shape(0) == weight.shape(0));

  py::dict attrs = ir.attrs(conv);
  Builder g(ir);
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::vector<In> ins{conv.input(0), slice_copy(weight, ranges[k].first, ranges[k].second)};
    if (bias) ins.emplace_back(slice_copy(*bias, ranges[k].first, ranges[k].second));
    g.op("Conv", ins, attrs, outputs(Strings{split.output(static_cast<int>(k))}));
  }
  py::list remove;
  remove.append(conv.py());
  remove.append(split.py());
  return answer(remove, g.nodes());
}

}  // namespace vx::other
