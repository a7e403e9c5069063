/*
 * Checks and adapters that the swap rules use while matching and rebuilding nodes. Shapes go to
 * host functions as Python objects, and the axis blocks that come back are vetted before a rule
 * sees them. Some helpers refuse on the spot through need; those returning an optional leave that
 * to the caller. Storing a constant changes the graph, so rules do it after their last possible
 * refusal.
 */
#include "common.h"

#include <algorithm>

namespace vx::swap {

bool is_node(py::handle h) { return py::isinstance(h, import("onnx").attr("NodeProto")); }

bool small_int_type(const std::string& t) { return t == "int4" || t == "int8" || t == "int16"; }

bool is_one_of(const Node& n, std::initializer_list<const char*> types) {
  const std::string t = n.op_type();
  return std::any_of(types.begin(), types.end(), [&](const char* x) { return t == x; });
}

std::string reader_slot(const Ir& ir, const Node& op, const Node& reader, int pos,
                        const std::vector<int>& rewritten) {
  return constants::const_slot(ir, op, pos, "_sw", {&reader, rewritten});
}

void store_for_reader(const Ir& ir, const Node& op, const Node& reader, int pos, py::handle value,
                      const std::vector<int>& rewritten) {
  // Suffix, reader and rewritten positions must stay the same as in reader_slot, or the name it
  // reports is not the one written here.
  constants::store_const(ir, op, pos, value, py::none(), "_sw", {&reader, rewritten});
}

py::array ints_like(const std::vector<int64_t>& values, const py::array& like) {
  return np().attr("array")(py::cast(values), "dtype"_a = like.dtype());
}

}  // namespace vx::swap

namespace vx::swap {

std::optional<rsmap::Blocks> blocks_of(py::handle answer, size_t first_rank, size_t second_rank) {
  if (!py::isinstance<py::list>(answer) && !py::isinstance<py::tuple>(answer)) return std::nullopt;
  rsmap::Blocks blocks;
  for (py::handle item : answer) {
    // The type test comes first because py::len throws on an object without a length, such as an
    // int.
    if ((!py::isinstance<py::list>(item) && !py::isinstance<py::tuple>(item)) || py::len(item) != 2)
      return std::nullopt;
    auto a = as<Shape>(item[py::int_(0)]);
    auto b = as<Shape>(item[py::int_(1)]);
    if (!a || !b) return std::nullopt;
    blocks.emplace_back(*a, *b);
  }
  return rsmap::checked(blocks, first_rank, second_rank);
}

std::optional<rsmap::Blocks> shape_map(const Shape& a, const Shape& b, bool ignore_one) {
  py::object fn = own_attr("calc_shape_map");
  // The keyword is passed only when true, so otherwise the host function's own default holds.
  py::object r = ignore_one ? fn(py::cast(a), py::cast(b), "ignore_one"_a = true) : fn(py::cast(a), py::cast(b));
  return blocks_of(r, a.size(), b.size());
}

std::optional<rsmap::Blocks> independent_parts(const Shape& a, const Shape& b) {
  py::object r = own_attr("seperate_independent_part_for_reshape")(py::cast(a), py::cast(b));
  return blocks_of(r, a.size(), b.size());
}

bool is_bypass(const Ir& ir, const Shape& a, const Shape& b) {
  return truthy(own_attr("reshape_is_bypass")(ir.raw(), py::cast(a), py::cast(b)));
}

}  // namespace vx::swap

namespace vx::swap {

bool elementwise_type(const Node& n) {
  return is_one_of(n, {"Relu", "Clip", "LeakyRelu", "exGelu", "exMish", "exSwish", "Sigmoid", "Elu", "Exp", "Tanh",
                       "Log"});
}

Pair orient(const py::list& nodes, const char* mover) {
  need(py::len(nodes) == 2);
  Nodes pair = nodes_of(nodes);
  // For mover "Reshape", a Transpose then a Reshape gives idx 1, and 1 - idx picks the Transpose
  // as op.
  const int idx = pair[0].is(mover) ? 0 : 1;
  need(pair[idx].is(mover));
  Node m = pair[idx], op = pair[1 - idx];
  return Pair{std::move(pair), idx, std::move(m), std::move(op)};
}

Nodes matched(const py::list& nodes, std::initializer_list<std::string_view> types) {
  need(py::len(nodes) == types.size());
  return need_types(nodes, types);
}

bool fused_with_producer(const Ir& ir, const std::string& inp, const Node& op, const py::object& quant_tab) {
  if (quant_tab.is_none() || !truthy(quant_tab) || ir.opt_level() >= 3) return false;
  const Nodes pre = ir.producers(inp);
  // Only the first producer is asked; an input without one never counts as fused.
  return !pre.empty() && truthy(ir.raw().attr("can_fuse")(pre[0].py(), op.py()));
}

py::array target_constant(const Ir& ir, const Shape& shape, bool& allowzero) {
  need(target_fits(ir, shape));
  // A shape such as {0, 4} sets the flag, since ONNX Reshape otherwise reads 0 as "copy the
  // input's dimension".
  allowzero = has_zero(shape);
  return int64_array(shape);
}

bool all_of_type(const Nodes& nodes, const char* type) {
  // all_of is true for an empty range, hence the separate test.
  return !nodes.empty() && std::all_of(nodes.begin(), nodes.end(), [type](const Node& n) { return n.is(type); });
}

}  // namespace vx::swap
