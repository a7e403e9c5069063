// Miscellaneous rules: a ScatterND that overwrites whole slices along one
// axis, as Splits of the data and the updates and a Concat of the slices.
#include "common.h"
#include "other.h"
#include "pure/scatter.h"

namespace vx::other {

static const size_t kManyTensors = 127;

// Split of `input` into `n` parts of size 1 along `axis`, writing `outs`:
// the sizes as an input from opset 13, as the `split` attribute below.
static void split_ones(const Ir& ir, const Builder& g, const std::string& input, int64_t axis, const Strings& outs) {
  const Shape sizes(outs.size(), 1);
  if (ir.opset() >= 13)
    g.op("Split", {input, sizes}, kw("axis", axis), outputs(outs));
  else
    g.op("Split", {input}, kw("axis", axis, "split", sizes), outputs(outs));
}

// ScatterND(data, indices, updates) whose constant indices write update
// slice i over data slice p along one axis is Concat, along that axis, of
// the data slices with slice p taken from the updates.
py::tuple _p_convert_scatterND_to_split_concat(Ir& ir, py::list nodes, py::object quant_tab) {
  Node sn = matched(nodes, 0);
  need(sn.n_inputs() == 3 && sn.n_outputs() >= 1);
  const std::string data = sn.input(0), idx = sn.input(1), upd = sn.input(2);
  const Shape data_shape = need(ir.shape(data));
  const Shape idx_shape = need(ir.shape(idx));
  const Shape upd_shape = need(ir.shape(upd));
  need(!ir.is_const(data) && ir.is_const(idx) && !ir.is_const(upd));
  need(as<std::string>(ir.attr_raw(sn, "reduction")) == std::string("none"));
  const std::vector<int64_t> values = need(ir.const_ints(idx));
  const SliceScatter s = need(slice_scatter(data_shape, idx_shape, values, upd_shape));
  const size_t a = static_cast<size_t>(s.axis);

  Strings data_parts, upd_parts;
  for (int64_t p = 0; p < data_shape[a]; ++p) data_parts.push_back(ir.oper_name_join(data, "_s" + std::to_string(p)));
  for (int64_t j = 0; j < upd_shape[a]; ++j) upd_parts.push_back(ir.oper_name_join(upd, "_s" + std::to_string(j)));
  Strings concat_in;
  for (int64_t p = 0; p < data_shape[a]; ++p) {
    auto it = s.slice_at.find(p);
    concat_in.push_back(it == s.slice_at.end() ? data_parts[static_cast<size_t>(p)]
                                               : upd_parts[static_cast<size_t>(it->second)]);
  }
  if (concat_in.size() > kManyTensors)
    log::w("Convert ScatterND to Split+Concat may generate too many tensors (" + std::to_string(concat_in.size()) +
           ") for node " + sn.name() + ",\n" +
           "Set vexa.config(..., disable_rules=['convert_scatternd_to_split_concat']) to disable this rule if any "
           "issue occurs.");
  Builder g(ir);
  split_ones(ir, g, data, s.axis, data_parts);
  split_ones(ir, g, upd, s.axis, upd_parts);
  std::vector<In> ins(concat_in.begin(), concat_in.end());
  g.op("Concat", ins, kw("axis", s.axis), outputs(Strings{sn.output(0)}));
  return answer(nodes, g.nodes());
}

}  // namespace vx::other
