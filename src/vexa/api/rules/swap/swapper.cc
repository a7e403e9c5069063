// The general two-operator swapper's frame: entry checks, dispatch to the
// per-pair cases, and the common tail that relinks the two copies.
//
// Pairs no case claims are exchanged as they stand only where that keeps the
// result: a Reshape or Transpose next to an operator that works element by
// element.
#include <algorithm>

#include "common.h"
#include "swap.h"
#include "swapper.h"

namespace vx::swap::swapper {

namespace {

// The pair's first node reads `name` only at its first input.
bool read_once(const Node& n, const std::string& name) {
  for (int i = 1; i < n.n_inputs(); ++i)
    if (n.input(i) == name) return false;
  return true;
}

// Entry checks; nothing is written here.
Frame enter(const Ir& ir, const py::object& nodes, const py::object& quant_tab) {
  const Node n0(nodes[py::int_(0)]), n1(nodes[py::int_(1)]);
  const std::string inp = n0.input(0), mid = n0.output(0), outp = n1.output(0);
  need(!inp.empty() && !mid.empty() && !outp.empty() && !n0.same(n1));
  need(n1.input(0) == mid);

  Nodes pre = ir.producers(inp);
  need(!pre.empty());
  // Linked through n1's first input alone; the tail removes n0, so nothing
  // else may read mid.
  need(read_once(n1, mid) && !ir.shared(mid, n1));
  const Shape inp_shape = need(ir.shape(inp)), mid_shape = need(ir.shape(mid));
  need(!inp_shape.empty() && !mid_shape.empty());
  std::optional<Shape> out_shape = ir.shape(outp);
  if (out_shape && out_shape->empty()) out_shape.reset();
  need(!(inp_shape.size() > 4 && mid_shape.size() <= 4));

  Frame f{ir, n0, n1, Node(), Node(), inp, mid, outp, std::move(pre), inp_shape, mid_shape, out_shape, std::nullopt, std::nullopt, false};
  if (n0.is("Reshape")) {
    need(!(inp_shape.size() != 4 && mid_shape.size() == 4));
    need(!contains(ir.raw().attr("node_swap_up"), py::str(n0.name())));
    // The tail gives the moved Reshape the pair's output shape: known, and
    // written into a constant shape input.
    need(out_shape.has_value() && n0.n_inputs() >= 2 && ir.is_const(n0.input(1)));
    f.target = target_constant(ir, *out_shape, f.target_allowzero);
  }
  need(!fused_with_producer(ir, inp, n1, quant_tab));

  f.new0 = n1.deep_copy();
  f.new1 = n0.deep_copy();
  return f;
}

// The per-pair case of the pair, or the plain exchange of a pair that
// commutes as it stands.
void dispatch(Frame& f) {
  const Node& a = f.n0;
  const Node& b = f.n1;
  if (a.is("Reshape") && is_one_of(b, {"BatchNormalization", "PRelu", "Add", "Mul", "Softmax", "exSoftmax13", "Pad",
                                       "Gather", "Slice"}))
    return reshape_first(f);
  if (a.is("Reshape") && b.is("Transpose")) return reshape_transpose(f);
  if (a.is("Reshape") && b.is("exDataConvert")) return reshape_dataconvert(f, true);
  if (a.is("exDataConvert") && b.is("Reshape")) return reshape_dataconvert(f, false);
  if (a.is("Transpose") && is_one_of(b, {"Mul", "Add"})) return transpose_operand(f);
  if (a.is("Transpose") && is_one_of(b, {"LpNormalization", "Gather"})) return transpose_axis(f);
  if (a.is("Transpose") && b.is("Slice")) return transpose_slice(f);
  if (is_one_of(a, {"Reshape", "Transpose", "Expand"}) && b.is("Cast")) return shape_op_cast(f, true);
  if (a.is("Cast") && is_one_of(b, {"Reshape", "Transpose", "Expand"})) return shape_op_cast(f, false);
  if (a.is("Gather") && is_one_of(b, {"Reshape", "Transpose"})) return gather_first(f);
  if (a.is("Slice") && b.is("Transpose")) return slice_transpose(f);
  if (a.is("Slice") && b.is("Reshape")) return slice_reshape(f);
  if (is_one_of(a, {"Softmax", "exSoftmax13"}) && b.is("Transpose")) return softmax_transpose(f);
  if (a.is("Mul") && b.is("Transpose")) return mul_transpose(f);
  const bool plain = (is_one_of(a, {"Reshape", "Transpose"}) && elementwise_type(b)) ||
                     (elementwise_type(a) && is_one_of(b, {"Reshape", "Transpose"}));
  need(plain);
}

// The new middle tensor: mid with "_new", then "_new1", "_new2", ... past
// the pair's own names and every name the graph already has.
std::string middle_name(const Frame& f) {
  const py::object in_use = f.ir.raw().attr("name_in_use");
  const auto taken = [&](const std::string& s) { return s == f.inp || s == f.outp || truthy(in_use(s)); };
  std::string name = f.mid + "_new";
  for (int k = 1; taken(name); ++k) name = f.mid + "_new" + std::to_string(k);
  return name;
}

py::tuple tail(Frame& f) {
  const Ir& ir = f.ir;
  f.new0.set_input(0, f.inp);
  const std::string mid_new = middle_name(f);
  f.new0.set_output(0, mid_new);
  f.new1.set_input(0, mid_new);
  f.new1.set_output(0, f.outp);

  if (f.new1.is("Reshape")) {
    store_for_reader(ir, f.new1, f.n0, 1, *f.target);
    if (f.target_allowzero) ir.set_attr(f.new1, "allowzero", int64_t{1});
  }
  if ((f.new0.is("Gather") || f.new1.is("Gather")) && (f.new0.is("Reshape") || f.new1.is("Reshape")) &&
      f.new_mid_outshape)
    ir.set_shape(mid_new, *f.new_mid_outshape, ir.dtype(f.outp), false);
  if (f.out_shape && f.mid_shape == *f.out_shape && ir.dtype(f.mid).equal(ir.dtype(f.outp)) &&
      !f.n1.is("Transpose"))
    ir.set_shape(mid_new, f.inp_shape, ir.dtype(f.inp));

  return answer(to_list({f.n0, f.n1}), to_list({f.new0, f.new1}));
}

}  // namespace

py::tuple _p_swap_two_op(const Ir& ir, const py::object& nodes, const py::object& quant_tab) {
  Frame f = enter(ir, nodes, quant_tab);
  dispatch(f);
  return tail(f);
}

}  // namespace vx::swap::swapper
