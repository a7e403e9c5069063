// Dims rules: channel alignment and layout adjustment.
//
// The accelerator runs a channel Split or Concat on the device only when the
// channel count of every piece but the last is a multiple of the target's
// alignment; 1x1 convolutions that copy channels into a padded layout and back
// make them so.  The other rules avoid a channel of size 1 (which is slow) by
// moving only size-1 axes, move a channel Concat to another axis, move a
// Transpose below an element-wise node, and turn the NHWC operators of models
// exported from TensorFlow into NCHW ones.
#include "common.h"
#include "dims.h"
#include "pure/layout.h"

#include <algorithm>
#include <map>

namespace vx::dims {

namespace {

using layout::Ints;

py::object host_fn(const char* module, const char* name) { return host_attr(module, name); }

int64_t channel_align(const Ir& ir) {
  auto align = as<int64_t>(host_fn("vexa.api.vexa_utils", "align_sub_c")(ir.raw()));
  need(align && *align > 0);
  return *align;
}

void copy_par(py::object quant_tab, const std::string& new_name, const std::string& name) {
  host_fn("vexa.api.rules.utils", "copy_par")(quant_tab, new_name, name);
}

bool reshape_is_bypass(const Ir& ir, const Shape& in, const Shape& out) {
  return truthy(host_fn("vexa.api.rules.utils", "reshape_is_bypass")(ir.raw(), py::cast(in), py::cast(out)));
}

py::dict conv_1x1_attrs() {
  return kw("kernel_shape", Ints{1, 1}, "dilations", Ints{1, 1}, "strides", Ints{1, 1}, "pads", Ints{0, 0, 0, 0});
}

// A float32 1x1 convolution weight [rows, cols, 1, 1], zero but for 1.0 at
// each (output channel, input channel) pair.
py::array selection_weight(int64_t rows, int64_t cols, const std::vector<std::pair<int64_t, int64_t>>& ones) {
  py::array_t<float> w({rows, cols, int64_t{1}, int64_t{1}});
  auto v = w.mutable_unchecked<4>();
  std::fill(w.mutable_data(), w.mutable_data() + w.size(), 0.0f);
  for (const auto& [r, c] : ones) {
    if (r < 0 || r >= rows || c < 0 || c >= cols) throw std::logic_error("channel outside the weight");
    v(r, c, 0, 0) = 1.0f;
  }
  return w;
}

// Channel i to channel i, for the first n channels.
std::vector<std::pair<int64_t, int64_t>> diagonal(int64_t n) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int64_t j = 0; j < n; ++j) out.emplace_back(j, j);
  return out;
}

}  // namespace

// A channel Split of a 4-D float32 tensor whose pieces (but the last) are not
// aligned: each such piece is cut at its aligned size and a 1x1 Conv behind it
// drops the padding channels, and a 1x1 Conv in front spreads the input
// channels into the padded layout (zeros in the padding).
static py::tuple _p_convert_split_to_conv_split(Ir& ir, py::list nodes, py::object quant_tab) {
  Node split(nodes[0]);
  need(split.is("Split"));
  const std::string data = split.input(0);
  need(is_floating(ir, data));
  const Shape i_shape = need_shape(ir, data);
  need(i_shape.size() == 4);
  need(has_dtype(ir, data, "float32"));
  need(ir.attr<int64_t>(split, "axis") == 1);
  const Strings outs = split.outputs();
  Ints o_chs;
  int64_t n_ch = 0;
  for (const std::string& out : outs) {
    const Shape s = need_shape(ir, out);
    need(s.size() == 4 && s[1] >= 0);
    o_chs.push_back(s[1]);
    need(!__builtin_add_overflow(n_ch, s[1], &n_ch));
  }
  need(n_ch <= 2048);
  // The input Conv maps every input channel into a piece.
  need(i_shape[1] == n_ch);
  const int64_t align = channel_align(ir);

  Ints o_chs_align;
  std::vector<size_t> served;  // pieces that get an output Conv
  for (size_t i = 0; i < outs.size(); ++i) {
    const int64_t c = o_chs[i];
    if (c % align != 0 && outs[i] != outs.back()) {
      o_chs_align.push_back(layout::align_up(c, align));
      // A piece the graph reports invalid is cut wide and keeps its zero channels.
      if (!truthy(ir.raw().attr("is_invalid")(outs[i]))) served.push_back(i);
    } else {
      o_chs_align.push_back(c);
    }
  }
  need(!served.empty());

  Builder g(ir);
  for (size_t i : served) {
    const std::string out = outs[i];
    py::array weight = selection_weight(o_chs[i], o_chs_align[i], diagonal(o_chs[i]));
    const std::string wide = g.op("Conv", {In::open(), weight}, conv_1x1_attrs(), outputs(out));
    split.set_output(static_cast<int>(i), wide);
    copy_par(quant_tab, wide, out);
  }
  int64_t total = 0;
  for (int64_t a : o_chs_align) total += a;
  std::vector<std::pair<int64_t, int64_t>> spread;
  for (int64_t i = 0; i < i_shape[1]; ++i) spread.emplace_back(layout::widened_index(i, o_chs, o_chs_align), i);
  const std::string spread_out = g.op("Conv", {data, selection_weight(total, i_shape[1], spread)}, conv_1x1_attrs());
  split.set_input(0, spread_out);
  copy_par(quant_tab, spread_out, data);
  host_fn("vexa.api.ir_utils", "set_split_split")(ir.raw(), split.py(), py::cast(o_chs_align));
  return answer(py::list(), g.nodes());
}

// A channel Concat of 4-D float32 tensors whose inputs (but the last) are not
// aligned: each such tensor passes a 1x1 Conv that appends zero channels (a
// constant is padded instead), and a 1x1 Conv behind the Concat drops them.
// Output channel o of the old Concat is channel to_i(o) of the widened one.
static py::tuple _p_convert_concat_to_conv_concat(Ir& ir, py::list nodes, py::object quant_tab) {
  Node concat(nodes[0]);
  need(concat.is("Concat"));
  need(is_floating(ir, concat.input(0)));
  const Shape o_shape = need_shape(ir, concat.output(0));
  need(o_shape.size() == 4);
  bool all_softmax = true;
  for (const Node& p : ir.producers(concat))
    if (!p.is("Softmax") && !p.is("exSoftmax13")) {
      all_softmax = false;
      break;
    }
  need(!all_softmax);
  need(has_dtype(ir, concat.output(0), "float32"));
  need(ir.attr<int64_t>(concat, "axis") == 1);
  const Strings ins = concat.inputs();
  std::vector<Shape> in_shapes;
  int64_t n_ch = 0;
  for (const std::string& inp : ins) {
    Shape s = need_shape(ir, inp);
    need(s.size() == 4 && s[1] >= 0);
    // a constant is padded along its recorded shape
    if (ir.is_const(inp)) need(const_of_shape(ir, inp, s).has_value());
    need(!__builtin_add_overflow(n_ch, s[1], &n_ch));
    in_shapes.push_back(std::move(s));
  }
  const std::string target = ir.npu_target();
  if (target != "m5" && target != "z8") need(n_ch <= 2048);
  // The output Conv reads every output channel from the widened Concat.
  need(o_shape[1] == n_ch);
  const int64_t align = channel_align(ir);
  py::object weights_for_align = ir.raw().attr("weights_for_align");

  Builder g(ir);
  std::map<std::string, std::string> inp_pads;
  Ints i_chs, i_chs_align;
  const std::string last = ins.back();
  for (size_t i = 0; i < ins.size(); ++i) {
    const std::string inp = ins[i];
    const int64_t c = in_shapes[i][1];
    if (c % align != 0 && inp != last) {
      const int64_t i_ch_align = layout::align_up(c, align);
      std::string inp_pad;
      if (auto it = inp_pads.find(inp); it != inp_pads.end()) {
        inp_pad = it->second;
      } else if (ir.is_const(inp)) {
        inp_pad = ir.oper_name_join(inp, "_pad");
        py::object const_np = need(ir.get_const(inp)).attr("reshape")(py::cast(in_shapes[i]));
        Shape pad_shape = in_shapes[i];
        pad_shape[1] = i_ch_align - c;
        py::object pad = np().attr("zeros")(py::cast(pad_shape)).attr("astype")(const_np.attr("dtype"));
        py::list parts;
        parts.append(const_np);
        parts.append(pad);
        ir.set_const(inp_pad, np().attr("concatenate")(parts, "axis"_a = 1));
      } else {
        inp_pad = g.op("Conv", {inp, selection_weight(i_ch_align, c, diagonal(c))}, conv_1x1_attrs());
        const Node conv = g.last();
        weights_for_align.attr("append")(conv.input(1));
        copy_par(quant_tab, conv.output(0), conv.input(0));
      }
      concat.set_input(static_cast<int>(i), inp_pad);
      inp_pads[inp] = inp_pad;
      i_chs_align.push_back(i_ch_align);
    } else {
      i_chs_align.push_back(c);
    }
    i_chs.push_back(c);
  }
  if (inp_pads.empty()) return refuse();

  // to_i: where channel o of the old output lies in the widened one.
  auto to_i = [&](int64_t o) { return layout::widened_index(o, i_chs, i_chs_align); };
  int64_t total = 0;
  for (int64_t a : i_chs_align) total += a;
  std::vector<std::pair<int64_t, int64_t>> pick;
  for (int64_t o = 0; o < o_shape[1]; ++o) pick.emplace_back(o, to_i(o));
  const std::string wide = g.op("Conv", {In::open(), selection_weight(o_shape[1], total, pick)}, conv_1x1_attrs(),
                                outputs(concat.output(0)));
  concat.set_output(0, wide);
  const Node conv = g.last();
  weights_for_align.attr("append")(conv.input(1));
  copy_par(quant_tab, conv.input(0), conv.output(0));
  return answer(py::list(), g.nodes());
}

// A channel Concat between Reshapes and Transposes whose output [N, C, H, W]
// has H = 1 (or W = 1): every input [N, Ci, 1, W] is re-viewed as [1, N, Ci, W]
// (the size-1 axis dropped, a leading 1 added, so the element order stays),
// they are joined along axis 2, and a Reshape restores [N, C, 1, W].
static py::tuple _p_swap_concat_axis_avoid_channel_concat(Ir& ir, py::list nodes, py::object quant_tab) {
  Node concat(nodes[0]);
  need(concat.is("Concat"));
  const Shape in0_shape = need_shape(ir, concat.input(0));
  need(ir.attr<int64_t>(concat, "axis") == 1);
  need(in0_shape.size() == 4);
  auto reshape_or_tp = [](const Node& n) { return n.is("Reshape") || n.is("Transpose"); };
  const Nodes prev_nodes = ir.producers(concat);
  for (const Node& p : prev_nodes) need(reshape_or_tp(p));
  const Nodes next_nodes = ir.consumers(concat);
  for (const Node& n : next_nodes) need(reshape_or_tp(n));
  need(!prev_nodes.empty() && !next_nodes.empty());
  const Shape out_shape = need_shape(ir, concat.output(0));
  need(out_shape.size() == 4 && (out_shape[2] == 1 || out_shape[3] == 1));
  const size_t axis_exist_1 = out_shape[2] == 1 ? 2 : 3;

  // Every input is re-viewed: each must be 4-D with the same size-1 axis.
  const Strings ins = concat.inputs();
  std::vector<Shape> new_shapes;
  for (const std::string& inp : ins) {
    Shape s = need_shape(ir, inp);
    need(s.size() == 4 && s[axis_exist_1] == 1);
    // a constant is re-viewed from its recorded shape
    if (ir.is_const(inp)) need(const_of_shape(ir, inp, s).has_value());
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(axis_exist_1));
    s.insert(s.begin(), 1);
    if (!ir.is_const(inp)) need(target_fits(ir, s));
    new_shapes.push_back(std::move(s));
  }
  need(target_fits(ir, out_shape));

  ir.set_attr(concat, "axis", 2);
  Builder g(ir);
  std::map<std::string, std::string> const_views;  // a constant read at several positions is re-viewed once
  for (size_t i = 0; i < ins.size(); ++i) {
    const std::string& inp = ins[i];
    const Shape& new_shape = new_shapes[i];
    if (!ir.is_const(inp)) {
      concat.set_input(static_cast<int>(i), reshape_to(g, ir, inp, new_shape));
      continue;
    }
    auto it = const_views.find(inp);
    if (it == const_views.end()) {
      std::string view = inp;
      if (ir.shared(inp, concat)) {
        // Other readers keep the constant's shape; this Concat reads a copy.
        view = ir.oper_name_join(inp, "_rs");
        ir.set_const(view, ir.raw().attr("get_const")(inp).attr("reshape")(py::cast(new_shape)));
        copy_par(quant_tab, view, inp);
      } else {
        ir.set_shape(inp, new_shape);
      }
      it = const_views.emplace(inp, view).first;
    }
    concat.set_input(static_cast<int>(i), it->second);
  }
  concat.set_output(0, reshape_to(g, ir, In::open(), out_shape, outputs(concat.outputs())));
  return answer(py::list(), g.nodes());
}

// Transpose -> Reshape, where the Transpose's 4-D output [N, 1, H, W] has a
// channel of 1: two perm entries exchange so that a size-1 axis leaves the
// channel.  Only a size-1 axis moves, so the Reshape reads the same elements.
static py::tuple _p_adjust_tp_before_reshape(Ir& ir, py::list nodes, py::object quant_tab) {
  Node tp(nodes[0]), rs(nodes[1]);
  need(tp.is("Transpose") && rs.is("Reshape"));
  const Shape tp_in_shape = need_shape(ir, tp.input(0));
  const Shape rs_in_shape = need_shape(ir, rs.input(0));
  const Shape rs_out_shape = need_shape(ir, rs.output(0));
  need(tp_in_shape.size() == 4 && rs_in_shape.size() == 4 && rs_out_shape.size() == 4);
  need(rs_in_shape[1] == 1);
  need(std::any_of(rs_in_shape.begin(), rs_in_shape.end(), [](int64_t d) { return d != 1; }));
  need(!reshape_is_bypass(ir, rs_in_shape, rs_out_shape));
  // The Transpose's output changes its layout: the Reshape must be its one reader.
  need(read_only_by(ir, tp.output(0), rs));
  const Perm perm = need(ir.attr<Perm>(tp, "perm"));
  need(perm.size() == 4 && is_perm(perm));
  const layout::TpAdjust adj = need(layout::adjust_tp_perm(rs_in_shape, perm));
  // The Reshape is kept: its target must give the same output from the new layout.
  need(reshape_keeps_output(ir, rs, rs_in_shape, adj.out_shape));

  Node new_tp = tp.deep_copy();
  ir.set_attr(new_tp, "perm", adj.perm);
  ir.set_shape(new_tp.output(0), adj.out_shape);
  py::list removed, added;
  removed.append(tp.py());
  added.append(new_tp.py());
  return answer(removed, added);
}

// Reshape -> Transpose, where the Reshape's 4-D output has a channel of 1: a
// new Reshape target that keeps the non-1 entries in order with one of them
// in the channel, and a perm that puts every entry back where it was.
static py::tuple _p_adjust_reshape_before_tp(Ir& ir, py::list nodes, py::object quant_tab) {
  Node reshape(nodes[0]), tp(nodes[1]);
  need(reshape.is("Reshape") && tp.is("Transpose"));
  const Shape reshape_in_shape = need_shape(ir, reshape.input(0));
  const Shape tp_in_shape = need_shape(ir, tp.input(0));
  const Shape tp_out_shape = need_shape(ir, tp.output(0));
  const auto non_1 = std::count_if(tp_in_shape.begin(), tp_in_shape.end(), [](int64_t d) { return d != 1; });
  need(reshape_in_shape.size() == 4);
  need(tp_in_shape.size() == 4);
  need(tp_in_shape[1] == 1);
  need(non_1 == 2 || non_1 == 3);
  need(!reshape_is_bypass(ir, reshape_in_shape, tp_in_shape));
  // The Reshape's output changes its shape: the Transpose must be its one reader.
  need(read_only_by(ir, reshape.output(0), tp));
  const Perm src_perm = need(ir.attr<Perm>(tp, "perm"));
  const layout::RsAdjust adj = need(layout::adjust_reshape_shape(tp_in_shape, src_perm, tp_out_shape));
  need(target_fits(ir, adj.shape));

  Builder g(ir);
  reshape_to(g, ir, reshape.input(0), adj.shape, outputs(reshape.output(0)));
  g.op("Transpose", {reshape.output(0)}, kw("perm", adj.perm), outputs(tp.output(0)));
  ir.set_shape(reshape.output(0), adj.shape);
  return answer(nodes, g.nodes());
}

// Refusal tests of the element-Reshape adjustment, each true when some item
// of its sequence fails.
static bool any_input_is_graph_output(const Ir& ir, const Node& node) {
  for (const std::string& name : node.inputs())
    if (ir.is_output(name)) return true;
  return false;
}

static bool has_invalid_dim(py::handle shape) {
  for (py::handle d : shape) {
    std::optional<int64_t> v = as<int64_t>(d);
    if (!v || *v < 1) return true;
  }
  return false;
}

static bool broadcast_mismatch(py::handle other_shape, py::handle post_shape) {
  const size_t n = std::min(py::len(other_shape), py::len(post_shape));
  for (size_t i = 0; i < n; ++i) {
    py::object dim = other_shape[py::int_(i)], post_dim = post_shape[py::int_(i)];
    if (dim.equal(py::int_(1))) continue;
    if (dim.not_equal(post_dim)) return true;
  }
  return false;
}

// Transpose [2, 0, 1, 3] -> Add/Mul -> Reshape merging axes 1 and 2: the
// Transpose moves below the element-wise node (its other input takes the
// inverse [1, 2, 0, 3]), so a Transpose feeds the Reshape directly.
static py::tuple _p_adjust_element_rs(Ir& ir, py::list nodes, py::object quant_tab) {
  Node rs(nodes[0]);
  need(tabled_type("_p_adjust_element_rs", rs.op_type()));
  const Nodes rs_prev = ir.producers(rs.input(0));
  if (rs_prev.empty()) return refuse();
  const Node elem_op = rs_prev[0];
  if (!elem_op.is("Add") && !elem_op.is("Mul")) return refuse();
  if (ir.is_output(rs.input(0))) return refuse();
  const Nodes elem_next = ir.consumers(elem_op);
  if (elem_next.size() != 1 || !elem_next[0].same(rs)) return refuse();
  const Shape rs_in_shape = need_shape(ir, rs.input(0));
  const Shape rs_out_shape = need_shape(ir, rs.output(0));
  if (rs_in_shape.size() != 4 || rs_out_shape.size() != 4) return refuse();
  const bool batch_equal = rs_in_shape[0] == rs_out_shape[0];
  const bool ch_2_c =
      times(rs_in_shape[1], rs_in_shape[2]) == rs_out_shape[1] && rs_in_shape[1] != 1 && rs_in_shape[2] != 1;
  const bool w_equal = rs_in_shape[3] == rs_out_shape[3];
  need(batch_equal && ch_2_c && w_equal);
  need(!any_input_is_graph_output(ir, elem_op));
  need(elem_op.n_inputs() == 2);

  auto first_producer = [&](const std::string& name) -> std::optional<Node> {
    Nodes p = ir.producers(name);
    if (p.empty()) return std::nullopt;
    return p[0];
  };
  const std::optional<Node> elem0_prev_op = first_producer(elem_op.input(0));
  const std::optional<Node> elem1_prev_op = first_producer(elem_op.input(1));
  std::optional<Node> elem_prev_tp;
  if (elem0_prev_op && elem0_prev_op->is("Transpose")) elem_prev_tp = elem0_prev_op;
  if (elem1_prev_op && elem1_prev_op->is("Transpose")) {
    need(!elem_prev_tp);
    elem_prev_tp = elem1_prev_op;
  }
  const Node tp = need(elem_prev_tp);
  const Nodes tp_next = ir.consumers(tp);
  need(tp_next.size() == 1 && tp_next[0].same(elem_op));
  const Strings elem_inputs = elem_op.inputs();
  const int elem_prev_tp_idx = elem_inputs[0] == tp.output(0) ? 0 : elem_inputs[1] == tp.output(0) ? 1 : -1;
  need(elem_prev_tp_idx >= 0);
  const Perm tp_perm = need(ir.attr<Perm>(tp, "perm"));
  need(tp_perm == Perm{2, 0, 1, 3});
  const Perm new_perm = {1, 2, 0, 3};

  const std::string other_input = elem_inputs[static_cast<size_t>(1 - elem_prev_tp_idx)];
  py::object other_shape = ir.raw().attr("get_shape")(other_input);
  need(py::isinstance<py::list>(other_shape) && py::len(other_shape) == 4);
  need(!has_invalid_dim(other_shape));
  py::object post_shape = ir.raw().attr("get_shape")(rs.input(0));
  need(!has_invalid_dim(post_shape));
  need(!broadcast_mismatch(other_shape, post_shape));

  py::dict ele_op_attrs = ir.attrs(elem_op);
  Builder g(ir);
  const std::string new_tp_out = g.op("Transpose", {other_input}, kw("perm", new_perm));
  std::vector<In> new_inputs;
  if (elem_prev_tp_idx == 1)
    new_inputs = {new_tp_out, tp.input(0)};
  else
    new_inputs = {tp.input(0), new_tp_out};
  OpOpts ref;
  ref.outputs_ref = py::cast(Strings{elem_op.output(0)});
  const std::string new_elem_out = g.op(elem_op.op_type(), new_inputs, ele_op_attrs, ref);
  g.op("Transpose", {new_elem_out}, kw("perm", tp_perm), outputs(Strings{elem_op.output(0)}));
  const Shape new_output_shape = need(apply_perm(rs_in_shape, new_perm));
  ir.set_shape(new_elem_out, new_output_shape, ir.dtype(elem_op.output(0)));
  py::list removed;
  removed.append(elem_op.py());
  removed.append(tp.py());
  return answer(removed, g.nodes());
}

// Converts one NHWC operator behind the NCHW-to-NHWC Transpose to NCHW: a
// Transpose [0, 3, 1, 2] in front of each tensor input, constants rewritten
// in NCHW order, a Transpose [0, 2, 3, 1] behind each output.  Every change
// is checked first; an operator that does not fit is left as it is and false
// is answered.
static bool add_transpose(const Builder& g, const Ir& ir, const Node& nod, py::object quant_tab) {
  const std::string type = nod.op_type();
  const bool elementwise = type == "Mul" || type == "Add";
  if (!elementwise && type != "Pad" && type != "Clip" && type != "LeakyRelu") return false;
  auto is_4d = [&](const std::string& name) { return ir.rank(name) == std::optional<int64_t>(4); };

  std::vector<int> to_nchw;                          // input positions that get a Transpose
  std::vector<std::pair<int, py::object>> consts;    // input positions whose constant is rewritten
  if (type == "Pad") {
    // the pads must be a constant input of eight values, and no axes input
    if (nod.n_inputs() < 2 || !ir.is_const(nod.input(1)) || !nod.input(3).empty()) return false;
    const std::optional<Ints> pads = ir.const_ints(nod.input(1));
    const std::optional<Ints> nchw = pads ? layout::pads_nhwc_to_nchw(*pads) : std::nullopt;
    if (!nchw) return false;
    consts.emplace_back(1, int64_array(*nchw));
  }
  for (int i = 0; i < nod.n_inputs(); ++i) {
    const std::string inp = nod.input(i);
    if (elementwise && ir.is_const(inp)) {
      const std::optional<py::array> value = ir.get_const(inp);
      if (!value || value->ndim() > 4) return false;
      const py::array& c = *value;
      Shape shape_new(static_cast<size_t>(4 - c.ndim()), 1);
      for (py::ssize_t d = 0; d < c.ndim(); ++d) shape_new.push_back(c.shape(d));
      py::object nchw = np().attr("transpose")(c.attr("reshape")(py::cast(shape_new)), py::cast(Perm{0, 3, 1, 2}));
      consts.emplace_back(i, nchw);
    } else if (elementwise || type == "LeakyRelu" || i == 0) {
      if (!is_4d(inp)) return false;
      to_nchw.push_back(i);
    }
  }
  for (const std::string& out : nod.outputs())
    if (!is_4d(out)) return false;

  for (const auto& [i, value] : consts) store_const(ir, nod, i, value, quant_tab, "_nchw");
  for (int i : to_nchw) nod.set_input(i, g.op("Transpose", {nod.input(i)}, kw("perm", Perm{0, 3, 1, 2})));
  for (int i = 0; i < nod.n_outputs(); ++i)
    nod.set_output(i, g.op("Transpose", {In::open()}, kw("perm", Perm{0, 2, 3, 1}), outputs(nod.output(i))));
  return true;
}

// A Transpose [0, 2, 3, 1] (NCHW to NHWC) in a model exported from TensorFlow:
// its direct consumers of the converted types become NCHW operators.  The
// Transpose in front of an input that it feeds is its exact inverse.
static py::tuple _p_convert_tf_nhwc_to_nchw(Ir& ir, py::list nodes, py::object quant_tab) {
  Node transpose(nodes[0]);
  need(transpose.is("Transpose"));
  const std::string producer = as<std::string>(ir.raw().attr("model").attr("producer_name")).value_or("");
  need(producer == "tf2onnx" || producer == "tflite2onnx");
  need(ir.attr<Perm>(transpose, "perm") == Perm{0, 2, 3, 1});
  Builder g(ir);
  Nodes converted;
  for (const Node& nod : ir.consumers(transpose)) {
    if (std::any_of(converted.begin(), converted.end(), [&](const Node& c) { return c.same(nod); })) continue;
    if (add_transpose(g, ir, nod, quant_tab)) converted.push_back(nod);
  }
  return answer(py::list(), g.nodes());
}

void register_layout(py::module_& m) {
  def_rule(m, "_p_convert_split_to_conv_split", _p_convert_split_to_conv_split);
  def_rule(m, "_p_convert_concat_to_conv_concat", _p_convert_concat_to_conv_concat);
  def_rule(m, "_p_swap_concat_axis_avoid_channel_concat", _p_swap_concat_axis_avoid_channel_concat);
  def_rule(m, "_p_adjust_tp_before_reshape", _p_adjust_tp_before_reshape);
  def_rule(m, "_p_adjust_reshape_before_tp", _p_adjust_reshape_before_tp);
  def_rule(m, "_p_adjust_element_rs", _p_adjust_element_rs);
  def_rule(m, "_p_convert_tf_nhwc_to_nchw", _p_convert_tf_nhwc_to_nchw);
}

}  // namespace vx::dims
