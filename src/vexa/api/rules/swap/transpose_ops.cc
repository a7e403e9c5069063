// Transpose sub-rules for the operators whose axis, pads, channel or element
// type decides the exchange.
#include <algorithm>

#include "common.h"
#include "pure/perm.h"
#include "swap.h"
#include "transpose_ops.h"

namespace vx::swap {

using perm::position_of;

// ---------------------------------------------------------------------------
// Softmax, exSoftmax13, LogSoftmax, LpNormalization: the axis follows the
// layout and must land on 1 or 3.  Below opset 13 Softmax and LogSoftmax read
// their input as 2-D split at the axis, which no layout change keeps.
bool swap_transpose_softmax(const Ir& ir, const Node& op, const Perm& op_perm) {
  if (!is_one_of(op, {"Softmax", "exSoftmax13", "LogSoftmax", "LpNormalization"})) return false;
  if (is_one_of(op, {"Softmax", "LogSoftmax"}) && ir.opset() < 13) return false;
  const auto n = static_cast<int64_t>(op_perm.size());
  const auto axis = ir.attr_or<int64_t>(op, "axis", -1);  // ONNX default for all four from here
  if (!axis) return false;
  const auto a = norm_axis(*axis, n);
  if (!a) return false;
  const auto axis_new = position_of(op_perm, *a);
  if (!axis_new || (*axis_new != 1 && *axis_new != 3)) return false;
  ir.set_attr(op, "axis", *axis_new);
  return true;
}

// Gather with one-dimensional indices (data and output of one rank): the
// axis follows the layout.
bool swap_transpose_gather(const Ir& ir, const Node& op, const Perm& op_perm, const Shape& m_shape,
                           const Shape& o_shape) {
  if (!op.is("Gather") || m_shape.size() != o_shape.size()) return false;
  const auto axis = ir.attr_or<int64_t>(op, "axis", 0);
  if (!axis) return false;
  const auto a = norm_axis(*axis, static_cast<int64_t>(op_perm.size()));
  if (!a) return false;
  const auto axis_new = position_of(op_perm, *a);
  if (!axis_new) return false;
  ir.set_attr(op, "axis", *axis_new);
  return true;
}

// Pad with constant, non-negative pads over every axis: both halves of the
// pads follow the layout.
bool swap_transpose_pad(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm) {
  if (!op.is("Pad") || op.input(1).empty() || !op.input(3).empty()) return false;
  const auto arr = ir.get_const(op.input(1));
  const auto pads = ir.const_ints(op.input(1));
  if (!arr || !pads) return false;
  if (std::any_of(pads->begin(), pads->end(), [](int64_t v) { return v < 0; })) return false;  // cropping
  const auto pads_new = perm::permute_pads(*pads, op_perm);
  if (!pads_new) return false;
  if (*pads_new != *pads) store_for_reader(ir, op, reader, 1, ints_like(*pads_new, *arr));
  return true;
}

// ---------------------------------------------------------------------------
// BatchNormalization works per channel: the channel must stay at 1.
bool swap_transpose_bn(const Ir& ir, const Node& op, const Perm& op_perm) {
  return op.is("BatchNormalization") && op_perm.size() > 1 && op_perm[1] == 1;
}

// A 1x1 Conv of stride 1 without padding works per pixel and per image: it
// crosses a Transpose that keeps the channel at 1, unless the batch it runs
// on would grow.
bool swap_transpose_conv(const Ir& ir, const Node& op, const Perm& op_perm) {
  if (!op.is("Conv") || ir.attr<Shape>(op, "kernel_shape") != Shape{1, 1}) return false;
  if (op_perm.size() != 4 || op_perm[1] != 1) return false;
  const auto ones = [](const std::optional<Shape>& v, int64_t x) {
    return v && std::all_of(v->begin(), v->end(), [x](int64_t e) { return e == x; });
  };
  if (ir.has_attr(op, "strides") && !ones(ir.attr<Shape>(op, "strides"), 1)) return false;
  if (ir.has_attr(op, "pads") && !ones(ir.attr<Shape>(op, "pads"), 0)) return false;
  if (ir.has_attr(op, "auto_pad")) {
    const auto mode = ir.attr<std::string>(op, "auto_pad");
    if (mode != "NOTSET" && mode != "VALID") return false;
  }
  const auto feature_shape = ir.shape(op.input(0));
  if (!feature_shape || feature_shape->size() != 4) return false;
  return (*feature_shape)[static_cast<size_t>(op_perm[0])] <= (*feature_shape)[0];
}

// ---------------------------------------------------------------------------
// Cast: the crossing node should end up in the float32 domain, or leave a
// domain other than float32.
bool swap_transpose_cast(const Ir& ir, const Node& op, int64_t tp_idx) {
  if (!op.is("Cast") || (tp_idx != 0 && tp_idx != 1)) return false;
  const auto to = ir.attr<int64_t>(op, "to");
  if (!to) return false;
  const py::object code = own_attr("to_tensor_type")(np().attr("dtype")(np().attr("float32")));
  const int64_t float32 = code.cast<int64_t>();
  return tp_idx == 0 ? *to == float32 : *to != float32;
}

// exDataConvert: a node in the small-integer domain stays there.
bool swap_transpose_exdataconvert(const Ir& ir, const Node& op, int64_t tp_idx) {
  if (!op.is("exDataConvert") || (tp_idx != 0 && tp_idx != 1)) return false;
  const auto i_dtype = ir.attr<std::string>(op, "i_dtype");
  const auto o_dtype = ir.attr<std::string>(op, "o_dtype");
  if (!i_dtype || !o_dtype) return false;
  const std::string& now = tp_idx == 0 ? *i_dtype : *o_dtype;
  const std::string& then = tp_idx == 0 ? *o_dtype : *i_dtype;
  return !small_int_type(now) || small_int_type(then);
}

// ---------------------------------------------------------------------------
// Bindings: a sub-rule called with arguments it cannot read answers false.

namespace {

std::optional<Perm> perm_arg(py::handle h) {
  auto p = as<Perm>(h);
  if (!p || !is_perm(*p)) return std::nullopt;
  return p;
}

using PermRule = bool (*)(const Ir&, const Node&, const Perm&);
using ReaderRule = bool (*)(const Ir&, const Node&, const Node&, const Perm&);
using IdxRule = bool (*)(const Ir&, const Node&, int64_t);

void def_perm_rule(py::module_& m, const char* name, PermRule fn) {
  m.def(
      name,
      [fn](py::object ir, py::object op, py::object op_perm) {
        auto p = perm_arg(op_perm);
        return p && is_node(op) && fn(Ir(ir), Node(op), *p);
      },
      py::arg("ir"), py::arg("op"), py::arg("op_perm"));
}

// A sub-rule that may rewrite a constant: called directly, `op` is its own reader.
void def_reader_rule(py::module_& m, const char* name, ReaderRule fn) {
  m.def(
      name,
      [fn](py::object ir, py::object op, py::object op_perm) {
        auto p = perm_arg(op_perm);
        if (!p || !is_node(op)) return false;
        Node n(op);
        return fn(Ir(ir), n, n, *p);
      },
      py::arg("ir"), py::arg("op"), py::arg("op_perm"));
}

void def_idx_rule(py::module_& m, const char* name, IdxRule fn) {
  m.def(
      name,
      [fn](py::object ir, py::object op, py::object tp_idx) {
        auto k = as<int64_t>(tp_idx);
        return k && is_node(op) && fn(Ir(ir), Node(op), *k);
      },
      py::arg("ir"), py::arg("op"), py::arg("tp_idx"));
}

py::tuple trazzek_binding(py::object ir, py::object op, py::object tp, py::object tp_idx, py::object perm,
                          py::object mid) {
  const py::tuple no = py::make_tuple(false, py::none());
  auto p = perm_arg(perm);
  auto k = as<int64_t>(tp_idx);
  auto m = as<std::string>(mid);
  if (!p || !k || !m || !is_node(op) || !is_node(tp)) return no;
  Node n(op);
  auto new_perm = swap_transpose_trazzek(Ir(ir), n, n, Node(tp), *k, *p, *m);
  return new_perm ? py::make_tuple(true, py::cast(*new_perm)) : no;
}

}  // namespace

// In the order the module defines them.
void register_transpose_subrules(py::module_& m) {
  def_reader_rule(m, "_swap_transpose_slice", swap_transpose_slice);
  def_reader_rule(m, "_swap_transpose_elemwise", swap_transpose_elemwise);
  def_idx_rule(m, "_swap_transpose_cast", swap_transpose_cast);
  def_perm_rule(m, "_swap_transpose_softmax", swap_transpose_softmax);
  m.def(
      "_swap_transpose_gather",
      [](py::object ir, py::object op, py::object op_perm, py::object m_shape, py::object o_shape) {
        auto p = perm_arg(op_perm);
        auto ms = as<Shape>(m_shape), os = as<Shape>(o_shape);
        return p && ms && os && is_node(op) && swap_transpose_gather(Ir(ir), Node(op), *p, *ms, *os);
      },
      py::arg("ir"), py::arg("op"), py::arg("op_perm"), py::arg("m_shape"), py::arg("o_shape"));
  def_perm_rule(m, "_swap_transpose_bn", swap_transpose_bn);
  def_reader_rule(m, "_swap_transpose_pad", swap_transpose_pad);
  def_idx_rule(m, "_swap_transpose_exdataconvert", swap_transpose_exdataconvert);
  m.def("_swap_transpose_trazzek", &trazzek_binding, py::arg("ir"), py::arg("op"), py::arg("tp"), py::arg("tp_idx"),
        py::arg("perm"), py::arg("mid"));
  def_perm_rule(m, "_swap_transpose_conv", swap_transpose_conv);
  m.def(
      "_swap_transpose_concat",
      [](py::object ir, py::object op, py::object op_perm, py::object op_inp_idx) {
        auto p = perm_arg(op_perm);
        auto k = as<int64_t>(op_inp_idx);
        if (!p || !k || !is_node(op)) return false;
        Node n(op);
        return swap_transpose_concat(Ir(ir), n, n, *p, *k);
      },
      py::arg("ir"), py::arg("op"), py::arg("op_perm"), py::arg("op_inp_idx"));
  def_reader_rule(m, "_swap_transpose_doravel", swap_transpose_doravel);
  def_perm_rule(m, "_swap_transpose_expand", swap_transpose_expand);
  def_reader_rule(m, "_swap_transpose_reduce", swap_transpose_reduce);
}

}  // namespace vx::swap
