// Which single-input operators the forward pass may carry zero channels
// through.  Two things must hold for a node: a channel that is zero on the way
// in is zero on the way out (zero in, zero out), and once the channel is cut
// from both sides the node still computes the other channels as before, with
// no constant of its own naming the old channel count or holding one value
// per channel (the removal cuts only PRelu slopes among them).  A node that
// fails either is not followed: its tensors are pinned.
#include "tessik.h"

namespace vx::tessik {

namespace {

std::optional<double> scalar_of(const std::optional<py::array>& a) {
  if (!a || a->size() != 1) return std::nullopt;
  return as<double>(a->attr("reshape")(-1).attr("astype")("float64")[py::int_(0)]);
}

const std::string& input_at(const Strings& ins, size_t k) {
  static const std::string none;
  return k < ins.size() ? ins[k] : none;
}

// The axis an attribute names (ONNX default `dflt`), normalised by `rank`.
std::optional<int64_t> axis_attr(const Ir& ir, const Node& nod, int64_t dflt, std::optional<int64_t> rank) {
  auto a = ir.attr_or<int64_t>(nod, "axis", dflt);
  if (!a || !rank) return std::nullopt;
  return norm_axis(*a, *rank);
}

// The integers of an input constant, or of an attribute where older opsets keep them.
std::optional<Dims> ints_of(const Ir& ir, const Node& nod, const Strings& ins, size_t k, const char* attr) {
  const std::string& n = input_at(ins, k);
  if (!n.empty()) return ir.const_ints(n);
  if (attr) {
    py::object raw = ir.attr_raw(nod, attr);
    if (!raw.is_none()) return as<Dims>(raw);
  }
  return std::nullopt;
}

// A zero point that leaves 0 at 0, and scale and zero point of one value (a
// value per channel would still name the old channels after a cut).
bool quantize_carries(const Ir& ir, const Strings& ins) {
  auto scale = ir.get_const(input_at(ins, 1));
  if (!scale || scale->size() != 1) return false;
  const std::string& zp_name = input_at(ins, 2);
  if (zp_name.empty()) return true;
  auto zp = scalar_of(ir.get_const(zp_name));
  return zp && *zp == 0.0;
}

// Constant padding by zero, and no padding along the channel axis.
bool pad_carries(const Ir& ir, const Node& nod, const Strings& ins) {
  auto mode = ir.attr_or<std::string>(nod, "mode", "constant");
  if (!mode) return false;
  if (*mode == "constant") {
    if (auto v = ir.attr<double>(nod, "value"); v && *v != 0.0) return false;
    const std::string& value = input_at(ins, 2);
    if (!value.empty()) {
      auto c = scalar_of(ir.get_const(value));
      if (!c || *c != 0.0) return false;
    }
  }
  auto rank = ir.rank(ins[0]);
  auto pads = ints_of(ir, nod, ins, 1, "pads");
  if (!rank || !pads) return false;
  Dims axes;
  if (!input_at(ins, 3).empty()) {
    auto a = ir.const_ints(ins[3]);
    if (!a) return false;
    axes = *a;
  } else {
    for (int64_t k = 0; k < *rank; ++k) axes.push_back(k);
  }
  const size_t n = axes.size();
  if (pads->size() != 2 * n) return false;
  for (size_t k = 0; k < n; ++k) {
    auto ax = norm_axis(axes[k], *rank);
    if (!ax) return false;
    if (*ax == 1 && ((*pads)[k] != 0 || (*pads)[k + n] != 0)) return false;
  }
  return true;
}

// No reversed order along the channel axis.
bool slice_carries(const Ir& ir, const Node& nod, const Strings& ins) {
  auto rank = ir.rank(ins[0]);
  auto starts = ints_of(ir, nod, ins, 1, "starts");
  if (!rank || !starts) return false;
  Dims axes, steps(starts->size(), 1);
  if (auto a = ints_of(ir, nod, ins, 3, "axes")) {
    axes = *a;
  } else {
    for (size_t k = 0; k < starts->size(); ++k) axes.push_back(static_cast<int64_t>(k));
  }
  if (!input_at(ins, 4).empty()) {
    auto s = ir.const_ints(ins[4]);
    if (!s) return false;
    steps = *s;
  }
  if (axes.size() != steps.size()) return false;
  for (size_t k = 0; k < axes.size(); ++k) {
    auto ax = norm_axis(axes[k], *rank);
    if (!ax) return false;
    if (*ax == 1 && steps[k] < 0) return false;
  }
  return true;
}

bool same_lead(const Ir& ir, const std::string& a, const std::string& b) {
  auto sa = ir.shape(a), sb = ir.shape(b);
  return sa && sb && sa->size() >= 2 && sb->size() >= 2 && (*sa)[0] == (*sb)[0] && (*sa)[1] == (*sb)[1];
}

}  // namespace

bool extra_outputs_read(const Ir& ir, const Strings& outs) {
  for (size_t k = 1; k < outs.size(); ++k) {
    if (outs[k].empty()) continue;
    if (ir.is_output(outs[k]) || py::len(ir.raw().attr("next_nodes")(outs[k])) > 0) return true;
  }
  return false;
}

bool carries_zero(const Ir& ir, const Node& nod, const Strings& ins, const Strings& outs) {
  if (extra_outputs_read(ir, outs)) return false;
  const std::string type = nod.op_type();
  const std::string& x = ins[0];
  if (type == "Reciprocal" || type == "ScatterND" || type == "ScatterElements" || type == "MaxUnpool")
    return false;
  if (type == "QuantizeLinear" || type == "DequantizeLinear") return quantize_carries(ir, ins);
  if (type == "Pad") return pad_carries(ir, nod, ins);
  if (type == "Slice") return slice_carries(ir, nod, ins);
  if (type == "Squeeze") return same_lead(ir, x, outs[0]);
  if (type == "Gather") {
    auto axis = axis_attr(ir, nod, 0, ir.rank(x));
    if (!axis || *axis == 1) return false;
    // along the batch, indices other than a list move the channel axis
    if (*axis == 0) {
      auto idx = ir.get_const(input_at(ins, 1));
      return idx && idx->ndim() == 1;
    }
    return true;
  }
  if (type == "GatherElements" || type == "Compress") {
    if (type == "Compress" && !ir.has_attr(nod, "axis")) return true;  // flattened: the output has no channels
    auto axis = axis_attr(ir, nod, 0, ir.rank(x));
    return axis && *axis != 1;
  }
  if (type == "Reshape") {
    auto target = ir.const_ints(input_at(ins, 1));
    return target && target->size() >= 2 && ((*target)[1] == 0 || (*target)[1] == -1);
  }
  if (type == "Resize") {
    if (!input_at(ins, 3).empty()) return false;
    auto si = ir.shape(x), so = ir.shape(outs[0]);
    return si && so && si->size() >= 2 && so->size() >= 2 && (*si)[1] == (*so)[1];
  }
  if (type == "Shrink") {
    auto lambd = ir.attr_or<double>(nod, "lambd", 0.5), bias = ir.attr_or<double>(nod, "bias", 0.0);
    return lambd && bias && !(*lambd < 0 && *bias != 0);
  }
  if (type == "BitShift") {
    auto sx = ir.shape(x), sy = ir.shape(input_at(ins, 1));
    return sx && sy && which_broadcast(*sy, *sx) == 1;
  }
  return true;
}

}  // namespace vx::tessik
