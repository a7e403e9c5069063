#include "common.h"

namespace vx::norm {

bool holds(const Nodes& ns, const Node& n) {
  for (const Node& m : ns)
    if (m.same(n)) return true;
  return false;
}

bool inner_only(const Ir& ir, const Nodes& removed, const std::string& kept) {
  for (const Node& n : removed)
    for (const std::string& out : n.outputs()) {
      if (out.empty() || out == kept) continue;
      if (ir.is_output(out)) return false;
      for (const Node& c : ir.consumers(out))
        if (!holds(removed, c)) return false;
    }
  return true;
}

bool const_shared(const Ir& ir, const std::string& name, const Nodes* removed) {
  if (ir.is_output(name)) return true;
  Nodes readers = ir.consumers(name);
  if (!removed) return readers.size() > 1;
  for (const Node& c : readers)
    if (!holds(*removed, c)) return true;
  return false;
}

std::optional<std::vector<int64_t>> reduce_axes(const Ir& ir, const Node& node) {
  auto axes = as<std::vector<int64_t>>(host_attr("vexa.api.ir_utils", "get_reduce_axes")(ir.raw(), node.py()));
  auto rank = ir.rank(node.input(0));
  if (!axes || !rank) return std::nullopt;
  return norm_axes(*axes, *rank);
}

std::optional<Shape> known_shape(const Ir& ir, const std::string& name) {
  auto s = ir.shape(name);
  if (!s || s->empty() || !is_static(*s)) return std::nullopt;
  return s;
}

std::optional<double> float_attr(const Ir& ir, const Node& n, const char* key, double dflt) {
  return ir.attr_or<double>(n, key, dflt);
}

std::optional<double> scalar_const(const Ir& ir, const std::string& name) {
  auto c = ir.get_const(name);
  if (!c || c->size() != 1) return std::nullopt;
  return as<double>(c->attr("item")());
}

std::optional<std::string> elemwise_const_name(const Ir& ir, const Node& node) {
  py::tuple r = host_attr("vexa.api.vexa_utils", "get_elemwise_const")(ir.raw(), node.py());
  return as<std::string>(r[0]);
}

py::object np_dtype_of(int64_t onnx_type) {
  py::dict table = import("onnx.mapping").attr("TENSOR_TYPE_TO_NP_TYPE");
  py::int_ key(onnx_type);
  return table.contains(key) ? py::object(table[key]) : py::object(py::none());
}

bool feeds(const Node& a, const Node& b, int pos) {
  const std::string t = a.output(0);
  if (t.empty()) return false;
  if (pos >= 0) return b.input(pos) == t;
  for (const std::string& i : b.inputs())
    if (i == t) return true;
  return false;
}

std::string store_for(const Ir& ir, const Node& node, int pos, py::handle value, py::object quant_tab,
                      const char* suffix) {
  const std::string name = node.input(pos);
  bool twice = false;
  for (int i = 0; i < node.n_inputs(); ++i) twice |= i != pos && node.input(i) == name;
  const Nodes own{node};
  std::string slot = name;
  if (twice || const_shared(ir, name, &own)) {
    slot = ir.oper_name_join(name, suffix);
    host_attr("vexa.api.rules.utils", "copy_par")(quant_tab, slot, name);
    node.set_input(pos, slot);
  }
  ir.set_const(slot, value);
  return slot;
}

py::object make_onnx_node(const std::string& type, const Strings& inputs, const Strings& outputs,
                          const std::string& name, py::dict attrs) {
  return import("onnx.helper").attr("make_node")(type, py::cast(inputs), py::cast(outputs), "name"_a = name,
                                                  **attrs);
}

std::optional<std::pair<Node, std::string>> lone_reader_with_const(const Ir& ir, const Node& from, const char* type) {
  if (ir.is_output(from.output(0))) return std::nullopt;
  Nodes readers = ir.consumers(from);
  if (readers.size() != 1 || !readers[0].is(type)) return std::nullopt;
  auto c = elemwise_const_name(ir, readers[0]);
  if (!c) return std::nullopt;
  return std::make_pair(readers[0], *c);
}

py::dict attrs_of(const Ir& ir, const Node& node) {
  py::dict out;
  for (py::handle a : node.py().attr("attribute")) {
    std::string key = a.attr("name").cast<std::string>();
    out[py::str(key)] = ir.attr_raw(node, key.c_str());
  }
  return out;
}

}  // namespace vx::norm
