// Clamping chains merged into one Clip or Relu:
//   Relu(Relu(x))              Relu(x)
//   Relu(Clip(x, lo, hi))      Clip(x, max(lo, 0), hi), for hi >= 0
//   Clip(Clip(x, a, b), c, d)  Clip(x, max(a, c), min(b, d))
//   Relu(Min(x, c)), Min(Relu(x), c)            Clip(x, 0, c), c > 0
//   Max(Min(x, a), b), Min(Max(x, b), a)        Clip(x, b, a), b <= a
//   Where(x > a, a, x)         Clip(x, open, a); Less: Clip(x, a, open)
#include <climits>
#include <cmath>

#include "active.h"
#include "common.h"

namespace vx::active {

namespace {

// The first node's output 0 is read by `second` alone and is no graph output.
void need_only_reader(const Ir& ir, const Node& first, const Node& second) {
  need(read_only_by(ir, first.output(0), second));
}

// A zero-dimensional array of `value` in `dtype`.
py::object scalar_of(double value, py::handle dtype) {
  return np().attr("asarray")(value, "dtype"_a = dtype);
}

}  // namespace

// Relu(Relu(x)) = Relu(x).
py::tuple _p_fuse_two_relu(Ir& ir, py::list nodes, py::object quant_tab) {
  Node first(nodes[0]), second(nodes[1]);
  need(second.input(0) == first.output(0));
  need_only_reader(ir, first, second);
  Node relu(make_node("Relu", first.inputs(), second.outputs(), first.name()));
  return answer(nodes, listed({relu}));
}

// A Relu after a Clip whose upper bound is at least 0 changes nothing the
// Clip cannot do with its lower bound raised to 0: the Clip takes over.
py::tuple _p_fuse_relu_into_clip(Ir& ir, py::list nodes, py::object quant_tab) {
  Node clip(nodes[0]), relu(nodes[1]);
  need(relu.input(0) == clip.output(0));
  need_only_reader(ir, clip, relu);
  // no upper bound: unbounded; a computed one cannot be told
  if (!clip.input(2).empty()) {
    const double hi = need(single_value(ir, clip.input(2)));
    need(hi >= 0.0);
  }
  const double lo = need(single_value(ir, clip.input(1)));
  need(!std::isnan(lo));
  if (lo < 0.0) {
    // Clip's bounds share the data's element type
    py::array old = need(ir.get_const(clip.input(1)));
    const std::string slot = constants::const_slot(ir, clip, 1, "_relu");
    ir.set_const(slot, scalar_of(0.0, old.dtype()));
    if (slot != clip.input(1)) clip.set_input(1, slot);
  }
  clip.set_output(0, relu.output(0));
  return answer(listed({relu}), py::list());
}

// Two Clips with constant bounds are one Clip of the narrower range.
py::tuple _p_fuse_two_clip(Ir& ir, py::list nodes, py::object quant_tab) {
  Node first(nodes[0]), second(nodes[1]);
  need(first.output(0) == second.input(0));
  need(ir.consumers(first).size() == 1 && !ir.is_output(first.output(0)));
  const double lo1 = need(single_value(ir, first.input(1))), hi1 = need(single_value(ir, first.input(2)));
  const double lo2 = need(single_value(ir, second.input(1))), hi2 = need(single_value(ir, second.input(2)));
  for (double v : {lo1, hi1, lo2, hi2}) need(!std::isnan(v));
  const std::string lo = lo1 > lo2 ? first.input(1) : second.input(1);
  const std::string hi = hi1 < hi2 ? first.input(2) : second.input(2);
  // disjoint ranges: the chain gives the nearer bound of the second Clip,
  // one Clip with crossed bounds its upper one
  need(std::max(lo1, lo2) <= std::min(hi1, hi2));
  Node merged(make_node("Clip", {first.input(0), lo, hi}, {second.output(0)}, second.name()));
  return answer(nodes, listed({merged}));
}

// Relu and Min(x, c) in either order: Clip(x, 0, c).
py::tuple convert_min_relu_to_clip(Ir& ir, const Node& min, const Node& relu) {
  need(min.n_inputs() == 2);
  auto in0 = ir.get_const(min.input(0));
  auto in1 = ir.get_const(min.input(1));
  need(in0.has_value() != in1.has_value());
  const py::array c = in0 ? *in0 : *in1;
  const std::string data = in0 ? min.input(1) : min.input(0);
  // Relu(Min(x, c)) is 0 everywhere for c <= 0
  const double v = need(as<double>(need(single_element(c))));
  need(v > 0.0);
  std::string from, to;
  if (reads(relu, min.output(0))) {
    need_only_reader(ir, min, relu);
    from = data;
    to = relu.output(0);
  } else if (reads(min, relu.output(0))) {
    need_only_reader(ir, relu, min);
    from = relu.input(0);
    to = min.output(0);
  } else {
    return refuse();
  }
  need_no_wider(ir, from, {in0 ? min.input(0) : min.input(1)});
  const py::object dtype = c.dtype();
  py::object lower = np().attr("zeros")(1, "dtype"_a = dtype);
  py::object upper = c.attr("reshape")(1);
  Builder g(ir);
  g.op("Clip", {from, py::array(lower), py::array(upper)}, py::dict(), named(relu.name(), outputs(to)));
  return answer(listed({min, relu}), g.nodes());
}

// Min(x, a) and Max(x, b) in either order: Clip(x, b, a) for b <= a.
py::tuple convert_min_max_to_clip(Ir& ir, const Node& min, const Node& max) {
  need(min.n_inputs() == 2 && max.n_inputs() == 2);
  auto split = [&](const Node& n, std::string& c, std::string& d) {
    Strings cs, ds;
    for (const std::string& i : n.inputs()) (ir.is_const(i) ? cs : ds).push_back(i);
    need(cs.size() == 1 && ds.size() == 1);
    c = cs[0];
    d = ds[0];
  };
  std::string min_c, min_d, max_c, max_d;
  split(min, min_c, min_d);
  split(max, max_c, max_d);
  std::string data;
  Node last;
  if (reads(max, min.output(0))) {
    need_only_reader(ir, min, max);
    data = min_d;
    last = max;
  } else if (reads(min, max.output(0))) {
    need_only_reader(ir, max, min);
    data = max_d;
    last = min;
  } else {
    return refuse();
  }
  const double hi = need(single_value(ir, min_c));
  const double lo = need(single_value(ir, max_c));
  need(!std::isnan(hi) && !std::isnan(lo) && lo <= hi);
  need_no_wider(ir, data, {min_c, max_c});
  // each bound in the element type recorded for the constant it comes from
  auto bound = [&](const std::string& c) {
    py::object v = need(single_element(need(ir.get_const(c)))).attr("item")();
    return py::array(np().attr("asarray")(v, "dtype"_a = ir.dtype(c)));
  };
  Builder g(ir);
  g.op("Clip", {data, bound(max_c), bound(min_c)}, py::dict(),
       named(ir.node_name_join(min.name(), "_2clip"), outputs(last.output(0))));
  return answer(listed({min, max}), g.nodes());
}

py::tuple _p_replace_min_max_by_clip(Ir& ir, py::list nodes, py::object quant_tab) {
  return convert_min_max_to_clip(ir, Node(nodes[0]), Node(nodes[1]));
}

py::tuple _p_replace_max_min_by_clip(Ir& ir, py::list nodes, py::object quant_tab) {
  return convert_min_max_to_clip(ir, Node(nodes[1]), Node(nodes[0]));
}

py::tuple _p_replace_min_relu_by_clip(Ir& ir, py::list nodes, py::object quant_tab) {
  return convert_min_relu_to_clip(ir, Node(nodes[0]), Node(nodes[1]));
}

py::tuple _p_replace_relu_min_by_clip(Ir& ir, py::list nodes, py::object quant_tab) {
  return convert_min_relu_to_clip(ir, Node(nodes[1]), Node(nodes[0]));
}

namespace {

// The open bound of a compare-and-Where clamp: +-65536, or the extreme of an
// integer type too narrow for it (the conversion would wrap).
py::object open_bound(py::handle dtype, bool upper) {
  const double v = upper ? 65536.0 : -65536.0;
  const std::string kind = py::getattr(dtype, "kind").cast<std::string>();
  if (kind == "i" || kind == "u") {
    py::object info = np().attr("iinfo")(dtype);
    const double lo = info.attr("min").cast<double>(), hi = info.attr("max").cast<double>();
    return scalar_of(std::min(std::max(v, lo), hi), dtype);
  }
  return scalar_of(v, dtype);
}

}  // namespace

// Where(x > a, a, x) is Clip(x, open, a), Where(x < a, a, x) is Clip(x, a, open)
// (and the same for >= and <=): x[x > a] = a as exporters write it.
py::tuple _p_fuse_logic_where_to_clip(Ir& ir, py::list nodes, py::object quant_tab) {
  Node logic(nodes[0]), where(nodes[1]);
  const bool greater = logic.is("Greater") || logic.is("GreaterOrEqual");
  need(greater || logic.is("Less") || logic.is("LessOrEqual"));
  need(logic.n_inputs() == 2 && where.n_inputs() == 3);
  const std::string x = logic.input(0);
  need(x == where.input(2) && ir.consumers(logic).size() == 1);
  need(where.input(0) == logic.output(0) && !ir.is_output(logic.output(0)));
  py::array a = need(ir.get_const(logic.input(1)));
  py::array w = need(ir.get_const(where.input(1)));
  need(need(single_element(a)).equal(need(single_element(w))));
  // the Clip keeps x's shape, where the Where broadcast x against the constant
  const Shape xs = need(ir.shape(x));
  need(ir.shape(where.output(0)) == xs);

  // the comparison constant becomes a scalar bound, under a name of its own
  // when something else reads it
  std::string bound = logic.input(1);
  if (constants::const_shared(ir, logic, 1)) {
    bound = ir.node_name_join(logic.input(1), "_scalar");
    ir.set_const(bound, a.attr("reshape")(py::tuple()));
  } else {
    ir.set_shape(bound, Shape{});
  }
  const py::array open(open_bound(a.dtype(), !greater));
  Builder g(ir);
  const OpOpts opts = named(ir.node_name_join(logic.name(), "_2clip"), outputs(where.output(0)));
  if (greater)
    g.op("Clip", {x, open, bound}, py::dict(), opts);
  else
    g.op("Clip", {x, bound, open}, py::dict(), opts);
  return answer(nodes, g.nodes());
}

}  // namespace vx::active
