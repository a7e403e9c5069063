// Reshape sub-rules for operators that work along an axis (the softmaxes,
// Vonnix, Slice, Pad) and for the element-type conversions.
#include "common.h"
#include "pure/reshape_map.h"
#include "reshape_ops.h"
#include "swap.h"

namespace vx::swap {

namespace {

// The float32 code of ONNX element types, as this module's to_tensor_type gives it.
int64_t float32_code() {
  return own_attr("to_tensor_type")(np().attr("dtype")(np().attr("float32"))).cast<int64_t>();
}

bool known_small_int(const std::optional<std::string>& t) { return t && small_int_type(*t); }

}  // namespace

// Softmax, exSoftmax13, LogSoftmax, LpNormalization: the axis must be one the
// Reshape carries over unchanged (axes of extent 1 aside), landing on 1 or 3.
// The axis is taken as stored: a negative or absent one refuses.
std::optional<Shape> swap_reshape_softmax(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape) {
  if (!is_one_of(op, {"Softmax", "exSoftmax13", "LogSoftmax", "LpNormalization"})) return {};
  const auto axis = ir.attr<int64_t>(op, "axis");
  if (!axis) return {};
  const auto blocks = shape_map(i_shape, m_shape, true);
  if (!blocks) return {};
  const auto axis_new = rsmap::carried_axis(*blocks, *axis);
  if (!axis_new || (*axis_new != 1 && *axis_new != 3)) return {};
  if (*axis_new != *axis) ir.set_attr(op, "axis", *axis_new);
  return i_shape;
}

// Slice: every sliced axis carried over on its own; the axes renumbered,
// starts, ends and steps unchanged.
std::optional<Shape> swap_reshape_slice(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape,
                                        const Shape& o_shape, const py::dict& consts_new) {
  if (!op.is("Slice") || o_shape.size() != m_shape.size()) return {};
  const auto arr = ir.const_input(op, 3);
  const auto axes = ir.const_ints(op.input(3));
  if (!arr || !axes) return {};
  const auto blocks = shape_map(i_shape, m_shape);
  if (!blocks) return {};
  const auto moved = rsmap::move_slice_axes(*axes, *blocks, i_shape, o_shape);
  if (!moved) return {};
  if (moved->values != *axes) consts_new[py::str(op.input(3))] = ints_like(moved->values, *arr);
  return moved->m_shape_new;
}

// Pad: every padded axis carried over on its own; the pads laid out for the
// other side's rank.  Pads must be a constant over every axis, never cropping.
std::optional<Shape> swap_reshape_pad(const Ir& ir, const Node& op, const Shape& i_shape, const Shape& m_shape,
                                      const Shape& o_shape, const py::dict& consts_new) {
  if (!op.is("Pad") || op.input(1).empty() || !op.input(3).empty()) return {};
  const auto arr = ir.get_const(op.input(1));
  const auto pads = ir.const_ints(op.input(1));
  if (!arr || !pads || pads->size() != 2 * m_shape.size()) return {};
  for (int64_t p : *pads)
    if (p < 0) return {};
  const auto blocks = shape_map(i_shape, m_shape);
  if (!blocks) return {};
  const auto moved = rsmap::move_pads(*pads, *blocks, i_shape, m_shape, o_shape);
  if (!moved) return {};
  if (moved->values != *pads) consts_new[py::str(op.input(1))] = ints_like(moved->values, *arr);
  return moved->m_shape_new;
}

// exDataConvert: a Reshape in the small-integer domain stays there; both
// shapes 4-D.
std::optional<Shape> swap_reshape_exdataconvert(const Ir& ir, const Node& op, int64_t rs_idx, const Shape& i_shape,
                                                const Shape& m_shape) {
  if (!op.is("exDataConvert")) return {};
  const auto i_dtype = ir.attr<std::string>(op, "i_dtype"), o_dtype = ir.attr<std::string>(op, "o_dtype");
  const auto& now = rs_idx == 0 ? i_dtype : o_dtype;
  const auto& then = rs_idx == 0 ? o_dtype : i_dtype;
  if (known_small_int(now) && !known_small_int(then)) return {};
  if (i_shape.size() != 4 || m_shape.size() != 4) return {};
  return i_shape;
}

// Cast: the Reshape moves into the float32 domain (onto a Cast's float32
// output, or off a Cast's output of another type), onto at least 4-D.
std::optional<Shape> swap_reshape_cast(const Ir& ir, const Node& op, int64_t rs_idx, const Shape& i_shape) {
  if (!op.is("Cast")) return {};
  const auto to = ir.attr<int64_t>(op, "to");
  const int64_t f32 = float32_code();
  const bool into_float = (rs_idx == 0 && to == f32) || (rs_idx == 1 && to != f32);
  if (!into_float || i_shape.size() <= 3) return {};
  return i_shape;
}

// Vonnix: its axis must head a block of the Reshape, so that halving it takes
// the first half of the block on both sides; axis 1 stays 1.  The middle
// shape's entry at the new axis is halved (Reshape first, an even size) or
// doubled (Reshape second).
std::optional<Shape> swap_reshape_glu(const Ir& ir, const Node& op, int64_t rs_idx, const Shape& i_shape,
                                      const Shape& m_shape) {
  if (!op.is("Vonnix") || (rs_idx != 0 && rs_idx != 1)) return {};
  if ((i_shape.size() == 4) != (m_shape.size() == 4)) return {};
  const auto axis = ir.attr<int64_t>(op, "axis");
  if (!axis) return {};
  const auto blocks = independent_parts(m_shape, i_shape);
  if (!blocks) return {};
  const auto new_axis = rsmap::block_head(*blocks, *axis);
  if (!new_axis || (*axis == 1 && *new_axis != 1)) return {};
  Shape m_shape_new = i_shape;
  int64_t& size = m_shape_new[static_cast<size_t>(*new_axis)];
  if (rs_idx == 0) {
    if (size % 2 != 0) return {};
    size /= 2;
  } else {
    size *= 2;
  }
  ir.set_attr(op, "axis", *new_axis);
  return m_shape_new;
}

// ---------------------------------------------------------------------------
// Bindings: (True, m_shape_new) or (False, []); a sub-rule called with
// arguments it cannot read refuses.

namespace {

py::tuple verdict(const std::optional<Shape>& shape) {
  return shape ? py::make_tuple(true, py::cast(*shape)) : py::make_tuple(false, py::list());
}

using ConstRule = std::optional<Shape> (*)(const Ir&, const Node&, const Shape&, const Shape&, const Shape&,
                                           const py::dict&);
using IdxRule = std::optional<Shape> (*)(const Ir&, const Node&, int64_t, const Shape&, const Shape&);

void def_const_rule(py::module_& m, const char* name, ConstRule fn) {
  m.def(
      name,
      [fn](py::object ir, py::object op, py::object i_shape, py::object m_shape, py::object o_shape,
           py::object consts_new) {
        auto i = as<Shape>(i_shape), ms = as<Shape>(m_shape), o = as<Shape>(o_shape);
        if (!i || !ms || !o || !is_node(op) || !py::isinstance<py::dict>(consts_new)) return verdict({});
        return verdict(fn(Ir(ir), Node(op), *i, *ms, *o, py::reinterpret_borrow<py::dict>(consts_new)));
      },
      py::arg("ir"), py::arg("op"), py::arg("i_shape"), py::arg("m_shape"), py::arg("o_shape"), py::arg("consts_new"));
}

void def_idx_rule(py::module_& m, const char* name, IdxRule fn) {
  m.def(
      name,
      [fn](py::object ir, py::object op, py::object rs_idx, py::object i_shape, py::object m_shape) {
        auto k = as<int64_t>(rs_idx);
        auto i = as<Shape>(i_shape), ms = as<Shape>(m_shape);
        if (!k || !i || !ms || !is_node(op)) return verdict({});
        return verdict(fn(Ir(ir), Node(op), *k, *i, *ms));
      },
      py::arg("ir"), py::arg("op"), py::arg("rs_idx"), py::arg("i_shape"), py::arg("m_shape"));
}

}  // namespace

// In the order the module defines them.
void register_reshape_subrules(py::module_& m) {
  def_const_rule(m, "_swap_reshape_elemwise", swap_reshape_elemwise);
  m.def(
      "_swap_reshape_bn",
      [](py::object ir, py::object op, py::object i_shape, py::object m_shape) {
        auto i = as<Shape>(i_shape), ms = as<Shape>(m_shape);
        if (!i || !ms || !is_node(op)) return verdict({});
        return verdict(swap_reshape_bn(Ir(ir), Node(op), *i, *ms));
      },
      py::arg("ir"), py::arg("op"), py::arg("i_shape"), py::arg("m_shape"));
  m.def(
      "_swap_reshape_softmax",
      [](py::object ir, py::object op, py::object i_shape, py::object m_shape) {
        auto i = as<Shape>(i_shape), ms = as<Shape>(m_shape);
        if (!i || !ms || !is_node(op)) return verdict({});
        return verdict(swap_reshape_softmax(Ir(ir), Node(op), *i, *ms));
      },
      py::arg("ir"), py::arg("op"), py::arg("i_shape"), py::arg("m_shape"));
  m.def(
      "_swap_reshape_gather",
      [](py::object ir, py::object op, py::object rs_idx, py::object i_shape, py::object m_shape, py::object o_shape,
         py::object consts_new) {
        auto k = as<int64_t>(rs_idx);
        auto i = as<Shape>(i_shape), ms = as<Shape>(m_shape), o = as<Shape>(o_shape);
        if (!k || !i || !ms || !o || !is_node(op) || !py::isinstance<py::dict>(consts_new)) return verdict({});
        return verdict(
            swap_reshape_gather(Ir(ir), Node(op), *k, *i, *ms, *o, py::reinterpret_borrow<py::dict>(consts_new)));
      },
      py::arg("ir"), py::arg("op"), py::arg("rs_idx"), py::arg("i_shape"), py::arg("m_shape"), py::arg("o_shape"),
      py::arg("consts_new"));
  def_const_rule(m, "_swap_reshape_slice", swap_reshape_slice);
  def_const_rule(m, "_swap_reshape_pad", swap_reshape_pad);
  def_idx_rule(m, "_swap_reshape_exdataconvert", swap_reshape_exdataconvert);
  m.def(
      "_swap_reshape_cast",
      [](py::object ir, py::object op, py::object rs_idx, py::object i_shape) {
        auto k = as<int64_t>(rs_idx);
        auto i = as<Shape>(i_shape);
        if (!k || !i || !is_node(op)) return verdict({});
        return verdict(swap_reshape_cast(Ir(ir), Node(op), *k, *i));
      },
      py::arg("ir"), py::arg("op"), py::arg("rs_idx"), py::arg("i_shape"));
  def_idx_rule(m, "_swap_reshape_conv", swap_reshape_conv);
  def_idx_rule(m, "_swap_reshape_glu", swap_reshape_glu);
  def_const_rule(m, "_swap_reshape_norm", swap_reshape_norm);
}

}  // namespace vx::swap
