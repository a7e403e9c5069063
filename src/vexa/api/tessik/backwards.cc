// The backward pass: one sweep over the nodes from the last to the first,
// carrying zero-channel lists from each node's output back to its inputs.  In
// an expand pass a tensor that feeds a single node gains the channels that the
// node's output can lose (nothing else reads those channels); in a narrow pass
// a tensor is cut back to what the output it feeds can lose.  With grouped
// convolutions enabled they tie the lists of their input and output to whole
// groups.  The pass pins nothing of its own; stores go through _set_zero_chs.
#include "tessik.h"

namespace vx::tessik {

namespace {

// Stores `chs` for an input as the mode directs; an expand pass also needs
// the input to feed this node alone (`only_reader`).  An input no pass has
// reached counts as pinned and is left alone.
void input_store(Pass& p, const std::string& name, py::object chs, bool only_reader) {
  if (!p.has(name)) return;
  p.weigh(name, std::move(chs), !p.expand || only_reader);
}

void conv_case(Pass& p, const Node& nod, const Strings& ins, const Strings& outs) {
  const Ir& ir = p.ir;
  const std::string &i_name = ins[0], &o_name = outs[0];
  auto group = group_of(ir, nod);
  auto i_shape = ir.shape(i_name), o_shape = ir.shape(o_name);
  const bool is_conv = nod.is("Conv");
  if (!group || *group == 1) return;
  if (!i_shape || !o_shape || i_shape->size() < 2 || o_shape->size() < 2 || *group < 1) return;
  const bool depthwise = *group == (*i_shape)[1] && *group == (*o_shape)[1];
  if (p.expand) {
    if (!depthwise || p.pinned(i_name)) return;
    py::list chs_new = list_merge(p.at(i_name), p.at(o_name));
    if (p.one_reader(i_name)) p.store(i_name, chs_new);
    return;
  }
  if (!p.group_narrow) return;
  auto w_shape = ins.size() > 1 ? ir.shape(ins[1]) : std::nullopt;
  if (!depthwise && (!w_shape || w_shape->size() < 2)) return;
  narrow_grouped(p, i_name, o_name, *group, depthwise, w_shape ? *w_shape : Dims(), is_conv);
}

void pass_through_case(Pass& p, const Node& nod, const Strings& ins, const Strings& outs,
                       const std::unordered_set<std::string>& limit) {
  const std::string &i_name = ins[0], &o_name = outs[0];
  if (p.pinned(i_name) || !can_broadcast_node(p.ir, nod, limit)) return;
  input_store(p, i_name, p.at(o_name), p.expand && p.one_reader(i_name));
}

// Whether a tensor carries the output's channel axis: same rank and channel
// count, so that the output's channels are its own (an operand broadcast
// along the channels has one channel that every output channel reads).
bool on_output_channels(const Ir& ir, const std::string& name, const std::string& out) {
  auto s = ir.shape(name), o = ir.shape(out);
  return s && o && s->size() == o->size() && s->size() >= 2 && (*s)[1] == (*o)[1];
}

void elemwise_case(Pass& p, const Strings& ins, const Strings& outs) {
  const Ir& ir = p.ir;
  if (ins.size() < 2) return;
  const std::string &i_name = ins[0], &i2_name = ins[1], &o_name = outs[0];
  std::string v_name;
  if (ir.is_const(i_name))
    v_name = i2_name;
  else if (ir.is_const(i2_name))
    v_name = i_name;
  py::object o_chs = p.at(o_name);
  if (!v_name.empty()) {
    if (p.pinned(v_name) || !on_output_channels(ir, v_name, o_name)) return;
    input_store(p, v_name, o_chs, p.expand && p.one_reader(v_name));
    return;
  }
  if (p.pinned(i_name) || p.pinned(i2_name)) return;
  if (!on_output_channels(ir, i_name, o_name) || !on_output_channels(ir, i2_name, o_name)) return;
  // only the first input is weighed; the second follows it
  switch (p.weighed(i_name, o_chs)) {
    case Weigh::larger:
      if (!p.expand || (p.one_reader(i_name) && p.one_reader(i2_name))) {
        p.store(i_name, o_chs);
        p.store(i2_name, o_chs);
      }
      break;
    case Weigh::not_nested: {
      // the channels that the output and both inputs allow
      py::object chs_new = list_same(p.both(i_name, o_chs), p.at(i2_name));
      p.store(i_name, chs_new);
      p.store(i2_name, chs_new);
      break;
    }
    case Weigh::not_larger:
      break;
  }
}

void concat_case(Pass& p, const Node& nod, const Strings& ins, const Strings& outs) {
  const Ir& ir = p.ir;
  const std::string& o_name = outs[0];
  auto along = along_channels(ir, nod, ir.rank(o_name));
  const int64_t align = alignment(ir);
  if (!along) return;
  auto counts = *along ? channel_counts(ir, ins) : Dims();
  if (!counts) return;
  bool i_has_none = false;
  if (!*along)
    for (const std::string& inp : ins)
      if (p.pinned(inp)) {
        i_has_none = true;
        break;
      }
  py::object out = p.at(o_name);
  Entry out_chs = *along ? entry_of(out) : Entry();
  int64_t add = 0;
  for (size_t i = 0; i < ins.size(); ++i) {
    const std::string& inp = ins[i];
    py::object i_chs = p.at(inp), o_chs = py::none();
    if (!out.is_none()) {
      if (*along)
        o_chs = py_list(channel_slice(*out_chs, add, (*counts)[i]));
      else if (!i_has_none)
        o_chs = out;
    }
    if (*along) add += (*counts)[i];
    if (i_chs.is_none()) continue;
    if (p.expand) {
      input_store(p, inp, o_chs, p.one_reader(inp) || ir.is_const(inp));
    } else if (p.narrow) {
      if (inp != ins.back() && *along && !o_chs.is_none()) {
        // every input but the last keeps a multiple of the alignment (its highest channels go)
        trim_to_alignment(o_chs, align);
      }
      input_store(p, inp, o_chs, false);
    }
  }
}

void split_case(Pass& p, const Node& nod, const Strings& ins, const Strings& outs) {
  const Ir& ir = p.ir;
  const std::string& i_name = ins[0];
  auto along = along_channels(ir, nod, ir.rank(i_name));
  if (!along) return;
  auto counts = *along ? channel_counts(ir, outs) : Dims();
  if (!counts) return;
  py::object i_chs = py::none();
  int64_t add = 0;
  for (size_t i = 0; i < outs.size(); ++i) {
    py::object o_chs = p.at(outs[i]);
    if (*along) {
      if (Entry e = entry_of(o_chs)) {
        if (i_chs.is_none()) i_chs = py::list();
        for (int64_t c : *e) i_chs.attr("append")(py::int_(c + add));
      }
      add += (*counts)[i];
    } else {
      i_chs = i == 0 ? o_chs : py::object(list_same(i_chs, o_chs));
    }
  }
  input_store(p, i_name, i_chs, p.expand && p.one_reader(i_name));
}

void bn_case(Pass& p, const Strings& ins, const Strings& outs) {
  const std::string &i_name = ins[0], &o_name = outs[0];
  input_store(p, i_name, p.at(o_name), p.expand && p.one_reader(i_name));
}

}  // namespace

bool backwards(py::object ir, py::dict zero_chs, py::object mode, py::object group_narrow_enable) {
  Pass p(std::move(ir), std::move(zero_chs), std::move(mode), std::move(group_narrow_enable));
  check_writers(p.ir, "_backwards");
  const auto passed = type_set({"broadcast_op", "broadcast_op_back", "broadcast_op_limit"});
  const auto limit = type_set({"broadcast_op_limit"});
  const auto elemwise = type_set({"elemwise_op"});
  py::list nodes(p.ir.raw().attr("node"));
  for (py::ssize_t k = static_cast<py::ssize_t>(py::len(nodes)) - 1; k >= 0; --k) {
    Node nod(nodes[static_cast<size_t>(k)]);
    const Strings ins = nod.inputs(), outs = nod.outputs();
    if (ins.empty() || outs.empty()) continue;
    const std::string type = nod.op_type();
    if (type == "Conv" || type == "ConvTranspose")
      conv_case(p, nod, ins, outs);
    else if (passed.count(type))
      pass_through_case(p, nod, ins, outs, limit);
    else if (elemwise.count(type))
      elemwise_case(p, ins, outs);
    else if (type == "Concat")
      concat_case(p, nod, ins, outs);
    else if (type == "Split")
      split_case(p, nod, ins, outs);
    else if (type == "BatchNormalization")
      bn_case(p, ins, outs);
  }
  return p.updated;
}

}  // namespace vx::tessik
