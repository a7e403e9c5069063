// Gated linear units: a Split into halves a, b, then a * Sigmoid(b), becomes
// one Vonnix(x; axis); a Vonnix off the accelerator's form (four dimensions,
// axis 1) is brought to it between two Reshapes.
#include "active.h"
#include "common.h"

namespace vx::active {

// (a, b) = Split(x); a * Sigmoid(b)  ->  Vonnix(x, axis).
py::tuple _p_fuse_split_sigmoid_mul_to_glu(Ir& ir, py::list nodes, py::object quant_tab) {
  Node split(nodes[0]), sigmoid(nodes[1]), mul(nodes[2]);
  const Shape xs = need(ir.shape(split.input(0)));
  const int64_t rank = static_cast<int64_t>(xs.size());
  const int64_t axis = need(norm_axis(need(ir.attr_or<int64_t>(split, "axis", 0)), rank));
  need(split.n_outputs() == 2);
  const Shape a = need(ir.shape(split.output(0)));
  need(ir.shape(split.output(1)) == a);
  // the two halves make up x
  Shape whole = a;
  need(whole.size() == xs.size());
  whole[static_cast<size_t>(axis)] *= 2;
  need(whole == xs);
  need(split.output(1) == sigmoid.input(0));
  need(ir.consumers(sigmoid).size() == 1 && ir.consumers(split).size() == 2);
  // the Mul multiplies the first half by the gate, in either order
  const std::string h = split.output(0), s = sigmoid.output(0);
  need(mul.n_inputs() == 2);
  need((mul.input(0) == h && mul.input(1) == s) || (mul.input(0) == s && mul.input(1) == h));
  need(inner_only(ir, {split, sigmoid, mul}, {mul.output(0)}));
  Node glu(make_node("Vonnix", {split.input(0)}, {mul.output(0)}, ir.node_name_join(sigmoid.name(), "_2glu"),
                       kw("axis", axis)));
  return answer(nodes, listed({glu}));
}

// A Vonnix of another rank or axis: Reshape to [before, axis, first after,
// the rest after], Vonnix over axis 1, Reshape back.
py::tuple _p_standardize_4d_glu(Ir& ir, py::list nodes, py::object quant_tab) {
  Node glu(nodes[0]);
  const int64_t stored = need(ir.attr<int64_t>(glu, "axis"));
  const Shape in = need(ir.shape(glu.input(0)));
  const Shape out = need(ir.shape(glu.output(0)));
  if (in.size() == 4 && stored == 1) return refuse();
  for (const Shape* s : {&in, &out})
    for (int64_t d : *s) need(d > 0);
  const size_t axis = static_cast<size_t>(need(norm_axis(stored, static_cast<int64_t>(in.size()))));
  Shape target{need(checked_prod(in, 0, axis)), in[axis], 1, 1};
  const size_t after = in.size() - axis - 1;
  if (after == 1) {
    target[3] = in[axis + 1];
  } else if (after >= 2) {
    target[2] = in[axis + 1];
    target[3] = need(checked_prod(in, axis + 2));
  }
  Builder g(ir);
  const std::string rs = g.op("Reshape", {glu.input(0), target});
  const std::string fresh = g.op("Vonnix", {rs}, kw("axis", 1));
  g.op("Reshape", {fresh, out}, py::dict(), outputs(glu.outputs()));
  return answer(listed({glu}), g.nodes());
}

}  // namespace vx::active
