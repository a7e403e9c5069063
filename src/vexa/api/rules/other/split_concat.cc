// Miscellaneous rules: a run of Concat inputs that is exactly the outputs of
// one Split along the same axis is the Split's input itself.
#include <algorithm>

#include "common.h"
#include "other.h"

namespace vx::other {

// Concat(.., s0, ..., sm, ..) with s0..sm the outputs of Split(x) in order,
// on the same axis, is Concat(.., x, ..).  The first such run is replaced;
// the Split goes when nothing reads its outputs any more.
py::tuple _p_fuse_split_concat(Ir& ir, py::list nodes, py::object quant_tab) {
  Node concat = matched(nodes, 0);
  need(concat.is("Concat"));
  const Strings ins = concat.inputs();
  const size_t n = ins.size();
  need(n >= 2);
  const int64_t concat_axis = need(ir.attr<int64_t>(concat, "axis"));

  std::optional<Node> found;
  size_t start = 0, end = 0;
  for (size_t at = 0; at < n; ++at) {
    std::optional<Node> split = ir.sole_producer(ins[at]);
    if (!split || !split->is("Split") || split->n_inputs() < 1) continue;
    const Strings outs = split->outputs();
    if (outs.size() < 2 || at + outs.size() > n) continue;
    if (!std::equal(outs.begin(), outs.end(), ins.begin() + static_cast<std::ptrdiff_t>(at))) continue;
    // ONNX's default axis of a Split is 0
    std::optional<int64_t> split_axis = ir.attr_or<int64_t>(*split, "axis", 0);
    if (!split_axis) continue;
    const size_t rank = rank_or_zero(ir, split->input(0));
    if (normalised(*split_axis, rank) != normalised(concat_axis, rank)) continue;
    found = split;
    start = at;
    end = at + outs.size();
    break;
  }
  need(found.has_value());
  const Node split = *found;

  Strings rewired(ins.begin(), ins.begin() + static_cast<std::ptrdiff_t>(start));
  rewired.push_back(split.input(0));
  rewired.insert(rewired.end(), ins.begin() + static_cast<std::ptrdiff_t>(end), ins.end());
  Node copy = concat.deep_copy();
  copy.set_inputs(rewired);

  py::list remove;
  remove.append(concat.py());
  // the Split goes only when no output of it is read any more: by another
  // node, as a graph output, or by the new Concat (a run may leave one behind)
  bool read = false;
  for (const std::string& o : split.outputs()) {
    if (ir.is_output(o) || std::find(rewired.begin(), rewired.end(), o) != rewired.end()) read = true;
    for (const Node& c : ir.consumers(o))
      if (!c.same(concat)) read = true;
  }
  if (!read) remove.append(split.py());
  py::list add;
  add.append(copy.py());
  return answer(remove, add);
}

}  // namespace vx::other
