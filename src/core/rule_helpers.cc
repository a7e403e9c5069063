#include "rule_helpers.h"

#include <algorithm>

namespace vx {

Node matched(const py::list& nodes, size_t i) {
  need(i < py::len(nodes));
  return Node(nodes[i]);
}

bool holds(const Nodes& set, const Node& n) {
  return std::any_of(set.begin(), set.end(), [&](const Node& m) { return m.same(n); });
}

bool inner_only(const Ir& ir, const Nodes& removed, const Strings& kept) {
  for (const Node& n : removed)
    for (const std::string& out : n.outputs()) {
      if (out.empty() || std::find(kept.begin(), kept.end(), out) != kept.end()) continue;
      if (ir.is_output(out)) return false;
      for (const Node& c : ir.consumers(out))
        if (!holds(removed, c)) return false;
    }
  return true;
}

bool read_only_by(const Ir& ir, const std::string& name, const Node& reader) {
  if (ir.is_output(name)) return false;
  const Nodes readers = ir.consumers(name);
  return readers.size() == 1 && readers[0].same(reader);
}

Shape need_shape(const Ir& ir, const std::string& name) {
  Shape s = need(ir.shape(name));
  need(!s.empty());
  return s;
}

std::optional<std::vector<int64_t>> reduce_axes(const Ir& ir, const Node& node) {
  return as<std::vector<int64_t>>(host_attr("vexa.api.ir_utils", "get_reduce_axes")(ir.raw(), node.py()));
}

OpOpts named(const std::string& name, OpOpts opts) {
  opts.name = py::str(name);
  return opts;
}

py::object make_node(const std::string& type, const Strings& inputs, const Strings& outputs,
                     const std::string& name, py::dict attrs, py::handle onnx) {
  py::object helper = onnx ? py::object(onnx.attr("helper")) : import("onnx.helper");
  py::dict kwargs;  // a copy: the caller's attributes may serve several nodes
  kwargs["inputs"] = py::cast(inputs);
  kwargs["outputs"] = py::cast(outputs);
  kwargs["name"] = py::str(name);
  for (auto item : attrs) kwargs[item.first] = item.second;
  return helper.attr("make_node")(type, **kwargs);
}

py::array int64_array(const Shape& values) { return np().attr("array")(py::cast(values), "dtype"_a = "int64"); }

py::array reshaped(const py::array& a, const Shape& shape) { return py::array(a.attr("reshape")(py::cast(shape))); }

py::array transposed(const py::array& a, const Perm& perm) {
  return np().attr("ascontiguousarray")(np().attr("transpose")(a, py::cast(perm)));
}

std::optional<py::object> single_element(const py::array& a) {
  if (a.size() != 1) return std::nullopt;
  return py::object(a.attr("reshape")(-1)[py::int_(0)]);
}

std::optional<double> single_value(const Ir& ir, const std::string& name) {
  auto a = ir.get_const(name);
  if (!a) return std::nullopt;
  auto v = single_element(*a);
  if (!v) return std::nullopt;
  return as<double>(*v);
}

bool has_zero(const Shape& s) { return std::find(s.begin(), s.end(), 0) != s.end(); }

bool target_fits(const Ir& ir, const Shape& target) { return !has_zero(target) || ir.opset() >= 14; }

py::dict reshape_attrs(const Ir& ir, const Shape& target) {
  need(target_fits(ir, target));
  return has_zero(target) ? kw("allowzero", 1) : py::dict();
}

}  // namespace vx
