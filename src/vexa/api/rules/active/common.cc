/*
 * Answers what the activation rules ask before rewriting a subgraph: which axis a softmax means,
 * whether a constant has the expected value, which operand is which. Lookups report a mismatch as
 * nullopt, false or "" for the caller to judge, while need_no_wider goes through need(). The graph
 * is only read.
 */
#include "common.h"

#include <algorithm>

namespace vx::active {

std::optional<int64_t> softmax_axis(const Ir& ir, const Node& n) {
  const bool by_opset = n.is("Softmax") || n.is("LogSoftmax");
  const int64_t dflt = by_opset && ir.opset() < 13 ? 1 : -1;
  return ir.attr_or<int64_t>(n, "axis", dflt);
}

// The one element of the constant and `expected`, both in the constant's
// element type, as numpy scalars; nullopt for no one-element numeric constant.
static std::optional<std::pair<py::object, py::object>> typed_pair(const Ir& ir, const std::string& name,
                                                                   double expected) {
  auto a = ir.get_const(name);
  if (!a || a->size() != 1) return std::nullopt;
  const std::string kind = a->dtype().attr("kind").cast<std::string>();
  if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return std::nullopt;
  py::object v = a->attr("reshape")(-1)[py::int_(0)];
  // Casting `expected` to an integer type would truncate it, so 2.5 would match a constant 2;
  // Python numbers compare by value.
  if (kind != "f") return std::make_pair(v.attr("item")(), py::object(py::float_(expected)));
  // Rounding first lets a float32 0.1 match 0.1, which as a double differs from it.
  return std::make_pair(v, np().attr("asarray")(expected).attr("astype")(a->dtype())[py::tuple()]);
}

bool const_equals(const Ir& ir, const std::string& name, double expected) {
  auto p = typed_pair(ir, name, expected);
  return p && p->first.equal(p->second);
}

bool const_near(const Ir& ir, const std::string& name, double expected, double tol) {
  auto p = typed_pair(ir, name, expected);
  if (!p) return false;
  auto d = as<double>(np().attr("abs")(p->first - p->second));
  // A NaN difference fails this test, as does one of exactly `tol`.
  return d && *d < tol;
}

void need_no_wider(const Ir& ir, const std::string& data, const Strings& consts) {
  const int64_t rank = need(ir.rank(data));
  for (const std::string& c : consts)
    if (auto a = ir.get_const(c)) need(a->ndim() <= rank);
}

std::string const_operand(const Ir& ir, const Node& n) {
  // The first input comes back untested, so callers check that it is constant.
  return ir.is_const(n.input(1)) ? n.input(1) : n.input(0);
}

std::string other_input(const Node& n, const std::string& name) {
  if (n.n_inputs() != 2) return "";
  if (n.input(0) == name) return n.input(1);
  if (n.input(1) == name) return n.input(0);
  return "";
}

bool reads(const Node& n, const std::string& name) {
  const Strings ins = n.inputs();
  // An empty name marks an omitted optional input and must not match one.
  return !name.empty() && std::find(ins.begin(), ins.end(), name) != ins.end();
}

bool first_is(const Nodes& nodes, const char* type) { return !nodes.empty() && nodes[0].is(type); }

py::list listed(std::initializer_list<Node> nodes) {
  py::list l;
  for (const Node& n : nodes) l.append(n.py());
  return l;
}

}  // namespace vx::active
