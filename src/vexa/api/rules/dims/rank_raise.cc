// Dims rules: operators on tensors of fewer than four dimensions raised to four.
//
// The raise keeps the operator and works between Reshapes: a Reshape in front
// of every input whose shape changes, the operator rewritten for a placement
// mode of its old dimensions among four (pure/placement.h), and a Reshape
// behind every output back to its old shape.  Inserted dimensions all have
// extent 1, so no Reshape moves data; where neighbours are raised alike the
// Reshapes between them meet and later rules cancel them.
#include <algorithm>
#include <string_view>

#include "common.h"
#include "dims.h"
#include "pure/placement.h"

namespace vx::dims {

namespace pl = placement;
using Ints = std::vector<int64_t>;

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view x : list)
    if (s == x) return true;
  return false;
}

bool is_reduce(const std::string& op) {
  for (py::handle t : host_attr("vexa.api.ir_graph", "REDUCE_OPS"))
    if (py::isinstance<py::str>(t) && t.cast<std::string>() == op) return true;
  return false;
}

// Every axis lies in [-rank, rank).
bool axes_fit(const Ints& axes, int64_t rank) {
  for (int64_t a : axes)
    if (!norm_axis(a, rank)) return false;
  return true;
}

// An ints attribute: nullopt when absent, a refusal when of another kind.
std::optional<Ints> ints_attr(const Ir& ir, const Node& n, const char* key) {
  if (!ir.has_attr(n, key)) return std::nullopt;
  return need(ir.attr<Ints>(n, key));
}

Ints prepend(Ints v, std::initializer_list<int64_t> head) {
  v.insert(v.begin(), head);
  return v;
}

// --- the mappers as the rule calls them: their notes become log lines -------

// `value` is the mapped list as the messages show it.
void report(const pl::Notes& notes, const std::string& mode, const std::string& value, const std::string& name) {
  for (const pl::Note& n : notes) {
    switch (n.kind) {
      case pl::Note::kUnsupportedMode:
        log::e(fmt("Not support mode = {} in '{}'!", mode, name));
        break;
      case pl::Note::kShapeTooLong:
        log::w(fmt("n_dims_mode = {} is not match the shape {} in '{}'!", n.n_dims_mode, value, name));
        break;
      case pl::Note::kTooManyAxes:
        log::e(fmt("n_dims_mode = {} is not match the axes {} in '{}'!", n.n_dims_mode, value, name));
        break;
    }
  }
}

template <class T>
std::vector<T> new_shape(const std::vector<T>& shape, const std::string& mode, const std::string& name) {
  pl::Notes notes;
  std::vector<T> out = pl::new_shape(shape, mode, notes);
  if (!notes.empty()) report(notes, mode, py::str(py::cast(shape)), name);
  return out;
}

Ints new_axes(const Ints& axes, const std::string& mode, const std::string& name) {
  pl::Notes notes;
  auto out = pl::new_axes(axes, mode, notes);
  if (!notes.empty()) report(notes, mode, py::str(py::cast(axes)), name);
  return need(out);
}

Ints new_pads(const Ints& pads, const std::string& mode, const std::string& name) {
  pl::Notes notes;
  auto out = pl::new_pads(pads, mode, notes);
  if (!notes.empty()) report(notes, mode, py::str(py::cast(pads)), name);
  return need(out);
}

Ints new_perm(const Ints& perm, const std::string& mode, const std::string& name) {
  pl::Notes notes;
  auto out = pl::new_perm(perm, mode, notes);
  if (!notes.empty()) report(notes, mode, py::str(py::cast(perm)), name);
  return need(out);
}

// --- stage 1: working rank and placement mode --------------------------------

struct Raise {
  Node node;
  std::string op;
  int64_t rank = 0;
  std::string mode;
};

// Which of three dimensions [a, b, c] becomes the channel.
std::string mode_by_extents(const Shape& s) {
  const int64_t a = s[0], b = s[1], c = s[2];
  if ((b >= a && b >= c) || b >= 4) return "AB1C";
  if ((a >= b && a >= c) || a >= 4) return "1ABC";
  if (b == 1) return "AC1B";
  return b >= a ? "AB1C" : "1ABC";
}

// Empty when the operator cannot be raised.
std::optional<Raise> choose(const Ir& ir, const Node& node) {
  Raise r{node, node.op_type(), 0, ""};
  const std::string& op = r.op;
  const bool input_ranked = is_reduce(op) || one_of(op, {"ArgMax", "ArgMin", "Gather", "GatherElements"});
  const bool broadcasting = one_of(op, {"Add", "Sub", "Mul", "Div", "Pow", "Greater", "Less", "Equal",
                                        "GreaterOrEqual", "LessOrEqual", "And", "Mod", "Or"});

  // The outputs decide the rank, except where the output rank may differ from
  // the input's: there the first input with a shape decides.
  std::optional<int64_t> rank;
  if (!input_ranked) {
    for (const std::string& o : node.outputs()) {
      auto s = ir.shape(o);
      if (!s || s->empty() || s->size() > 3) return std::nullopt;
      rank = static_cast<int64_t>(s->size());
    }
  }
  for (const std::string& i : node.inputs()) {
    if (i.empty()) continue;
    auto s = ir.shape(i);
    if (!s || s->empty()) continue;
    const auto n = static_cast<int64_t>(s->size());
    if (input_ranked) {
      if (n > 3) return std::nullopt;
      rank = n;
      break;
    }
    if (ir.is_const(i)) continue;
    if ((!rank || n != *rank) && !broadcasting) return std::nullopt;
  }
  if (!rank) return std::nullopt;
  r.rank = *rank;
  if (r.rank == 1 && op == "MatMul") return std::nullopt;
  if (op == "exDataConvert" && (ir.is_input(node.input(0)) || ir.is_output(node.output(0)))) return std::nullopt;
  if (op == "Gather") {
    auto idx = ir.shape(node.input(1));
    if (!idx || idx->size() != 1) return std::nullopt;
  }

  if (r.rank == 3) {
    if (one_of(op, {"Conv", "ConvTranspose", "AveragePool", "MaxPool", "BatchNormalization",
                    "InstanceNormalization", "GlobalAveragePool"})) {
      r.mode = "AB1C";
    } else if (op == "MatMul") {
      r.mode = "1ABC";
    } else if (op == "exLayerNorm") {
      const auto ns = ir.attr<Ints>(node, "normalized_shape");
      if (!ns) return std::nullopt;
      if (ns->size() == 1) r.mode = "AbC11";
      else if (ns->size() == 2) r.mode = "ABc11";
      else if (ns->size() == 3) r.mode = "1Abc11";
      else {
        log::e(fmt("Not support n_norm_shape = {} in '{}'!", ns->size(), node.name()));
        return std::nullopt;
      }
    } else if (op == "Ombrelaalization" || ir.dynamic_shapes() ||
               one_of(op, {"ScatterND", "Gather", "GatherElements"})) {
      r.mode = "AB1C";
    } else {
      const bool by_output = one_of(op, {"Mul", "Add", "Sub", "Div", "Concat", "Where", "Expand", "Greater", "Less",
                                         "Equal", "GreaterOrEqual", "LessOrEqual", "And", "Mod", "Or"});
      auto s = ir.shape(node.input(0));
      if (by_output || !s || s->empty()) s = ir.shape(node.output(0));
      if (!s || s->size() != 3) return std::nullopt;
      r.mode = mode_by_extents(*s);
    }
  } else if (r.rank == 2) {
    if (op == "ScatterND") return std::nullopt;
    if (one_of(op, {"BatchNormalization", "InstanceNormalization", "Ombrelaalization"})) r.mode = "AB11";
    else if (op == "MatMul") r.mode = "11AB";
    else r.mode = py::str(ir.setting("unsqueeze_2d_mode")).cast<std::string>();
  } else {
    r.mode = "1A11";
  }
  // The host's setting may name a mode laid out for another rank, whose pads,
  // axes and permutations would not describe this operator.
  const int mode_rank = pl::source_rank(r.mode);
  if (mode_rank != 0 && mode_rank != r.rank) return std::nullopt;
  return r;
}

// --- stage 2: the rewrite, planned in full before the first edit -------------

struct AttrEdit {
  const char* key;
  py::object value;
};

struct InputEdit {
  enum Kind { kConstValue, kConstShape, kReshape, kReuse } kind;
  int idx;
  std::string name;
  py::object value;  // kConstValue: the new constant
  Shape shape;       // kConstShape, kReshape: the new shape
};

struct OutputEdit {
  int idx;
  std::string name;
  Shape shape;                  // the old shape, restored behind the node
  std::optional<Shape> record;  // the recorded shape of the node's new output
};

struct Plan {
  std::vector<AttrEdit> attrs;
  std::optional<Ints> reduce_axes;
  std::vector<InputEdit> inputs;
  std::vector<OutputEdit> outputs;
};

// Axes mapped into the layout, each naming a dimension of the raised
// operator.  A mode the mappers do not know leaves the shapes as they were,
// and a negative axis adjusted for three dimensions can then fall outside.
Ints layout_axes(const Raise& r, const Ints& axes, const std::string& name) {
  Ints mapped = new_axes(axes, r.mode, name);
  const int64_t raised_rank = pl::source_rank(r.mode) != 0 ? 4 : r.rank;
  for (int64_t a : mapped) need(a >= 0 && a < raised_rank);
  return mapped;
}

// An axis attribute mapped into the layout; absent, it takes `dflt` (nullopt:
// ONNX gives no default).  Returns the mapped axis.
int64_t plan_axis(const Ir& ir, const Raise& r, Plan& p, std::optional<int64_t> dflt) {
  std::optional<int64_t> axis = dflt ? ir.attr_or<int64_t>(r.node, "axis", *dflt) : ir.attr<int64_t>(r.node, "axis");
  need(axis && norm_axis(*axis, r.rank));
  int64_t mapped = layout_axes(r, {*axis}, r.node.name() + " attr::axis").at(0);
  if (mapped != *axis) p.attrs.push_back({"axis", py::int_(mapped)});
  return mapped;
}

// Before opset 13 a softmax works on the input coerced to 2-D at its axis; the
// raised input must split there into the same rows (not so for "AC1B" at the
// axis of extent 1, which the mode moves behind the channel).
void check_coerced_rows(const Ir& ir, const Raise& r, int64_t mapped) {
  Shape in = need(ir.shape(r.node.input(0)));
  int64_t axis = need(norm_axis(ir.attr_or<int64_t>(r.node, "axis", 1).value_or(1), r.rank));
  pl::Notes ignored;
  Shape raised = pl::new_shape(in, r.mode, ignored);
  need(mapped >= 0 && static_cast<size_t>(mapped) <= raised.size() && static_cast<size_t>(axis) <= in.size());
  need(pl::elements(raised, 0, static_cast<size_t>(mapped)) == need(pl::elements(in, 0, static_cast<size_t>(axis))));
}

void plan_keepdims(const Ir& ir, const Raise& r, Plan& p) {
  if (ir.attr<int64_t>(r.node, "keepdims") == int64_t{0}) p.attrs.push_back({"keepdims", py::int_(1)});
}

void plan_attributes(const Ir& ir, const Raise& r, Plan& p) {
  const Node& n = r.node;
  const std::string& op = r.op;
  if (one_of(op, {"Conv", "ConvTranspose", "AveragePool", "MaxPool"})) {
    // The new dimension of extent 1 goes in front of the one spatial
    // dimension, as "AB1C" places it.  Attributes that ONNX defaults stay
    // absent: their default on two spatial dimensions is the same.
    need(r.rank == 3);
    const bool pool = op == "AveragePool" || op == "MaxPool";
    if (pool) need(ir.has_attr(n, "kernel_shape"));
    for (const char* key : {"dilations", "kernel_shape", "strides"}) {
      if (auto v = ints_attr(ir, n, key)) {
        need(v->size() == 1);
        p.attrs.push_back({key, py::cast(prepend(*v, {1}))});
      }
    }
    if (auto pads = ints_attr(ir, n, "pads"); pads && !pads->empty()) {
      need(pads->size() == 2);
      p.attrs.push_back({"pads", py::cast(Ints{0, pads->front(), 0, pads->back()})});
    }
    if (!pool) {
      if (auto op_pad = ints_attr(ir, n, "output_padding"); op_pad && !op_pad->empty()) {
        need(op_pad->size() == 1);
        p.attrs.push_back({"output_padding", py::cast(prepend(*op_pad, {0}))});
      }
      // An explicit output shape names one spatial extent, which a 2-D
      // transposed convolution cannot take.
      auto out_shape = ints_attr(ir, n, "output_shape");
      need(!out_shape || out_shape->empty());
    }
  } else if (op == "Transpose") {
    Ints perm = need(ir.attr<Ints>(n, "perm"));
    need(is_perm(perm) && static_cast<int64_t>(perm.size()) == r.rank);
    p.attrs.push_back({"perm", py::cast(new_perm(perm, r.mode, n.name() + " attr::perm"))});
  } else if (op == "GlobalAveragePool" || op == "GlobalMaxPool") {
    // Pooled over every dimension after the channel: only "AB1C" keeps the
    // channel and pools the inserted 1 with the old spatial dimension.
    need(r.mode == "AB1C");
  } else if (op == "exLayerNorm") {
    Ints ns = need(ir.attr<Ints>(n, "normalized_shape"));
    Ints mapped = new_shape(ns, r.mode, n.name() + " attr::normalized_shape");
    // The normalized shape names the trailing dimensions it normalizes over;
    // raised, they must be the trailing dimensions of the raised input.
    Shape in = need(ir.shape(n.input(0)));
    pl::Notes ignored;
    Shape raised = pl::new_shape(in, r.mode, ignored);
    need(mapped.size() <= raised.size() && std::equal(mapped.begin(), mapped.end(), raised.end() - mapped.size()));
    p.attrs.push_back({"normalized_shape", py::cast(mapped)});
  } else if (is_reduce(op)) {
    // Given no axes, a reduction with noop_with_empty_axes passes its input
    // through, and does so raised too; the host names every axis for it.
    const bool passes_through = !ir.has_attr(n, "axes") && n.input(1).empty() &&
                                ir.attr<int64_t>(n, "noop_with_empty_axes") == int64_t{1};
    if (!passes_through) {
      Ints axes = need(reduce_axes(ir, n));
      need(axes_fit(axes, r.rank));
      Ints mapped = layout_axes(r, axes, n.name() + " attr::axes");
      if (mapped != axes) p.reduce_axes = mapped;
    }
    plan_keepdims(ir, r, p);
  } else if (op == "ArgMax" || op == "ArgMin") {
    plan_axis(ir, r, p, 0);
    plan_keepdims(ir, r, p);
  } else if (one_of(op, {"Concat", "Split", "Softmax", "exSoftmax13", "LogSoftmax", "Gather", "GatherElements", "TopK",
                         "LpNormalization"})) {
    const bool coerced = (op == "Softmax" || op == "LogSoftmax") && ir.opset() < 13;
    int64_t mapped = plan_axis(ir, r, p, default_axis(ir, op));
    if (coerced) check_coerced_rows(ir, r, mapped);
  } else if (op == "ScatterND") {
    need(ir.is_const(n.input(1)));
  }
}

// A constant of integers rewritten: its values as a list, keeping its dtype
// for the new array.
Ints const_list(const Ir& ir, const std::string& name) { return need(ir.const_ints(name)); }

py::object like(const Ir& ir, const std::string& name, const Ints& values) {
  return int64_array(values).attr("astype")(need(ir.get_const(name)).dtype());
}

// Scatter indices [A, B, C, 3] address the "AB1C" layout as [A, B, 1, C, 4]:
// every index triple (i0, i1, i2) becomes (i0, i1, 0, i2).
py::object scatter_indices(const Ir& ir, const std::string& name, const Shape& shape) {
  py::array idx = need(ir.get_const(name));
  need(idx.size() == need(pl::elements(shape)));
  py::object a = np().attr("asarray")(idx, "dtype"_a = "int64").attr("reshape")(py::cast(shape));
  Shape zshape = shape;
  zshape.back() = 1;
  py::object zeros = np().attr("zeros")(py::cast(zshape), "dtype"_a = "int64");
  py::object sl = py::module_::import("builtins").attr("slice");
  py::object ell = py::module_::import("builtins").attr("Ellipsis");
  py::object head = a[py::make_tuple(ell, sl(py::none(), 2))];
  py::object tail = a[py::make_tuple(ell, sl(2, py::none()))];
  py::object cat = np().attr("concatenate")(py::make_tuple(head, zeros, tail), "axis"_a = -1);
  return np().attr("expand_dims")(cat, 2);
}

// The inputs after the first that an operator type treats on its own: true
// when the input is handled (or left alone) here, false for the common path.
bool plan_special_input(const Ir& ir, const Raise& r, Plan& p, int idx, const std::string& name) {
  const std::string& op = r.op;
  const Node& n = r.node;
  auto const_value = [&](py::object v) { p.inputs.push_back({InputEdit::kConstValue, idx, name, std::move(v), {}}); };
  auto constant = [&](const char* what) {
    if (!ir.get_const(name)) {
      log::e(fmt(what, n.name()));
      refuse_now();
    }
  };
  if (op == "Slice") {
    if (idx == 3) {
      constant("Only support constant 'axes' in Slice '{}'!");
      Ints axes = const_list(ir, name);
      need(axes_fit(axes, r.rank));
      const_value(like(ir, name, layout_axes(r, axes, name)));
    }
    return true;
  }
  if (op == "Pad") {
    if (idx == 1) {
      constant("Only support constant 'pads' in Pad '{}'!");
      Ints pads = const_list(ir, name);
      need(static_cast<int64_t>(pads.size()) == 2 * r.rank);
      const_value(like(ir, name, new_pads(pads, r.mode, name)));
    }
    return true;
  }
  if (op == "Split") return true;
  if (op == "Expand") {
    if (idx == 1) {
      constant("Only support constant 'shape' in Expand '{}'!");
      const_value(like(ir, name, new_shape(const_list(ir, name), r.mode, name)));
    }
    return true;
  }
  if (op == "Resize") {
    if (idx == 1) {
      // A crop box names the old dimensions; the raised Resize cannot use it.
      if (ir.attr<std::string>(n, "coordinate_transformation_mode") == std::string("tf_crop_and_resize")) {
        if (ir.get_const(name)) log::e(fmt("Not support 'roi' in Resize '{}' !", n.name()));
        refuse_now();
      }
    } else if (idx == 2 || idx == 3) {
      py::array c = need(ir.get_const(name));
      if (c.size() == 0) return true;  // an empty placeholder stays empty
      if (idx == 2) {
        std::vector<double> scales = need(ir.const_floats(name));
        need(static_cast<int64_t>(scales.size()) == r.rank);
        const_value(np().attr("array")(py::cast(new_shape(scales, r.mode, name))).attr("astype")("float32"));
      } else {
        Ints sizes = const_list(ir, name);
        need(static_cast<int64_t>(sizes.size()) == r.rank);
        const_value(int64_array(new_shape(sizes, r.mode, name)));
      }
    }
    return true;
  }
  if (op == "ScatterND" && idx == 1) {
    Shape shape = need(ir.shape(name));
    if (shape.size() >= 5) {
      log::e(fmt("Not support len(indices.shape) > 4! in {}({})!", op, n.name()));
      refuse_now();
    }
    // Index tuples of one or two coordinates address the same slices of the
    // raised data; triples are rewritten when they come as [A, B, C, 3].  The
    // raised updates must then be the raised indices' batch followed by the
    // raised slice, or the tuples no longer meet their updates.
    need(!shape.empty() && shape.back() >= 1 && shape.back() <= r.rank);
    const bool rewrite = shape.size() == 4 && shape.back() == 3;
    Shape indices = rewrite ? Shape{shape[0], shape[1], 1, shape[2], 4} : shape;
    pl::Notes ignored;
    Shape data = pl::new_shape(need(ir.shape(n.input(0))), r.mode, ignored);
    const auto depth = static_cast<size_t>(indices.back());
    need(depth <= data.size());
    Shape updates(indices.begin(), indices.end() - 1);
    updates.insert(updates.end(), data.begin() + static_cast<std::ptrdiff_t>(depth), data.end());
    need(pl::new_shape(need(ir.shape(n.input(2))), r.mode, ignored) == updates);
    if (rewrite) const_value(scatter_indices(ir, name, shape));
    return true;
  }
  return is_reduce(op) || one_of(op, {"BatchNormalization", "InstanceNormalization", "Gather", "TopK", "Clip"});
}

void plan_inputs(const Ir& ir, const Raise& r, Plan& p) {
  const Node& n = r.node;
  const std::string& op = r.op;
  // Forms whose other inputs would keep describing the old dimensions.
  if (op == "Slice") need(!n.input(3).empty());
  if (op == "Pad") need(!n.input(1).empty() && n.input(3).empty());
  if (op == "Resize") {
    need(!ir.has_attr(n, "axes") && !(n.input(2).empty() && n.input(3).empty()));
    // Sizes under an aspect-ratio policy give one scale for all dimensions,
    // which the inserted dimension of size 1 would pull to 1.
    need(n.input(3).empty() || ir.attr_or<std::string>(n, "keep_aspect_ratio_policy", "stretch") == "stretch");
  }
  if (op == "ScatterND") need(r.rank == 3);

  std::vector<std::string> reshaped;
  for (int idx = 0; idx < n.n_inputs(); ++idx) {
    const std::string name = n.input(idx);
    if (name.empty()) continue;
    if (idx != 0 && plan_special_input(ir, r, p, idx, name)) continue;
    if (std::find(reshaped.begin(), reshaped.end(), name) != reshaped.end()) {
      p.inputs.push_back({InputEdit::kReuse, idx, name, py::none(), {}});
      continue;
    }
    Shape old = need(ir.shape(name));
    const bool bias = idx == 2 && (op == "Conv" || op == "ConvTranspose");
    Shape shape = bias ? old : new_shape(old, r.mode, name);
    if (shape == old) continue;
    need(pl::keeps_order(old, r.mode));
    if (ir.is_const(name)) {
      if (old.empty()) continue;
      need(need(ir.get_const(name)).size() == need(pl::elements(shape)));
      p.inputs.push_back({InputEdit::kConstShape, idx, name, py::none(), shape});
    } else {
      need(target_fits(ir, shape));
      reshaped.push_back(name);
      p.inputs.push_back({InputEdit::kReshape, idx, name, py::none(), shape});
    }
  }
}

void plan_outputs(const Ir& ir, const Raise& r, Plan& p) {
  const Node& n = r.node;
  for (int idx = 0; idx < n.n_outputs(); ++idx) {
    const std::string name = n.output(idx);
    if (r.op == "BatchNormalization" && idx > 0) continue;  // the statistics keep their tensors
    if (name.empty()) continue;
    if (truthy(ir.raw().attr("is_invalid")(name))) {
      // Left as it is, the output would change its shape under its readers.
      need(ir.consumers(name).empty() && !ir.is_output(name));
      // One of empty extents keeps a recorded shape that the raised node no
      // longer gives: it gets its Reshape back, as the others do.
      if (!ir.shape(name)) continue;
    }
    Shape shape = need(ir.shape(name));
    need(target_fits(ir, shape));
    // An output of the working rank comes out in the mode's layout (a
    // Transpose's in the order its permutation gives; a reduced one with the
    // dimensions it kept, in order).
    std::optional<Shape> record;
    if (static_cast<int64_t>(shape.size()) == r.rank && r.op != "Transpose") {
      need(pl::keeps_order(shape, r.mode));
      record = new_shape(shape, r.mode, name);
    }
    p.outputs.push_back({idx, name, shape, record});
  }
}

py::list apply(Ir& ir, const Raise& r, const Plan& p) {
  const Node& n = r.node;
  for (const AttrEdit& a : p.attrs) ir.set_attr(n, a.key, py::handle(a.value));
  if (p.reduce_axes) host_attr("vexa.api.ir_utils", "set_reduce_axes")(ir.raw(), n.py(), py::cast(*p.reduce_axes));

  Builder g(ir);
  std::vector<std::pair<std::string, std::string>> reshaped;
  for (const InputEdit& e : p.inputs) {
    switch (e.kind) {
      case InputEdit::kConstValue: {
        std::string slot = const_slot(ir, n, e.idx, "_4d");
        ir.set_const(slot, e.value);
        if (slot != e.name) n.set_input(e.idx, slot);
        break;
      }
      case InputEdit::kConstShape:
        if (const_shared(ir, n, e.idx)) {
          std::string fresh = ir.node_name_join(e.name, "_4d");
          ir.set_const(fresh, need(ir.get_const(e.name)).attr("reshape")(py::cast(e.shape)));
          n.set_input(e.idx, fresh);
        } else {
          ir.set_shape(e.name, e.shape);
        }
        break;
      case InputEdit::kReshape: {
        std::string out = reshape_to(g, ir, e.name, e.shape);
        reshaped.emplace_back(e.name, out);
        n.set_input(e.idx, out);
        break;
      }
      case InputEdit::kReuse:
        for (const auto& [from, to] : reshaped)
          if (from == e.name) n.set_input(e.idx, to);
        break;
    }
  }
  for (const OutputEdit& o : p.outputs) {
    std::string fresh = reshape_to(g, ir, In::open(), o.shape, outputs(Strings{o.name}));
    n.set_output(o.idx, fresh);
    if (o.record) ir.set_shape(fresh, *o.record, ir.dtype(o.name));
  }
  return g.nodes();
}

}  // namespace

static py::tuple _p_unsqueeze_to_4d(Ir& ir, py::object nodes) {
  need(py::len(nodes) >= 1);
  const Node node(nodes[py::int_(0)]);
  need(tabled_type("_p_unsqueeze_to_4d", node.op_type()));
  need(!empty_product(ir, node));
  const std::optional<Raise> chosen = choose(ir, node);
  if (!chosen) return refuse();
  const Raise& r = *chosen;
  Plan p;
  plan_attributes(ir, r, p);
  plan_inputs(ir, r, p);
  plan_outputs(ir, r, p);
  return answer(py::list(), apply(ir, r, p));
}

// An Expand whose data has fewer dimensions than its output reads the data
// through a Reshape that prepends ones up to the output's rank, so both
// align explicitly (broadcasting aligns trailing dimensions).
static py::tuple _p_input_output_align_nd_expand(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  need(tabled_type("_p_input_output_align_nd_expand", node.op_type()));
  const auto out = ir.shape(node.output(0));
  if (!out) return refuse();
  const auto data = ir.shape(node.input(0));
  if (!data || data->size() >= out->size()) return refuse();
  const Shape target = pad_left(*data, out->size());
  need(target_fits(ir, target));
  Builder g(ir);
  node.set_input(0, reshape_to(g, ir, node.input(0), target));
  return answer(py::list(), g.nodes());
}

// A Reshape to fewer than four dimensions read only by Add, Sub, Mul or Div
// against 4-D operands reshapes to four dimensions instead, with leading
// ones: broadcasting against the 4-D operands gives the same results.  The
// Reshape is edited in place and the answer stays ([], []).
static py::tuple _p_unsqueeze_to_4d_reshape_with_elementwise_op(Ir& ir, py::list nodes, py::object quant_tab) {
  Node reshape(nodes[0]);
  need(tabled_type("_p_unsqueeze_to_4d_reshape_with_elementwise_op", reshape.op_type()));
  Nodes readers = ir.consumers(reshape);
  if (readers.empty()) return refuse();
  const std::string out = reshape.output(0);
  const auto known = ir.shape(out);
  if (!known || known->size() > 3) return refuse();
  const Shape& shape = *known;
  for (const Node& c : readers) {
    if (!one_of(c.op_type(), {"Add", "Sub", "Mul", "Div"})) return refuse();
    std::string other;
    for (const std::string& i : c.inputs())
      if (i != out) {
        other = i;
        break;
      }
    need(!other.empty());
    need(ir.rank(other) == int64_t{4});
  }
  need(!shape.empty());
  // The model's own output keeps its shape; the target must be a constant to
  // be rewritten.
  need(!ir.is_output(out));
  need(ir.is_const(reshape.input(1)));

  Shape target = pad_left(shape, 4);
  need(target_fits(ir, target));
  std::string slot = const_slot(ir, reshape, 1, "_4d");
  ir.set_const(slot, int64_array(target));
  if (slot != reshape.input(1)) reshape.set_input(1, slot);
  keep_target_exact(ir, reshape, target);
  ir.set_shape(out, target);
  return refuse();
}

// Of the first two inputs of a 4-D element-wise operator, the first with
// fewer dimensions gets leading ones: a constant is reshaped (and the
// operator answered as removed and re-added), any other input reads a Reshape.
static py::tuple _p_input_align_4D(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  need(tabled_type("_p_input_align_4D", node.op_type()));
  need(node.n_inputs() >= 2);
  auto out = ir.shape(node.output(0));
  if (!out || out->size() != 4) return refuse();
  int pos = -1;
  Shape shape;
  for (int i = 0; i < 2 && pos < 0; ++i) {
    auto s = ir.shape(node.input(i));
    if (!s) return refuse();
    shape = std::move(*s);
    if (shape.size() < 4) pos = i;
  }
  if (pos < 0) return refuse();
  const std::string name = node.input(pos);
  const Shape target = pad_left(shape, 4);

  auto value = ir.get_const(name);
  if (!value) {
    need(target_fits(ir, target));
    Builder g(ir);
    node.set_input(pos, reshape_to(g, ir, name, target));
    return answer(py::list(), g.nodes());
  }
  need(value->ndim() == static_cast<py::ssize_t>(shape.size()) && value->size() == need(pl::elements(shape)));
  std::string slot = const_slot(ir, node, pos, "_4d");
  ir.set_const(slot, value->attr("reshape")(py::cast(target)));
  Node copy = node.deep_copy();
  if (slot != name) copy.set_input(pos, slot);
  py::list remove, add;
  remove.append(node.py());
  add.append(copy.py());
  return answer(remove, add);
}

static const char* kUnsqueezeDoc = R"(Raise an operator on tensors of one to three dimensions to four dimensions.

Operators: Conv, ConvTranspose, AveragePool, MaxPool, GlobalAveragePool,
GlobalMaxPool, Relu, Clip, LeakyRelu, Elu, Sigmoid, Softmax, exSoftmax13,
LogSoftmax, Softplus, Mul, Cast, Not, Add, Sub, Div, Greater, Less, Equal,
GreaterOrEqual, LessOrEqual, Exp, Log, Sqrt, Pow, Tanh, Atan, Sin, Cos,
Reciprocal, Floor, Split, Concat, Transpose, exLayerNorm, Ombrelaalization,
ReduceMean, MatMul, Slice, exGelu, Pad, Expand, ReduceMax, ReduceMin,
ReduceSum, ReduceL2, ArgMax, ArgMin, BatchNormalization,
InstanceNormalization, exSwish, exMish, exDataConvert, Where, Resize, Erf,
ScatterND, Gather, GatherElements, TopK.

Steps:
1. The working rank (1, 2 or 3) comes from the outputs; for reductions,
   ArgMax, ArgMin, Gather and GatherElements from the first input with a
   shape.  Other inputs must share it, except constants and the inputs of
   broadcasting operators.
2. A placement mode lays the old dimensions out among four: "1A11" for one
   dimension; "AB11" (normalizations), "11AB" (MatMul) or the graph's
   unsqueeze_2d_mode for two; for three "AB1C", "1ABC" (MatMul), a merging
   mode by the length of exLayerNorm's normalized_shape, or the one that
   makes the largest dimension the channel.
3. Attributes and constant inputs that name dimensions (kernel, strides,
   pads, perm, axes, axis, normalized_shape, Slice axes, Pad pads, Expand
   shape, Resize scales and sizes, ScatterND indices) are mapped into the
   layout; reductions and ArgMax/ArgMin keep their dimensions.
4. Every non-constant input whose shape changes reads a Reshape, constants
   take their new shape, and every output is restored to its old shape by a
   Reshape behind the node.

The node stays in the graph, edited in place; the answer is ([], the
Reshapes), or ([], []) when the operator cannot be raised.)";

void register_rank_raise(py::module_& m) {
  // Bound on its own: the quantization table, whatever is passed, is never
  // read, and `nodes` only needs to be a sequence.
  m.def(
      "_p_unsqueeze_to_4d",
      [](py::object ir, py::object nodes, py::object quant_tab) -> py::tuple {
        Ir g(std::move(ir));
        try {
          return _p_unsqueeze_to_4d(g, std::move(nodes));
        } catch (const Refused&) {
          return refuse();
        }
      },
      py::arg("ir"), py::arg("nodes"), py::arg("quant_tab") = py::dict(), kUnsqueezeDoc);
  def_rule(m, "_p_input_output_align_nd_expand", _p_input_output_align_nd_expand);
  def_rule(m, "_p_unsqueeze_to_4d_reshape_with_elementwise_op", _p_unsqueeze_to_4d_reshape_with_elementwise_op);
  def_rule(m, "_p_input_align_4D", _p_input_align_4D);
}

}  // namespace vx::dims
