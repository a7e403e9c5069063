// Transpose sub-rules for operators whose axes or constant operands follow
// the layout: Slice and reduction axes renumbered, element-wise, Concat and
// Doravel constants transposed.  Every check comes before the first write.
#include <algorithm>
#include <map>

#include "common.h"
#include "pure/perm.h"
#include "swap.h"
#include "transpose_ops.h"

namespace vx::swap {

namespace {

// The axes constant at input `pos`, renumbered for the new layout; nothing is
// written when they stay the same.  Negative axes count from the end.
bool renumber_axes(const Ir& ir, const Node& op, const Node& reader, int pos, const Perm& op_perm) {
  const auto arr = ir.const_input(op, pos);
  const auto axes = ir.const_ints(op.input(pos));
  if (!arr || !axes) return false;
  const auto normal = norm_axes(*axes, static_cast<int64_t>(op_perm.size()));
  if (!normal) return false;
  const Shape new_axes = *perm::positions_of(op_perm, *normal);
  if (new_axes != *axes) store_for_reader(ir, op, reader, pos, ints_like(new_axes, *arr));
  return true;
}

// The constant transposed by op_perm once filled up with leading 1s to its rank.
py::object relaid(const py::array& c, const Perm& op_perm) {
  const Shape shape(c.shape(), c.shape() + c.ndim());
  return transposed(c.attr("reshape")(py::cast(pad_left(shape, op_perm.size()))), op_perm);
}

// The constant inputs of `op` other than `skip`, each re-laid once (a name at
// two inputs is one constant), or nullopt when one is missing or has more
// than `rank` dimensions.  `exact`: every constant must have that rank.
std::optional<std::map<std::string, py::object>> relaid_consts(const Ir& ir, const Node& op, int skip,
                                                               const Perm& op_perm, bool exact) {
  std::map<std::string, py::object> out;
  for (int i = 0; i < op.n_inputs(); ++i) {
    const std::string name = op.input(i);
    if (i == skip || name.empty() || out.count(name)) continue;
    const auto c = ir.get_const(name);
    if (!c) return std::nullopt;
    const auto nd = static_cast<size_t>(c->ndim());
    if (exact ? nd != op_perm.size() : nd > op_perm.size()) return std::nullopt;
    out[name] = relaid(*c, op_perm);
  }
  return out;
}

// Store each re-laid constant for every input of `op` that reads it.
void store_relaid(const Ir& ir, const Node& op, const Node& reader, const std::map<std::string, py::object>& values) {
  for (const auto& [name, value] : values) {
    std::vector<int> at;
    for (int i = 0; i < op.n_inputs(); ++i)
      if (op.input(i) == name) at.push_back(i);
    store_for_reader(ir, op, reader, at[0], value, at);
  }
}

}  // namespace

// Slice: the axes (input 3) follow the layout entry by entry; starts, ends
// and steps go with them unchanged.
bool swap_transpose_slice(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm) {
  return op.is("Slice") && renumber_axes(ir, op, reader, 3, op_perm);
}

// ReduceMean and ReduceSum keeping their dimensions: the axes (input 1)
// follow the layout.  A reduction with its axes in an attribute is refused.
bool swap_transpose_reduce(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm) {
  if (!is_one_of(op, {"ReduceMean", "ReduceSum"})) return false;
  if (ir.attr_or<int64_t>(op, "keepdims", 1) != int64_t{1}) return false;
  return renumber_axes(ir, op, reader, 1, op_perm);
}

// An Expand never crosses a Transpose here.
bool swap_transpose_expand(const Ir&, const Node&, const Perm&) { return false; }

// Add, Sub, Mul, Div, PRelu with a constant operand: the constant, aligned
// as broadcasting aligns it, transposed alike.
bool swap_transpose_elemwise(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm) {
  if (!is_one_of(op, {"Add", "Sub", "Mul", "Div", "PRelu"})) return false;
  int pos = 1;
  if (!op.is("PRelu")) {
    py::tuple found = own_attr("get_elemwise_const")(ir.raw(), op.py());
    const auto c_idx = as<int>(found[1]);
    if (!c_idx) return false;
    pos = *c_idx;
  }
  if (pos < 0 || pos >= op.n_inputs() || !ir.is_const(op.input(pos))) return false;
  const auto c = ir.get_const(op.input(pos));
  if (!c) return false;
  if (c->ndim() == 0) return true;  // a scalar broadcasts alike in every layout
  if (static_cast<size_t>(c->ndim()) > op_perm.size()) return false;
  store_for_reader(ir, op, reader, pos, relaid(*c, op_perm));
  return true;
}

// Concat of one feature and constants: every constant transposed, the axis
// renumbered.
bool swap_transpose_concat(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm,
                           int64_t op_inp_idx) {
  if (!op.is("Concat") || op_inp_idx < 0 || op_inp_idx >= op.n_inputs()) return false;
  const auto axis = ir.attr<int64_t>(op, "axis");
  if (!axis) return false;
  const auto a = norm_axis(*axis, static_cast<int64_t>(op_perm.size()));
  if (!a) return false;
  const int64_t axis_new = *perm::position_of(op_perm, *a);
  const auto values = relaid_consts(ir, op, static_cast<int>(op_inp_idx), op_perm, true);
  if (!values) return false;
  store_relaid(ir, op, reader, *values);
  ir.set_attr(op, "axis", axis_new);
  return true;
}

// Doravel over the channel, or over channel, height and width together, on
// 4-D data whose channel stays: a constant scale and B transposed alike.  The
// axes attribute names the same set after the exchange and stays.
bool swap_transpose_doravel(const Ir& ir, const Node& op, const Node& reader, const Perm& op_perm) {
  if (!op.is("Doravel") || op_perm.size() != 4 || op_perm[1] != 1) return false;
  const auto axes = ir.attr<std::vector<int64_t>>(op, "axes");
  if (!axes) return false;
  const auto normal = norm_axes(*axes, 4, false);
  if (!normal) return false;
  Shape axes_new = *perm::positions_of(op_perm, *normal);
  std::sort(axes_new.begin(), axes_new.end());
  if (axes_new != Shape{1} && axes_new != Shape{1, 2, 3}) return false;
  if (op.n_inputs() < 2) return true;
  int variable = 0;
  for (const std::string& name : op.inputs()) {
    if (name.empty()) continue;
    if (!ir.is_const(name)) ++variable;
    const auto s = ir.shape(name);
    if (!s || s->size() > 4) return false;
  }
  if (variable > 1) return false;
  std::map<std::string, py::object> values;
  for (int i = 0; i < op.n_inputs(); ++i) {
    const std::string name = op.input(i);
    if (name.empty() || !ir.is_const(name) || values.count(name)) continue;
    const auto c = ir.get_const(name);
    if (!c || c->ndim() > 4) return false;
    values[name] = relaid(*c, op_perm);
  }
  store_relaid(ir, op, reader, values);
  return true;
}

}  // namespace vx::swap
