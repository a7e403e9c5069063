// Dims rules: operators on five and more dimensions lowered to four.
//
// Each rule keeps the operator (or, for Split and Concat on a merged run,
// replaces it) and puts Reshapes at the borders between the original tensors
// and the four-dimensional ones, so every reader keeps its tensor and shape.
// Every rule plans its whole rewrite before its first edit: a refusal leaves
// the graph as it was.
#include <algorithm>
#include <functional>
#include <map>
#include <numeric>

#include "common.h"
#include "dims.h"
#include "pure/squeeze.h"

namespace vx::dims {

namespace {

// A host helper as this module binds it, looked up at each call.

// squeeze_broadcast_dims(x, y): both shapes merged alike, one entry per run.
std::optional<std::pair<Shape, Shape>> merge_broadcast(const Shape& x, const Shape& y) {
  py::object r = own_attr("squeeze_broadcast_dims")(py::cast(x), py::cast(y));
  if (py::len(r) != 2) return std::nullopt;
  auto a = as<Shape>(r[py::int_(0)]);
  auto b = as<Shape>(r[py::int_(1)]);
  if (!a || !b || a->size() != b->size()) return std::nullopt;
  return std::make_pair(*a, *b);
}

// A constant's array, checked against its recorded shape.
py::array checked_const(const Ir& ir, const std::string& name) {
  Shape s = need(ir.shape(name));
  return need(const_of_shape(ir, name, s));
}

// A constant reshaped for `node` at input `pos`: under its own name when
// nothing else reads it, otherwise a reshaped copy under a name joined from
// its own and `suffix`.
void reshape_const(const Ir& ir, const Node& node, int pos, const py::array& value, const Shape& shape,
                   py::object quant_tab, const char* suffix = "_squeeze_nd") {
  std::string name = node.input(pos);
  py::object reshaped = value.attr("reshape")(py::cast(shape));
  if (!ir.shared(name, node)) {
    ir.set_const(name, reshaped);
    return;
  }
  std::string fresh = ir.oper_name_join(name, suffix);
  ir.set_const(fresh, reshaped);
  own_attr("copy_par")(quant_tab, fresh, name);
  node.set_input(pos, fresh);
}

// An operand brought to `shape`: a constant (its checked `value`) reshaped as
// above, anything else through a Reshape in front of `node`.
void reshape_operand(const Ir& ir, const Builder& g, const Node& node, int pos,
                     const std::optional<py::array>& value, const Shape& shape, py::object quant_tab) {
  if (value)
    reshape_const(ir, node, pos, *value, shape, quant_tab);
  else
    reshape_in_front(g, ir, node, pos, shape);
}

// The Transpose's shapes and permutation, checked to agree with each other.
struct TransposeIo {
  Shape in, out;
  Perm perm;
};
TransposeIo transpose_io(const Ir& ir, const Node& node) {
  TransposeIo t{need_shape(ir, node.input(0)), need_shape(ir, node.output(0)), {}};
  t.perm = need(ir.attr<Perm>(node, "perm"));
  auto moved = apply_perm(t.in, t.perm);
  need(moved && *moved == t.out);
  return t;
}

std::vector<int64_t> iota(size_t n) {
  std::vector<int64_t> v(n);
  std::iota(v.begin(), v.end(), int64_t{0});
  return v;
}

// The flattened constant without the entries that the lowering removes.
py::object take_flat(const py::array& a, const std::vector<int64_t>& kept) {
  return np().attr("take")(a.attr("reshape")(-1), int64_array(kept));
}

}  // namespace

// ---------------------------------------------------------------------------
// Five dimensions with a size-1 axis among the first two: that axis (axis_rm)
// is dropped from every five-dimensional input, lower-rank inputs are padded
// with leading 1s to four, attributes and constant inputs tied to dimensions
// are renumbered, and a Reshape behind each output restores its shape.

namespace {

enum class Role { Frame, Special, Alone };

struct FramePlan {
  const Ir& ir;
  const Node& node;
  std::string op;
  bool reduce = false;
  int64_t axis_rm = 0;
  std::map<int, py::object> consts;                 // rewritten constant inputs
  std::optional<int64_t> axis;                      // the axis attribute as stored
  std::optional<std::vector<int64_t>> reduce_axes;  // the reduce axes as the host gives them
};

bool has_axis_attr(const std::string& op) {
  for (const char* t : {"Split", "Concat", "Softmax", "exSoftmax13", "LogSoftmax", "TopK", "LpNormalization",
                        "GatherElements"})
    if (op == t) return true;
  return false;
}

Role role_of(const FramePlan& p, int pos) {
  if (pos == 0) return Role::Frame;
  const std::string& op = p.op;
  if (op == "Resize") return Role::Special;
  if (op == "Slice") return pos == 3 ? Role::Special : Role::Alone;
  if (op == "Pad") return pos == 1 ? Role::Special : Role::Alone;
  if (op == "ScatterND" || op == "GatherElements") return pos == 1 ? Role::Special : Role::Frame;
  if (op == "Split" || op == "TopK" || p.reduce) return Role::Alone;
  return Role::Frame;
}

[[noreturn]] void refuse_with(const std::string& msg) {
  log::e(msg);
  refuse_now();
}

// A list of begin and end values per dimension (pads, roi) without the pair of axis_rm.
std::vector<int64_t> pair_positions(const FramePlan& p, const std::string& name, size_t n) {
  auto kept = drop_pair(iota(n), p.axis_rm);
  if (!kept) refuse_with(fmt("The axis_rm = {} is out of range of 'pads' in '{}'!", p.axis_rm, name));
  need(n == 10);
  return *kept;
}

std::vector<int64_t> entry_positions(const FramePlan& p, const std::string& name, size_t n) {
  auto kept = drop_entry(iota(n), p.axis_rm);
  if (!kept) refuse_with(fmt("The axis_rm = {} is out of range of 'shape' in '{}'!", p.axis_rm, name));
  need(n == 5);
  return *kept;
}

// Checks of the operators that carry dimensions in attributes or constants,
// and the new values of those constants.
void check_operator(FramePlan& p) {
  const Ir& ir = p.ir;
  const Node& node = p.node;
  const std::string& op = p.op;
  const int64_t axis_rm = p.axis_rm;

  if (has_axis_attr(op)) {
    // The operator works along its axis: that axis cannot be the one removed.
    // Absent, it is the operator's default, written out with the new number.
    const std::optional<int64_t> dflt = default_axis(ir, op);
    p.axis = need(dflt ? ir.attr_or<int64_t>(node, "axis", *dflt) : ir.attr<int64_t>(node, "axis"));
    need(need(norm_axis(*p.axis, 5)) != axis_rm);
  }
  if (p.reduce) {
    p.reduce_axes = need(reduce_axes(ir, node));
    auto axes = need(norm_axes(*p.reduce_axes, 5, false));
    need(std::find(axes.begin(), axes.end(), axis_rm) == axes.end());
  }
  if (op == "Resize") {
    // roi, scales and sizes must list every dimension: over an `axes` list
    // they would keep naming five-dimensional axes.
    need(!ir.has_attr(node, "axes"));
    Shape in = need(ir.shape(node.input(0))), out = need(ir.shape(node.output(0)));
    need(in.size() == 5 && out.size() == 5);
    // Only the sizes at positions 0 and 3 may change.
    for (size_t k : {1, 2, 4}) need(out[k] != 0 && in[k] == out[k]);
    const char* what[] = {"roi", "scales", "sizes"};
    for (int k = 1; k <= 3; ++k) {
      std::string name = node.input(k);
      if (name.empty()) continue;
      if (!ir.is_const(name)) refuse_with(fmt("Only support constant '{}' in Resize!", what[k - 1]));
      py::array a = checked_const(ir, name);
      size_t n = static_cast<size_t>(a.size());
      p.consts[k] = take_flat(a, k == 1 ? pair_positions(p, name, n) : entry_positions(p, name, n));
    }
  } else if (op == "exDataConvert") {
    // A conversion at the model's boundary stays as it is.
    need(!ir.is_input(node.input(0)) && !ir.is_output(node.output(0)));
  } else if (op == "Slice") {
    std::string name = node.input(3);
    need(!name.empty());
    if (!ir.is_const(name)) refuse_with(fmt("Only support constant 'axes' in Slice '{}'!", node.name()));
    std::vector<int64_t> axes = need(ir.const_ints(name));
    auto normal = need(norm_axes(axes, 5, false));
    need(std::find(normal.begin(), normal.end(), axis_rm) == normal.end());
    std::vector<int64_t> renumbered = axes_without(axes, axis_rm);
    if (renumbered != axes)
      p.consts[3] = np().attr("array")(py::cast(renumbered), "dtype"_a = checked_const(ir, name).dtype());
  } else if (op == "Pad") {
    std::string name = node.input(1);
    if (!ir.is_const(name)) refuse_with(fmt("Only support constant 'pads' in Pad '{}'!", node.name()));
    py::array a = checked_const(ir, name);
    std::vector<int64_t> pads = need(ir.const_ints(name));
    std::vector<int64_t> kept = pair_positions(p, name, pads.size());
    // Pads must cover all five dimensions, and the removed one is not padded.
    need(node.input(3).empty());
    need(pads[static_cast<size_t>(axis_rm)] == 0 && pads[static_cast<size_t>(5 + axis_rm)] == 0);
    p.consts[1] = take_flat(a, kept);
  } else if (op == "ScatterND" || op == "GatherElements") {
    std::string name = node.input(1);
    need(ir.is_const(name));
    Shape idx = need(ir.shape(name));
    py::array a = checked_const(ir, name);
    const bool scatter = op == "ScatterND";
    const size_t r = idx.size();
    const int64_t k = r ? idx.back() : 0;
    if (r >= 3 && r <= 6 && idx[static_cast<size_t>(axis_rm)] == 1 && (!scatter || k > axis_rm)) {
      // ScatterND drops the coordinate along the removed dimension; both drop
      // the size-1 index axis that stood for it.
      py::object v = a;
      if (scatter) v = np().attr("delete")(v, axis_rm, "axis"_a = -1);
      p.consts[1] = np().attr("squeeze")(v, "axis"_a = axis_rm);
    } else if (axis_rm == 1 && r == 2 && (!scatter || k == 1)) {
      p.consts[1] = a;
    } else {
      refuse_with(fmt("Not support indices.shape = {} in {}({})!", idx, op, node.name()));
    }
  } else if (op == "MatMul") {
    for (const std::string& name : node.inputs()) {
      Shape s = need(ir.shape(name));
      if (s.size() < 3 || s.size() > 5)
        refuse_with(fmt("Not support shape_dims = {} for {} in MatMul!", s.size(), name));
    }
  }
}

// The four-dimensional shape that an input of the operator takes.
Shape frame_shape(const FramePlan& p, const Shape& in) {
  if (in.size() > 4) {
    // The removed axis has size 1 in every input that has it, or dropping it
    // would lose data.
    need(in.size() == 5 && in[static_cast<size_t>(p.axis_rm)] == 1);
    return need(drop_entry(in, p.axis_rm));
  }
  if (p.op == "MatMul") return in.size() == 3 ? Shape{1, in[0], in[1], in[2]} : in;
  return pad_left(in, 4);
}

}  // namespace

static py::tuple _p_squeeze_to_4d(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 1);
  Node node(nodes[0]);
  need(tabled_type("_p_squeeze_to_4d", node.op_type()));
  need(!empty_product(ir, node));
  FramePlan p{ir, node, node.op_type(), false, 0, {}, std::nullopt, std::nullopt};
  p.reduce = own_attr("REDUCE_OPS").contains(py::str(p.op));

  // The tensors that decide axis_rm: the data of a reduction, Split or Slice,
  // the outputs of anything else.
  Strings examined;
  if (p.reduce || p.op == "Split" || p.op == "Slice") {
    for (const std::string& t : node.inputs())
      if (!t.empty() && !ir.is_const(t)) examined.push_back(t);
  } else {
    examined = node.outputs();
  }
  need(!examined.empty());
  for (const std::string& t : examined) {
    const auto s = ir.shape(t);
    const auto axis = s ? unit_axis_5d(*s) : std::nullopt;
    if (!axis) return refuse();
    p.axis_rm = *axis;
  }
  // With dynamic input shapes only the leading axis is removed.
  need(!(ir.dynamic_shapes() && p.axis_rm != 0));
  check_operator(p);

  // The inputs, planned in order; a tensor read at several positions is
  // handled once and the others follow it.
  std::vector<std::function<void()>> edits;
  std::map<std::string, std::string> processed;  // input tensor -> the name that replaces it
  std::map<int, Shape> new_shapes;
  Builder g(ir);
  for (int i = 0; i < node.n_inputs(); ++i) {
    const std::string inp = node.input(i);
    if (processed.count(inp)) {
      edits.push_back([&, i, inp] { node.set_input(i, processed[inp]); });
      continue;
    }
    if (inp.empty()) continue;
    Role role = role_of(p, i);
    if (role == Role::Special && p.consts.count(i)) {
      py::object value = p.consts[i];
      edits.push_back([&, i, value] { store_const(ir, node, i, value, quant_tab, "_4d"); });
      continue;
    }
    if (role != Role::Frame) continue;
    Shape in = need(ir.shape(inp));
    Shape shape = frame_shape(p, in);
    new_shapes[i] = shape;
    if (ir.is_const(inp)) {
      if (in.empty() || shape == in) continue;
      py::array value = checked_const(ir, inp);
      edits.push_back([&, i, inp, value, shape] {
        if (ir.shared(inp, node)) {
          reshape_const(ir, node, i, value, shape, quant_tab, "_4d");
        } else {
          ir.set_shape(inp, shape);
        }
        processed[inp] = node.input(i);
      });
      processed[inp] = inp;  // reserved; the edit records the final name
    } else if (shape != in) {
      need(target_fits(ir, shape));
      edits.push_back([&, i, inp, shape] { processed[inp] = reshape_in_front(g, ir, node, i, shape); });
      processed[inp] = inp;
    }
  }

  if (p.op == "ScatterND" && p.consts.count(1)) {
    // The updates must fit the lowered data and indices.
    Shape data = new_shapes.count(0) ? new_shapes[0] : Shape{};
    Shape idx = p.consts[1].attr("shape").cast<Shape>();
    need(!idx.empty() && new_shapes.count(2));
    int64_t k = idx.back();
    need(k >= 0 && static_cast<size_t>(k) <= data.size());
    Shape want(idx.begin(), idx.end() - 1);
    want.insert(want.end(), data.begin() + k, data.end());
    need(new_shapes[2] == want);
  }

  // Outputs: each gets a Reshape back to its recorded shape.  One without a
  // shape is left alone only when nothing reads it; one of empty extents that
  // nothing reads has a recorded shape all the same, which the Reshape keeps true.
  std::vector<std::pair<int, Shape>> outs;
  for (int i = 0; i < node.n_outputs(); ++i) {
    std::string o = node.output(i);
    if (truthy(ir.raw().attr("is_invalid")(o))) {
      need(o.empty() || (ir.consumers(o).empty() && !ir.is_output(o)));
      if (o.empty() || !ir.shape(o)) continue;
    }
    outs.emplace_back(i, need(ir.shape(o)));
    need(target_fits(ir, outs.back().second));
  }

  // The rewrite.  `processed` is rebuilt with the final names as it goes.
  processed.clear();
  for (auto& edit : edits) edit();
  if (p.axis) {
    int64_t axis_new = axes_without({*p.axis}, p.axis_rm)[0];
    if (axis_new != *p.axis) ir.set_attr(node, "axis", axis_new);
  }
  if (p.reduce_axes) {
    std::vector<int64_t> axes = axes_without(*p.reduce_axes, p.axis_rm);
    if (axes != *p.reduce_axes) own_attr("set_reduce_axes")(ir.raw(), node.py(), py::cast(axes));
    // The four-dimensional reduction keeps its dimensions; the Reshape behind
    // gives the recorded output shape.
    if (ir.attr<int64_t>(node, "keepdims") == int64_t{0}) ir.set_attr(node, "keepdims", 1);
  }
  for (auto& [i, shape] : outs) reshape_behind(g, ir, node, i, shape);
  return answer(py::list(), g.nodes());
}

// ---------------------------------------------------------------------------
// Add, Mul, Sub and Div of five or more dimensions: the leading dimensions
// stay, the trailing ones merge as far as their broadcast pattern allows.
static py::tuple _p_squeeze_nd_elementwise_op(Ir& ir, py::list nodes, py::object quant_tab) {
  Node nod(nodes[0]);
  need(tabled_type("_p_squeeze_nd_elementwise_op", nod.op_type()));
  need(zero_sizes_fit(ir, {nod}));
  need(nod.n_inputs() == 2);
  const auto known0 = ir.shape(nod.input(0)), known1 = ir.shape(nod.input(1));
  if (!known0 || !known1) return refuse();
  const auto known_out = ir.shape(nod.output(0));
  if (!known_out) return refuse();
  const Shape& out = *known_out;
  if (out.size() <= 4 || known0->size() > out.size() || known1->size() > out.size()) return refuse();
  Shape in0 = pad_left(*known0, out.size());
  Shape in1 = pad_left(*known1, out.size());
  need(broadcast(in0, in1) == out);

  // Keep 3 - i leading dimensions and merge the rest into i + 1, for i = 0..3.
  std::optional<std::pair<Shape, Shape>> merged;
  size_t keep = 0;
  for (size_t i = 0; i < 4 && !merged; ++i) {
    keep = 3 - i;
    auto m = need(merge_broadcast(Shape(in0.begin() + keep, in0.end()), Shape(in1.begin() + keep, in1.end())));
    if (m.first.size() == i + 1) merged = m;
  }
  need(merged.has_value());
  Shape new0(in0.begin(), in0.begin() + keep), new1(in1.begin(), in1.begin() + keep);
  new0.insert(new0.end(), merged->first.begin(), merged->first.end());
  new1.insert(new1.end(), merged->second.begin(), merged->second.end());
  need(prod(new0) == prod(in0) && prod(new1) == prod(in1));
  const Shape* shapes[] = {&new0, &new1};
  std::optional<py::array> values[2];
  for (int k = 0; k < 2; ++k)
    if (ir.is_const(nod.input(k))) values[k] = checked_const(ir, nod.input(k));

  Builder g(ir);
  for (int k = 0; k < 2; ++k) reshape_operand(ir, g, nod, k, values[k], *shapes[k], quant_tab);
  reshape_behind(g, ir, nod, 0, out);
  return answer(py::list(), g.nodes());
}

// ---------------------------------------------------------------------------
// Expand of five or more dimensions: the trailing dimensions stay, the leading
// ones merge as far as the broadcast from data to output allows.
static py::tuple _p_squeeze_nd_expand(Ir& ir, py::list nodes, py::object quant_tab) {
  Node expand(nodes[0]);
  need(tabled_type("_p_squeeze_nd_expand", expand.op_type()));
  need(zero_sizes_fit(ir, {expand}));
  Shape in = need_shape(ir, expand.input(0)), out = need_shape(ir, expand.output(0));
  need(in.size() > 4);
  need(!ir.is_const(expand.input(0)));
  // Data and output are paired position by position, and the target shape
  // becomes a constant of the rule's making.
  need(in.size() == out.size() && ir.is_const(expand.input(1)));
  for (size_t k = 0; k < in.size(); ++k) need(in[k] == out[k] || in[k] == 1);

  std::optional<std::pair<Shape, Shape>> merged;
  size_t split = 0;
  for (size_t keep : {3, 2, 1, 0}) {
    split = in.size() - keep;
    auto m = need(merge_broadcast(Shape(in.begin(), in.begin() + split), Shape(out.begin(), out.begin() + split)));
    if (m.first.size() == 4 - keep) {
      merged = m;
      break;
    }
  }
  need(merged.has_value());
  Shape new_in = merged->first, new_out = merged->second;
  new_in.insert(new_in.end(), in.begin() + split, in.end());
  new_out.insert(new_out.end(), out.begin() + split, out.end());

  Builder g(ir);
  reshape_in_front(g, ir, expand, 0, new_in);
  store_const(ir, expand, 1, int64_array(new_out), quant_tab, "_squeeze_nd");
  reshape_behind(g, ir, expand, 0, out);
  return answer(py::list(), g.nodes());
}

// ---------------------------------------------------------------------------
// MatMul with five or more output dimensions: the last three (failing that,
// two) dimensions of each operand stay, their batch parts merge pairwise.
static py::tuple _p_squeeze_nd_matmul(Ir& ir, py::list nodes, py::object quant_tab) {
  Node matmul(nodes[0]);
  need(tabled_type("_p_squeeze_nd_matmul", matmul.op_type()));
  need(!empty_product(ir, matmul));
  need(matmul.n_inputs() == 2);
  Shape out = need_shape(ir, matmul.output(0));
  if (out.size() < 5) return refuse();
  Shape in[2];
  std::optional<py::array> values[2];
  for (int k = 0; k < 2; ++k) {
    const std::string name = matmul.input(k);
    in[k] = need(ir.shape(name));
    if (ir.is_const(name)) values[k] = checked_const(ir, name);
    // A one-dimensional operand changes what MatMul computes once it is reshaped.
    need(in[k].size() >= 2 && in[k].size() <= out.size());
    in[k] = pad_left(in[k], out.size());
  }
  const size_t n = out.size();
  auto batch = broadcast(Shape(in[0].begin(), in[0].end() - 2), Shape(in[1].begin(), in[1].end() - 2));
  need(batch && Shape(out.begin(), out.end() - 2) == *batch);
  need(in[0][n - 1] == in[1][n - 2] && out[n - 2] == in[0][n - 2] && out[n - 1] == in[1][n - 1]);

  std::optional<std::pair<Shape, Shape>> merged;
  size_t keep = 0;
  for (size_t k : {3, 2}) {
    keep = k;
    auto m = need(merge_broadcast(Shape(in[0].begin(), in[0].end() - k), Shape(in[1].begin(), in[1].end() - k)));
    if (m.first.size() == 4 - k) {
      merged = m;
      break;
    }
  }
  need(merged.has_value());
  Shape shapes[2] = {merged->first, merged->second};
  for (int k = 0; k < 2; ++k) shapes[k].insert(shapes[k].end(), in[k].end() - keep, in[k].end());

  Builder g(ir);
  for (int k = 0; k < 2; ++k) reshape_operand(ir, g, matmul, k, values[k], shapes[k], quant_tab);
  reshape_behind(g, ir, matmul, 0, out);
  return answer(py::list(), g.nodes());
}

// ---------------------------------------------------------------------------
// exSoftmax13, single-axis ReduceSum and TopK on five or more dimensions: the
// axis dimension stays, size-1 dimensions go and the others merge around it.
static py::tuple _p_squeeze_nd_axis_op(Ir& ir, py::list nodes, py::object quant_tab) {
  Node op(nodes[0]);
  need(tabled_type("_p_squeeze_nd_axis_op", op.op_type()));
  need(zero_sizes_fit(ir, {op}));
  Shape in = need_shape(ir, op.input(0));
  Shape out = need_shape(ir, op.output(0));
  need(in.size() > 4);
  const bool reduce = op.is("ReduceSum");
  int64_t axis = 0;
  if (reduce) {
    std::vector<int64_t> axes = need(reduce_axes(ir, op));
    need(axes.size() == 1);
    axis = axes[0];
  } else {
    need(op.is("exSoftmax13") || op.is("TopK"));
    axis = need(ir.attr_or<int64_t>(op, "axis", -1));
  }
  std::optional<Shape> indices_out;
  if (op.is("TopK")) {
    need(op.n_outputs() == 2);
    indices_out = need_shape(ir, op.output(1));
  }
  AxisView view = need(view_along_axis(in, axis));

  Builder g(ir);
  reshape_in_front(g, ir, op, 0, view.shape);
  reshape_behind(g, ir, op, 0, out);
  if (reduce) {
    own_attr("set_reduce_axes")(ir.raw(), op.py(), py::cast(std::vector<int64_t>{view.axis}));
  } else {
    ir.set_attr(op, "axis", view.axis);
    if (indices_out) reshape_behind(g, ir, op, 1, *indices_out);
  }
  return answer(py::list(), g.nodes());
}

// ---------------------------------------------------------------------------
// BatchNormalization on six or more dimensions works per channel alike on
// everything behind the channel: [N, C, D2, D3, ...] is seen as [N, C, 1, D2*D3*...].
static py::tuple _p_squeeze_nd_channelwise_op(Ir& ir, py::list nodes, py::object quant_tab) {
  Node nod(nodes[0]);
  need(tabled_type("_p_squeeze_nd_channelwise_op", nod.op_type()));
  need(zero_sizes_fit(ir, {nod}));
  Shape in = need_shape(ir, nod.input(0));
  Shape out = need_shape(ir, nod.output(0));
  need(in.size() > 5 && is_static(in));
  Shape shape{in[0], in[1], 1, prod(in, 2)};
  std::optional<py::array> value;
  if (ir.is_const(nod.input(0))) value = checked_const(ir, nod.input(0));

  Builder g(ir);
  reshape_operand(ir, g, nod, 0, value, shape, quant_tab);
  reshape_behind(g, ir, nod, 0, out);
  return answer(py::list(), g.nodes());
}

// ---------------------------------------------------------------------------
// Split or Concat on five or more dimensions: a run of rank - 3 axes holding
// the axis merges into one, and the node works on that dimension with every
// size multiplied by the rest of the run.  The run that starts at the axis
// needs nothing more; any other one needs the host's reordering Gather.
static py::tuple _p_merge_dims_and_convert_ND_to_4D(Ir& ir, py::list nodes, py::object quant_tab) {
  Node nod(nodes[0]);
  need(zero_sizes_fit(ir, {nod}));
  const bool split = nod.is("Split");
  need(split || nod.is("Concat"));
  need(nod.n_inputs() >= 1 && nod.n_outputs() >= 1);
  std::vector<Shape> in_shapes, out_shapes;
  for (int i = 0; i < (split ? 1 : nod.n_inputs()); ++i) {
    auto s = ir.shape(nod.input(i));
    if (!s || s->size() <= 4) return refuse();
    in_shapes.push_back(std::move(*s));
  }
  for (int i = 0; i < nod.n_outputs(); ++i) {
    auto s = ir.shape(nod.output(i));
    if (!s || s->size() <= 4) return refuse();
    out_shapes.push_back(std::move(*s));
  }
  const int64_t axis = need(ir.attr<int64_t>(nod, "axis"));
  const Shape refer = split ? in_shapes[0] : out_shapes[0];
  MergedRun run = need(run_around(refer, axis));
  const size_t ax = static_cast<size_t>(axis);

  // The sizes along the axis, and every piece is the whole but for its axis.
  std::vector<int64_t> chunk_size;
  const std::vector<Shape>& pieces = split ? out_shapes : in_shapes;
  if (split) {
    chunk_size = need(ir.const_ints(nod.input(1)));
    need(chunk_size.size() == out_shapes.size());
  } else {
    for (const Shape& s : in_shapes) chunk_size.push_back(s.size() > ax ? s[ax] : -1);
  }
  need(std::accumulate(chunk_size.begin(), chunk_size.end(), int64_t{0}) == refer[ax]);
  for (size_t k = 0; k < pieces.size(); ++k) {
    Shape whole = pieces[k];
    need(whole.size() == refer.size() && whole[ax] == chunk_size[k]);
    whole[ax] = refer[ax];
    need(whole == refer);
  }

  py::object answer_of = own_attr("gen_gather_for_change_split_shape")(
      py::cast(refer), py::cast(run.shape), axis, run.start, py::cast(chunk_size), "op_type"_a = nod.op_type());
  need(py::len(answer_of) == 3);
  py::object gather_axis = answer_of[py::int_(0)];
  need(!gather_axis.is_none());
  const int64_t g_axis = need(as<int64_t>(gather_axis));
  const std::vector<int64_t> g_index = need(as<std::vector<int64_t>>(answer_of[py::int_(1)]));
  const bool before = truthy(answer_of[py::int_(2)]);
  const bool need_gather = !std::is_sorted(g_index.begin(), g_index.end());

  int64_t other = 1;
  for (int64_t a = run.start; a < run.start + run.length; ++a)
    if (a != axis) other *= refer[static_cast<size_t>(a)];
  std::vector<int64_t> new_chunk;
  for (int64_t c : chunk_size) new_chunk.push_back(c * other);

  Builder g(ir);
  auto gather = [&](const std::string& t, const OpOpts& opts = OpOpts()) {
    return g.op("Gather", {t, g_index}, kw("axis", g_axis), opts);
  };
  const std::string name = ir.node_name_join(nod.name(), "_to4D");
  if (split) {
    Strings outs;
    for (const std::string& o : nod.outputs()) outs.push_back(ir.node_name_join(o, "_rs"));
    std::string t = nod.input(0);
    if (before && need_gather) t = gather(t);
    t = reshape_to(g, ir, t, run.shape);
    if (!before && need_gather) t = gather(t);
    // (Split sizes are an input, as in the matched node.)
    g.op("Split", {t, new_chunk}, kw("axis", run.start), named(name, outputs(outs)));
    for (size_t k = 0; k < outs.size(); ++k)
      reshape_to(g, ir, outs[k], out_shapes[k], outputs(Strings{nod.output(static_cast<int>(k))}));
  } else {
    std::vector<In> ins;
    for (int k = 0; k < nod.n_inputs(); ++k) {
      Shape s = run.shape;
      s[static_cast<size_t>(run.start)] = new_chunk[static_cast<size_t>(k)];
      std::string t = ir.node_name_join(nod.input(k), "_rs");
      reshape_to(g, ir, nod.input(k), s, outputs(Strings{t}));
      ins.emplace_back(t);
    }
    const Strings result{nod.output(0)};
    std::string t = g.op("Concat", ins, kw("axis", run.start), named(name));
    if (before && need_gather) t = gather(t);
    if (!before && need_gather) {
      t = reshape_to(g, ir, t, out_shapes[0]);
      gather(t, outputs(result));
    } else {
      reshape_to(g, ir, t, out_shapes[0], outputs(result));
    }
  }
  return answer(nodes, g.nodes());
}

// ---------------------------------------------------------------------------
// Transpose of five or more dimensions whose output has size-1 dimensions:
// those go, the leading ones first, while more than four dimensions remain.
static py::tuple _p_squeeze_1_in_nd(Ir& ir, py::list nodes, py::object quant_tab) {
  Node nod(nodes[0]);
  need(zero_sizes_fit(ir, {nod}));
  Shape in = need_shape(ir, nod.input(0)), out = need_shape(ir, nod.output(0));
  if (out.size() <= 4 || std::find(out.begin(), out.end(), 1) == out.end()) return refuse();
  need(nod.is("Transpose"));
  TransposeIo io = transpose_io(ir, nod);
  TransposeView view = need(drop_unit_dims(io.in, io.perm, io.out));
  std::optional<py::array> value;
  if (ir.is_const(nod.input(0))) value = checked_const(ir, nod.input(0));

  ir.set_attr(nod, "perm", view.perm);
  Builder g(ir);
  reshape_operand(ir, g, nod, 0, value, view.in_shape, quant_tab);
  reshape_behind(g, ir, nod, 0, io.out);
  return answer(py::list(), g.nodes());
}

// ---------------------------------------------------------------------------
// Transpose of five or more dimensions: input axes that stay neighbours in the
// same order merge, the leading ones first, until four dimensions remain.
static py::tuple _p_squeeze_nd_transpose(Ir& ir, py::list nodes, py::object quant_tab) {
  Node transpose(nodes[0]);
  need(tabled_type("_p_squeeze_nd_transpose", transpose.op_type()));
  need(zero_sizes_fit(ir, {transpose}));
  TransposeIo io = transpose_io(ir, transpose);
  if (io.in.size() < 5) return refuse();
  TransposeView view = need(merge_contiguous(io.in, io.perm));

  Builder g(ir);
  reshape_in_front(g, ir, transpose, 0, view.in_shape);
  ir.set_attr(transpose, "perm", view.perm);
  reshape_behind(g, ir, transpose, 0, io.out);
  return answer(py::list(), g.nodes());
}

// ---------------------------------------------------------------------------
static py::tuple _p_squeeze_to_4d_transpose(Ir& ir, py::list nodes, py::object quant_tab) {
  Node nod(nodes[0]);
  need(nod.is("Transpose"));
  need(zero_sizes_fit(ir, {nod}));
  TransposeIo io = transpose_io(ir, nod);
  need(io.in.size() == 5);
  TransposeView view = need(five_to_four(io.in, io.perm));

  ir.set_attr(nod, "perm", view.perm);
  auto reshape = [&](const std::string& suffix, const std::string& data, const Shape& shape,
                     const std::string& result) {
    std::string name = ir.node_name_join(nod.name(), suffix);
    std::string shape_name = ir.node_name_join(name, "_shape");
    ir.set_const(shape_name, int64_array(shape));
    return make_node("Reshape", {data, shape_name}, {result}, name, reshape_attrs(ir, shape));
  };
  const std::string in = nod.input(0), out = nod.output(0);
  const std::string out_name = ir.node_name_join(in, "_shape4" + nod.name());
  py::object reshape0 = reshape("_squeeze0", in, view.in_shape, out_name);
  nod.set_input(0, out_name);
  const std::string in_name = ir.node_name_join(out, "_shape4");
  py::object reshape1 = reshape("_squeeze1", in_name, io.out, out);
  nod.set_output(0, in_name);
  py::list add;
  add.append(reshape0);
  add.append(reshape1);
  return answer(py::list(), add);
}

void register_rank_lower(py::module_& m) {
  def_rule(m, "_p_squeeze_to_4d", _p_squeeze_to_4d,
           "Lower a five-dimensional operator with a size-1 axis among its first two to four dimensions.\n\n"
           "The size-1 axis is dropped from every five-dimensional input (a Reshape, or a new recorded shape\n"
           "for a constant), lower-rank inputs are padded with leading 1s to four dimensions, axes, pads,\n"
           "roi, scales, sizes and indices are renumbered, and a Reshape behind every output restores its\n"
           "shape.  The operator stays in the graph, edited in place.");
  def_rule(m, "_p_squeeze_nd_elementwise_op", _p_squeeze_nd_elementwise_op,
           "Lower an Add, Mul, Sub or Div of five or more dimensions to four by merging trailing\n"
           "dimensions that broadcast alike.");
  def_rule(m, "_p_squeeze_nd_channelwise_op", _p_squeeze_nd_channelwise_op,
           "Lower a BatchNormalization of six or more dimensions to [N, C, 1, rest].");
  def_rule(m, "_p_squeeze_nd_matmul", _p_squeeze_nd_matmul,
           "Lower a MatMul with five or more output dimensions to four by merging its batch dimensions.");
  def_rule(m, "_p_squeeze_nd_expand", _p_squeeze_nd_expand,
           "Lower an Expand of five or more dimensions to four by merging leading dimensions that\n"
           "broadcast alike.");
  def_rule(m, "_p_squeeze_nd_axis_op", _p_squeeze_nd_axis_op,
           "Lower an exSoftmax13, single-axis ReduceSum or TopK of five or more dimensions to four:\n"
           "size-1 dimensions are dropped, then the dimensions around the axis merged.");
  def_rule(m, "_p_merge_dims_and_convert_ND_to_4D", _p_merge_dims_and_convert_ND_to_4D,
           "Replace a Split or Concat of five or more dimensions by a four-dimensional one on a merged\n"
           "run of dimensions holding the axis, between Reshapes (and a reordering Gather when the run\n"
           "does not start at the axis).");
  def_rule(m, "_p_squeeze_1_in_nd", _p_squeeze_1_in_nd,
           "Remove size-1 dimensions from a Transpose of five or more dimensions, the leading ones first,\n"
           "never going below four dimensions.");
  def_rule(m, "_p_squeeze_nd_transpose", _p_squeeze_nd_transpose,
           "Lower a Transpose of five or more dimensions to four by merging input axes that stay\n"
           "neighbours in the same order through the permutation.");
  def_rule(m, "_p_squeeze_to_4d_transpose", _p_squeeze_to_4d_transpose,
           "Lower one five-dimensional Transpose to four dimensions.\n\n"
           "Matches: Transpose.  When the input has a size-1 dimension the first one is dropped;\n"
           "otherwise the first pair of input axes that stays side by side in the output is merged.\n"
           "A Reshape in front and one behind keep the graph equivalent.\n\n"
           "Superseded by the rule of squeeze_nd_transpose; disabled for now (in no rule table).");
}

}  // namespace vx::dims
