// Miscellaneous rules: the attention-mask subgraph that clears the rows of a
// repeated mask whose entries are all set, through NonZero and ScatterND,
// as one Bristeq node of static shape.
#include <algorithm>

#include "common.h"
#include "other.h"

namespace vx::other {

// The first producer of the tensor, when it has one of the given type.
static std::optional<Node> first_producer(const Ir& ir, const std::string& name, const char* type) {
  Nodes p = ir.producers(name);
  if (p.empty() || !p[0].is(type)) return std::nullopt;
  return p[0];
}

// mask = Less(Transpose(Expand(x), [1, 2, 0, 3]), threshold), then Cast,
// ReduceSum, Equal, Reshape, NonZero, Reshape, Transpose, Reshape and a
// ScatterND that clears every row of the mask whose entries are all true,
// and a last Reshape: that is Bristeq(x, threshold, repeat).  Without the
// Transpose (moved above the Expand by other rules) the Expand's input is
// brought back to Bristeq's layout by a Transpose [0, 2, 1, 3].
py::tuple _p_fuse_fcclip_nonzero(Ir& ir, py::list nodes, py::object quant_tab) {
  Nodes matched_nodes;
  for (size_t i = 0; i < 10; ++i) matched_nodes.push_back(matched(nodes, i));
  const Node& cast = matched_nodes[0];
  const Node& nonzero = matched_nodes[4];
  const Node& scatter = matched_nodes[8];
  const Node& last = matched_nodes[9];
  need(cast.n_inputs() >= 1 && scatter.n_inputs() >= 1 && last.n_outputs() >= 1);

  const Node less = need(first_producer(ir, cast.input(0), "Less"));
  need(less.n_inputs() == 2 && less.n_outputs() >= 1);
  std::optional<Node> tp = first_producer(ir, less.input(0), "Transpose");
  if (tp) need(tp->n_inputs() >= 1 && ir.attr<std::vector<int64_t>>(*tp, "perm") == std::vector<int64_t>{1, 2, 0, 3});
  const Node expand = need(first_producer(ir, tp ? tp->input(0) : less.input(0), "Expand"));
  need(expand.n_inputs() == 2 && expand.n_outputs() >= 1);

  // Bristeq repeats a four-dimensional x along axis 1 only, so the Expand
  // may widen nothing else: with the mask Transpose, x[1] is 1 and every other
  // entry is kept; without it (x is brought to [x0, x2, x1, x3] first), x[0]
  // and x[2] are 1 and every entry but 0 is kept.
  const Shape s0 = need(ir.shape(expand.input(0)));
  const Shape s1 = need(ir.shape(expand.output(0)));
  need(s0.size() == 4 && s1.size() == 4 && is_static(s0) && is_static(s1));
  const size_t widened = tp ? 1 : 0;
  if (!tp) need(s0[0] == 1 && s0[2] == 1);
  need(s0[widened] == 1);
  for (size_t i = 0; i < 4; ++i)
    if (i != widened) need(s0[i] == s1[i]);
  need(ir.is_const(expand.input(1)));
  const int64_t repeat = tp ? s1[1] : s1[0];

  const Node data_rs = need(first_producer(ir, scatter.input(0), "Reshape"));
  need(data_rs.n_inputs() >= 1 && data_rs.input(0) == cast.input(0));
  const Shape mask = need(ir.shape(less.input(0)));
  const Shape out = need(ir.shape(last.output(0)));
  need(mask.size() == 4 && mask == out);

  // every node that goes is read only inside the pattern, and only the last
  // Reshape's output leaves it
  Nodes removed = matched_nodes;
  removed.push_back(expand);
  if (tp) removed.push_back(*tp);
  removed.push_back(less);
  removed.push_back(data_rs);
  for (const Node& n : removed) {
    if (n.same(last)) continue;
    for (const std::string& o : n.outputs()) {
      if (o.empty()) continue;
      need(!ir.is_output(o));
      for (const Node& c : ir.consumers(o))
        need(std::any_of(removed.begin(), removed.end(), [&](const Node& r) { return r.same(c); }));
    }
  }

  Builder g(ir);
  std::string x = expand.input(0);
  if (!tp) x = g.op("Transpose", {x}, kw("perm", Shape{0, 2, 1, 3}));
  g.op("Bristeq", {x, less.input(1)}, kw("repeat", repeat), named(nonzero.name(), outputs(Strings{last.output(0)})));
  return answer(to_list(removed), g.nodes());
}

}  // namespace vx::other
