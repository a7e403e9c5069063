/*
 * Answers questions about operator types, element types and default axes for the dims rules, and
 * builds the Reshapes they insert. The type lookup rests on one process-wide map:
 * record_table_types fills it from the finished tables, and until then tabled_type answers false
 * for every rule. The rank-lowering helpers build through reshape_to, so their targets get the
 * attributes that reshape_attrs chooses, and then rewire the node in place.
 */
#include "common.h"

#include <algorithm>
#include <map>
#include <set>

namespace vx::dims {

// --- operator types ----------------------------------------------------------

namespace {
// rule function name -> the operator types of its one-operator table entries
std::map<std::string, std::set<std::string>>& table_types() {
  static std::map<std::string, std::set<std::string>> types;
  return types;
}
}  // namespace

bool tabled_type(const std::string& rule, const std::string& type) {
  // find, unlike operator[], adds no empty entry for an unknown rule.
  auto it = table_types().find(rule);
  return it != table_types().end() && it->second.count(type) != 0;
}

void record_table_types(py::handle table) {
  for (auto item : py::reinterpret_borrow<py::dict>(table)) {
    py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
    py::list ops = entry["ops"];
    if (py::len(ops) != 1) continue;
    // The key is the Python function's __name__, so a rule must pass exactly that name to
    // tabled_type. Entries that share a function add their types to one set.
    table_types()[entry["proc"].attr("__name__").cast<std::string>()].insert(ops[0].cast<std::string>());
  }
}

// --- fix-ups and operator conversions ---------------------------------------

bool has_dtype(const Ir& ir, const std::string& name, const char* dtype) {
  py::object d = ir.dtype(name);
  return !d.is_none() && d.equal(np().attr("dtype")(dtype));
}

bool is_floating(const Ir& ir, const std::string& name) {
  py::object d = ir.dtype(name);
  return !d.is_none() && truthy(np().attr("issubdtype")(d, np().attr("floating")));
}

py::object weight_dtype(const Ir& ir, const std::string& name) {
  return is_floating(ir, name) ? ir.dtype(name) : py::object(np().attr("dtype")("float32"));
}

std::optional<int64_t> default_axis(const Ir& ir, const std::string& op) {
  if (op == "Split" || op == "Gather" || op == "GatherElements") return 0;
  if (op == "Softmax" || op == "LogSoftmax") return ir.opset() < 13 ? 1 : -1;
  if (op == "exSoftmax13" || op == "TopK" || op == "LpNormalization") return -1;
  return std::nullopt;
}

// --- Reshape targets ---------------------------------------------------------

bool zero_sizes_fit(const Ir& ir, const Nodes& nodes) {
  // From opset 14 allowzero lets a target state a literal 0; before that, a 0 copies the input's
  // size.
  if (ir.opset() >= 14) return true;
  for (const Node& n : nodes)
    if (over_empty(ir, n)) return false;
  return true;
}

std::string reshape_to(const Builder& g, const Ir& ir, const In& data, const Shape& target, const OpOpts& opts) {
  py::dict attrs = reshape_attrs(ir, target);
  return g.op("Reshape", {data, int64_array(target)}, attrs, opts);
}

void keep_target_exact(const Ir& ir, const Node& reshape, const Shape& target) {
  if (has_zero(target)) ir.set_attr(reshape, "allowzero", 1);
}

// --- rank lowering -----------------------------------------------------------

std::string reshape_in_front(const Builder& g, const Ir& ir, const Node& node, int pos, const Shape& shape) {
  std::string t = reshape_to(g, ir, node.input(pos), shape);
  node.set_input(pos, t);
  return t;
}

std::string reshape_behind(const Builder& g, const Ir& ir, const Node& node, int pos, const Shape& shape) {
  // The Reshape takes over the node's old output name, so later readers need no change. Its input
  // stays open until the node is pointed at the fresh name below.
  std::string t = reshape_to(g, ir, In::open(), shape, outputs(Strings{node.output(pos)}));
  node.set_output(pos, t);
  return t;
}

std::optional<py::array> const_of_shape(const Ir& ir, const std::string& name, const Shape& shape) {
  auto a = ir.get_const(name);
  // Only the count is compared, and the array keeps its own dimensions: for shape {2, 3}, a
  // constant of shape {6} is returned as {6}.
  if (!a || !is_static(shape) || a->size() != prod(shape)) return std::nullopt;
  return a;
}

// --- window partition and layout ---------------------------------------------

bool reshape_keeps_output(const Ir& ir, const Node& rs, const Shape& old_in, const Shape& new_in) {
  const std::optional<Shape> target = ir.const_ints(rs.input(1));
  if (!target) return false;
  const bool allowzero = ir.attr_or<int64_t>(rs, "allowzero", 0).value_or(0) != 0;
  const std::optional<Shape> before = reshape_target(old_in, *target, allowzero);
  // Two failed targets would compare equal, hence the test of before. Going from {2, 12} to {4,
  // 6}, target {-1, 6} gives {4, 6} both times and passes, while {0, -1} gives {2, 12} and then
  // {4, 6} and fails.
  return before && before == reshape_target(new_in, *target, allowzero);
}

}  // namespace vx::dims
