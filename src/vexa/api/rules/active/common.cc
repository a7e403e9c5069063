#include "common.h"

#include <algorithm>

namespace vx::active {

bool holds(const Nodes& set, const Node& n) {
  for (const Node& m : set)
    if (m.same(n)) return true;
  return false;
}

void need_inner_only(const Ir& ir, const Nodes& removed, const Strings& kept) {
  for (const Node& n : removed) {
    for (const std::string& o : n.outputs()) {
      if (o.empty() || std::find(kept.begin(), kept.end(), o) != kept.end()) continue;
      need(!ir.is_output(o));
      for (const Node& c : ir.consumers(o)) need(holds(removed, c));
    }
  }
}

Shape need_shape(const Ir& ir, const std::string& name) {
  Shape s = need(ir.shape(name));
  need(!s.empty());
  return s;
}

std::optional<int64_t> softmax_axis(const Ir& ir, const Node& n) {
  const bool by_opset = n.is("Softmax") || n.is("LogSoftmax");
  const int64_t dflt = by_opset && ir.opset() < 13 ? 1 : -1;
  return ir.attr_or<int64_t>(n, "axis", dflt);
}

Node make_node(const std::string& type, const Strings& inputs, const Strings& outputs, const std::string& name,
               py::dict attrs) {
  py::dict kwargs;
  kwargs["inputs"] = py::cast(inputs);
  kwargs["outputs"] = py::cast(outputs);
  kwargs["name"] = py::str(name);
  for (auto item : attrs) kwargs[item.first] = item.second;
  return Node(host_attr("onnx.helper", "make_node")(type, **kwargs));
}

OpOpts named(const std::string& name, OpOpts opts) {
  opts.name = py::str(name);
  return opts;
}

py::array int64_array(const Shape& values) { return np().attr("array")(py::cast(values), "dtype"_a = "int64"); }

std::optional<std::vector<int64_t>> reduce_axes(const Ir& ir, const Node& node) {
  return as<std::vector<int64_t>>(host_attr("vexa.api.ir_utils", "get_reduce_axes")(ir.raw(), node.py()));
}

bool first_is(const Nodes& nodes, const char* type) { return !nodes.empty() && nodes[0].is(type); }

py::list listed(std::initializer_list<Node> nodes) {
  py::list l;
  for (const Node& n : nodes) l.append(n.py());
  return l;
}

}  // namespace vx::active
