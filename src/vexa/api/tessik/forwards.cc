// The forward pass: one sweep over the nodes in graph order, carrying zero
// channels from each node's inputs to its outputs.  Zero channels start at
// convolutions whose filters (and bias) are zero; single-input operators that
// keep the channel axis carry them, element-wise operators combine them with
// their constant or their other operand, Concat lays them end to end, Split
// cuts them apart, BatchNormalization derives them from its parameters.  Every
// other node has its tensors pinned.
#include "tessik.h"

namespace vx::tessik {

namespace {

// Store step of a rule's new entry for an output: an output without entry
// takes it; then it is weighed by the mode.
void output_store(Pass& p, const std::string& o_name, py::object chs_new) {
  if (!p.has(o_name)) p.store(o_name, chs_new);
  p.weigh(o_name, chs_new);
}

// ---------------------------------------------------------------------------
// Conv and ConvTranspose.  Weight layouts: Conv [O, I/g, k...], ConvTranspose
// [I, O/g, k...].  Expand: an output channel is zero when its filter and bias
// are zero; an input channel that no filter reads goes with the input (when
// the convolution is its only reader).  Narrow, with grouped convolutions
// enabled: input and output keep only what whole groups allow.
void conv_rule(Pass& p, const Node& nod, const Strings& ins, const Strings& outs) {
  const Ir& ir = p.ir;
  const std::string &i_name = ins[0], &o_name = outs[0];
  const bool is_conv = nod.is("Conv");
  auto group = group_of(ir, nod);
  auto i_shape = ir.shape(i_name), o_shape = ir.shape(o_name);
  const std::string w_name = ins.size() > 1 ? ins[1] : "";
  const std::string b_name = ins.size() > 2 ? ins[2] : "";
  auto w = ir.get_const(w_name);
  auto b = b_name.empty() ? std::nullopt : ir.get_const(b_name);

  // What the removal needs to follow a cut: known shapes, a constant weight
  // (and bias) that fit them.  Anything else is not followed.  A bias that is
  // computed (not a constant) keeps the output channels, whose bias the
  // removal cannot cut, but not the input channels, which it cuts from the
  // weight alone.
  const bool computed_bias = !b_name.empty() && !ir.is_const(b_name);
  bool ok = group && *group >= 1 && i_shape && o_shape && i_shape->size() >= 2 && o_shape->size() >= 2 && w &&
            w->ndim() >= 2 && (b_name.empty() || computed_bias || (b && b->ndim() == 1)) && outs.size() == 1;
  if (ok) {
    const int64_t I = (*i_shape)[1], O = (*o_shape)[1], w0 = w->shape(0), w1 = w->shape(1), g = *group;
    ok = is_conv ? (w0 == O && w1 * g == I && O % g == 0) : (w0 == I && w1 * g == O && I % g == 0);
    if (ok && b) ok = b->shape(0) == O;
  }
  if (!ok) return p.pin(nod);
  if (computed_bias) {
    // every tensor of the node but its data input
    for (size_t k = 1; k < ins.size(); ++k) p.store(ins[k], py::none());
    p.store(o_name, py::none());
  }

  const int64_t g = *group;
  const bool depthwise = g == (*i_shape)[1] && g == (*o_shape)[1];
  if (p.expand) {
    if (!p.has(o_name)) {
      std::vector<char> zero_w = zero_slices(*w, is_conv ? 0 : 1);
      std::vector<char> zero_b;
      if (b) zero_b = zero_slices(*b, 0);
      Chs chs;
      for (size_t c = 0; c < zero_w.size(); ++c)
        if (zero_w[c] && (!b || (c < zero_b.size() && zero_b[c]))) chs.push_back(static_cast<int64_t>(c));
      p.store(o_name, py_list(chs));
    }
    if (p.pinned(i_name)) return;
    py::object i_chs = p.at(i_name);
    if (g == 1 || (!depthwise && !is_conv)) {
      Chs chs = zero_indices(*w, is_conv ? 1 : 0);
      py::list chs_new = list_merge(i_chs, py_list(chs));
      if (p.one_reader(i_name)) p.store(i_name, chs_new);
    } else if (depthwise) {
      // channel c of the input feeds channel c of the output alone: an output
      // channel that is zero leaves its input channel unread, and a zero input
      // channel makes its output channel zero where the bias is zero there
      py::list chs_new = list_merge(i_chs, p.at(o_name));
      auto out_new = [&] {
        if (!b) return chs_new;
        std::vector<char> zero_b = zero_slices(*b, 0);
        const Chs in = entry_of(i_chs).value_or(Chs());
        Chs kept;
        for (int64_t c : in)
          if (c >= 0 && static_cast<size_t>(c) < zero_b.size() && zero_b[static_cast<size_t>(c)]) kept.push_back(c);
        return list_merge(p.at(o_name), py_list(kept));
      };
      if (p.one_reader(i_name)) {
        p.store(i_name, chs_new);
        p.store(o_name, out_new());
      } else if (i_chs.equal(chs_new)) {
        p.store(o_name, out_new());
      }
    } else {
      // grouped Conv: an in-group position that no filter reads, in every group
      Chs in_group = zero_indices(*w, 1), chs;
      const int64_t w1 = w->shape(1);
      for (int64_t k = 0; k < g; ++k)
        for (int64_t c : in_group) chs.push_back(c + k * w1);
      py::list chs_new = list_merge(i_chs, py_list(chs));
      if (p.one_reader(i_name)) p.store(i_name, chs_new);
    }
    return;
  }
  if (g != 1 && p.group_narrow) narrow_grouped(p, i_name, o_name, g, depthwise, array_shape(*w), is_conv);
}

// ---------------------------------------------------------------------------
// Single-input operators whose channel axis reaches the output in place; a
// Clip carries zeros only when its interval holds zero.
void broadcast_rule(Pass& p, const Node& nod, const Strings& ins, const Strings& outs,
                    const std::unordered_set<std::string>& limit) {
  const Ir& ir = p.ir;
  const std::string &i_name = ins[0], &o_name = outs[0];
  int n_var = 0;
  for (size_t k = 1; k < ins.size(); ++k)
    if (!ir.is_const(ins[k])) ++n_var;
  const bool can = can_broadcast_node(ir, nod, limit);
  if (n_var > 0 || !can || !carries_zero(ir, nod, ins, outs)) return p.pin(nod);
  py::object chs_new = p.at(i_name);
  if (!p.has(o_name) && nod.is("Clip")) {
    auto bound = [&](int k) -> std::optional<double> {
      py::object v = ir.raw().attr("get_const_optional")(nod.py(), k);
      if (v.is_none()) return std::nullopt;
      py::array a = np().attr("asarray")(v);
      if (a.size() != 1) return std::nullopt;
      return as<double>(a.attr("reshape")(-1).attr("astype")("float64")[py::int_(0)]);
    };
    auto mn = bound(1), mx = bound(2);
    if (!(mn && mx && *mn <= 0 && *mx >= 0)) chs_new = py::list();
  }
  output_store(p, o_name, chs_new);
}

// Whether op(0, c) is zero for every element c of the constant.
bool zero_with_every(const std::string& op, const py::array& c, bool var_first) {
  const std::string kind = c.dtype().attr("kind").cast<std::string>();
  if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return false;
  py::object flat = np().attr("unique")(c.attr("astype")("float64").attr("reshape")(-1));
  for (py::handle v : flat.attr("tolist")())
    if (!zero_result(op, v.cast<double>(), var_first)) return false;
  return true;
}

// Two-input element-wise operators.  Which operand supplies the output's
// channels follows from the shapes (_which_broadcast); a channel is carried
// only where the operator maps the zeros it meets to zero.
void elemwise_rule(Pass& p, const Node& nod, const Strings& ins, const Strings& outs) {
  const Ir& ir = p.ir;
  if (ins.size() != 2 || outs.size() != 1) return p.pin(nod);
  const std::string &i_name = ins[0], &i2_name = ins[1], &o_name = outs[0];
  const std::string op = nod.op_type();
  auto i_shape = ir.shape(i_name), i2_shape = ir.shape(i2_name);
  if (!i_shape || !i2_shape) return p.pin(nod);
  std::string c_name, v_name;
  Dims c_shape, v_shape;
  if (ir.is_const(i_name)) {
    c_name = i_name, c_shape = *i_shape, v_name = i2_name, v_shape = *i2_shape;
  } else if (ir.is_const(i2_name)) {
    c_name = i2_name, c_shape = *i2_shape, v_name = i_name, v_shape = *i_shape;
  }
  py::object chs_new = py::none();
  if (!c_name.empty()) {
    const bool var_first = c_name != i_name;
    const int idx = which_broadcast(c_shape, v_shape);
    auto c = ir.get_const(c_name);
    if (!c || static_cast<size_t>(c->ndim()) != c_shape.size()) return p.pin(nod);
    if (idx == 1 || c_shape.size() < 2) {
      // the constant does not vary along the channels (the removal leaves it as it is)
      if (idx != 1 || !zero_with_every(op, *c, var_first)) return p.pin(nod);
      chs_new = p.at(v_name);
    } else {
      const int idx_ch = c_shape.size() >= v_shape.size() ? 1 : 0;
      if (idx == 0 && (v_shape.size() < c_shape.size() || !zero_result(op, 0.0, true))) return p.pin(nod);
      if (idx == 2 && !zero_absorbing(op)) return p.pin(nod);
      py::list chs = py_list(zero_indices(*c, idx_ch));
      if (idx == 2) chs_new = chs;
      if (idx == 0) {
        py::object v_chs = p.at(v_name);
        if (!v_chs.is_none()) chs_new = list_same(v_chs, chs);
        p.zc[py::str(v_name)] = chs_new;
      }
    }
  } else {
    const int idx = which_broadcast(*i_shape, *i2_shape);
    if (idx == 0) {
      if (i_shape->size() != i2_shape->size() || !zero_result(op, 0.0, true)) return p.pin(nod);
      py::object a = p.at(i_name), b = p.at(i2_name);
      if (!a.is_none() && !b.is_none()) chs_new = list_same(a, b);
      p.zc[py::str(i_name)] = chs_new;
      p.zc[py::str(i2_name)] = chs_new;
    } else {
      if (!zero_absorbing(op)) return p.pin(nod);
      chs_new = p.at(idx == 1 ? i2_name : i_name);
    }
  }
  output_store(p, o_name, chs_new);
}

// ---------------------------------------------------------------------------
void concat_rule(Pass& p, const Node& nod, const Strings& ins, const Strings& outs) {
  const Ir& ir = p.ir;
  const std::string& o_name = outs[0];
  auto on = along_channels(ir, nod, ir.rank(o_name));
  if (!on || outs.size() != 1) return p.pin(nod);
  const bool along = *on;
  auto counts = along ? channel_counts(ir, ins) : Dims();
  if (!counts) return p.pin(nod);
  py::object chs_new = py::none();
  int64_t add = 0;
  for (size_t i = 0; i < ins.size(); ++i) {
    const std::string& inp = ins[i];
    py::object i_chs = p.at(inp);
    if (i_chs.is_none() && ir.is_const(inp) && p.expand) {
      auto c = ir.get_const(inp);
      Chs zero;
      if (c && c->ndim() > 1) zero = zero_indices(*c, 1);
      i_chs = py_list(zero);
      p.zc[py::str(inp)] = i_chs;
    }
    if (along) {
      if (Entry e = entry_of(i_chs)) {
        if (chs_new.is_none()) chs_new = py::list();
        for (int64_t c : *e) chs_new.attr("append")(py::int_(c + add));
      }
      add += (*counts)[i];
    } else if (i == 0) {
      chs_new = i_chs;
    } else {
      chs_new = list_same(chs_new, i_chs);
    }
  }
  output_store(p, o_name, chs_new);
}

void split_rule(Pass& p, const Node& nod, const Strings& ins, const Strings& outs) {
  const Ir& ir = p.ir;
  const std::string& i_name = ins[0];
  auto on = along_channels(ir, nod, ir.rank(i_name));
  if (!on) return p.pin(nod);
  const bool along = *on;
  const int64_t align = alignment(ir);
  auto counts = along ? channel_counts(ir, outs) : Dims();
  if (!counts) return p.pin(nod);
  bool o_has_none = false;
  if (!along)
    for (const std::string& out : outs)
      if (p.has(out) && p.pinned(out)) {
        o_has_none = true;
        break;
      }
  py::object d = p.at(i_name);
  Entry d_chs = along ? entry_of(d) : Entry();
  int64_t add = 0;
  for (size_t i = 0; i < outs.size(); ++i) {
    const std::string& out = outs[i];
    py::object o_chs = py::none();
    if (!d.is_none()) {
      if (along)
        o_chs = py_list(channel_slice(*d_chs, add, (*counts)[i]));
      else if (!o_has_none)
        o_chs = d;
    }
    if (along) add += (*counts)[i];
    if (!p.has(out)) p.store(out, o_chs);
    if (p.narrow && out != outs.back() && along && !o_chs.is_none()) {
      // every output but the last keeps a multiple of the alignment (its highest channels go)
      trim_to_alignment(o_chs, align);
    }
    p.weigh(out, o_chs);
  }
}

// BatchNormalization: inputs data, scale, bias, mean, variance.  An output
// channel is zero where the data, the bias and the mean or the scale are; a
// data channel whose scale is zero is read by nothing.
void bn_rule(Pass& p, const Node& nod, const Strings& ins, const Strings& outs) {
  const Ir& ir = p.ir;
  if (ins.size() != 5 || extra_outputs_read(ir, outs)) return p.pin(nod);
  const std::string &i_name = ins[0], &o_name = outs[0];
  if (!p.has(o_name)) {
    auto scale = ir.get_const(ins[1]);
    bool consts = scale.has_value();
    for (size_t k = 2; k < ins.size(); ++k) consts = consts && ir.is_const(ins[k]);
    if (!consts) return p.pin(nod);
    // parameters of one value per data channel, which the removal cuts alike
    auto d_shape = ir.shape(i_name);
    bool fit = d_shape && d_shape->size() >= 2;
    for (size_t k = 1; fit && k < ins.size(); ++k) {
      auto a = ir.get_const(ins[k]);
      fit = a && a->ndim() == 1 && a->shape(0) == (*d_shape)[1];
    }
    if (!fit) return p.pin(nod);
    p.store(o_name, py::list());
    py::object d = p.at(i_name);
    if (!d.is_none()) {
      py::list chs_new = list_merge(d, py_list(zero_indices(*scale, 0)));
      if (p.one_reader(i_name)) p.store(i_name, chs_new);
    }
  }
  py::object chs_new;
  if (p.expand) {
    // (a pinned output met in an expand pass may have parameters that are not constants: nothing to compute)
    auto scale = ir.get_const(ins[1]), bias = ir.get_const(ins[2]), mean = ir.get_const(ins[3]);
    if (!scale || !bias || !mean || scale->ndim() < 1 || bias->ndim() < 1 || mean->ndim() < 1) return;
    py::list mean_chs = py_list(zero_indices(*mean, 0));
    py::list scale_chs = py_list(zero_indices(*scale, 0));
    py::list b_chs = py_list(zero_indices(*bias, 0));
    py::object msb = list_same(list_merge(mean_chs, scale_chs), b_chs);
    chs_new = list_same(p.at(i_name), msb);
  } else if (p.narrow) {
    chs_new = list_same(p.at(i_name), p.at(o_name));
  } else {
    return;
  }
  p.weigh(o_name, chs_new);
}

}  // namespace

// ---------------------------------------------------------------------------
bool forwards(py::object ir, py::dict zero_chs, py::object mode, py::object group_narrow_enable) {
  Pass p(std::move(ir), std::move(zero_chs), std::move(mode), std::move(group_narrow_enable));
  check_writers(p.ir, "_forwards");
  const auto carried = type_set({"broadcast_op", "broadcast_op_limit"});
  const auto limit = type_set({"broadcast_op_limit"});
  const auto elemwise = type_set({"elemwise_op"});
  py::list nodes(p.ir.raw().attr("node"));
  for (py::handle h : nodes) {
    Node nod(py::reinterpret_borrow<py::object>(h));
    const Strings ins = nod.inputs(), outs = nod.outputs();
    if (ins.empty() || outs.empty()) {
      p.pin(nod);
      continue;
    }
    const std::string type = nod.op_type();
    if (type == "Conv" || type == "ConvTranspose")
      conv_rule(p, nod, ins, outs);
    else if (carried.count(type))
      broadcast_rule(p, nod, ins, outs, limit);
    else if (elemwise.count(type))
      elemwise_rule(p, nod, ins, outs);
    else if (type == "Concat")
      concat_rule(p, nod, ins, outs);
    else if (type == "Split")
      split_rule(p, nod, ins, outs);
    else if (type == "BatchNormalization")
      bn_rule(p, nod, ins, outs);
    else
      p.pin(nod);
  }
  return p.updated;
}

}  // namespace vx::tessik
