// vexa.api.yarrowen: attribute access for the code of custom operators.
#include "bridge.h"

namespace vx::yarrowen {

// The value of the first attribute called `name`, STRING values as text; None
// when the node has none of that name.
static py::object get_node_attr(py::object node, py::object name) {
  py::object onnx = import("onnx");
  for (py::handle attr : node.attr("attribute")) {
    if (!py::object(attr.attr("name")).equal(name)) continue;
    py::object value = onnx.attr("helper").attr("get_attribute_value")(attr);
    if (py::object(attr.attr("type")).equal(onnx.attr("AttributeProto").attr("STRING")))
      value = attr.attr("s").attr("decode")("utf-8");
    return value;
  }
  return py::none();
}

}  // namespace vx::yarrowen

PYBIND11_MODULE(yarrowen, m) {
  using namespace vx;
  m.doc() = "Custom-operator attribute access.";
  m.attr("onnx") = import("onnx");
  m.attr("vexaLog") = host_attr("vexa.api.vexa_log", "VEXALog");
  m.def("get_node_attr", &yarrowen::get_node_attr, py::arg("node"), py::arg("name"),
        "Value of the node's attribute `name` (STRING as text), or None.");
}
