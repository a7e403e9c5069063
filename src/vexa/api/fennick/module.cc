// vexa.api.fennick: the streaming conversion pass.  The user names
// convolutions by their first output and the streaming type wanted for each;
// the pass replaces every named node that qualifies by a node of that type at
// the same position, rebuilds the graph and reports what it converted.
#include "bridge.h"

namespace vx::fennick {

static py::object optimizer() { return import("vexa.api.fennick").attr("Fennick_optimizer"); }
static py::object logger() { return import("vexa.api.fennick").attr("vexaLog"); }

// The requested type of an entry of a request being converted: the value
// itself, or its "type" entry (a value of another kind fails as a lookup by
// key does, a dictionary without one with its KeyError).
static py::object requested_type(py::handle value) {
  if (py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::object>(value);
  return py::reinterpret_borrow<py::object>(value)[py::str("type")];
}

// The type an entry names for the request check: None for a value that is
// neither a string nor a dictionary, or a dictionary without "type".
static py::object named_type(py::handle value) {
  if (py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::object>(value);
  if (py::isinstance<py::dict>(value)) return py::reinterpret_borrow<py::dict>(value).attr("get")("type");
  return py::none();
}

static bool known_type(py::handle t) {
  py::object values = optimizer().attr("cvt_dict").attr("values")();
  return !t.is_none() && contains(values, t);
}

static py::str not_supported(py::handle key, py::handle t) {
  return py::str("fennick {} type {} not supported").format(key, t);
}

static bool cvt_dict_check(py::object stream_dict) {
  for (py::handle item : stream_dict.attr("items")()) {
    py::object key = item[py::int_(0)], t = named_type(item[py::int_(1)]);
    if (known_type(t)) continue;
    logger().attr("error")(not_supported(key, t));
    return false;
  }
  return true;
}

static py::object cvt(py::object ir, py::object stream_dict) {
  if (!truthy(stream_dict)) return ir;
  py::dict request = import("copy").attr("deepcopy")(stream_dict);
  py::list lines;
  py::dict modules;
  // Every requested type is checked against the known ones before anything
  // is imported; then each is imported once, before any node is looked at.
  for (auto item : request) {
    py::object t = requested_type(item.second);
    if (!known_type(t)) throw py::value_error(not_supported(item.first, t).cast<std::string>());
  }
  for (auto item : request) {
    py::object t = requested_type(item.second);
    if (!modules.contains(t))
      modules[t] = import("importlib").attr("import_module")(py::str("vexa.base.extend_op.") + t);
  }
  py::object cvt_dict = optimizer().attr("cvt_dict");
  py::object nodes = ir.attr("model").attr("graph").attr("node");
  size_t count = py::len(nodes);
  for (size_t idx = 0; idx < count; ++idx) {
    py::object node = nodes[py::int_(idx)];
    py::object outs = node.attr("output");
    if (py::len(outs) == 0) continue;
    py::object key_name = outs[py::int_(0)];
    if (!request.contains(key_name)) continue;
    py::object t = requested_type(request[key_name]);
    py::object mapped = cvt_dict.attr("get")(type_of(node));
    if (!mapped.equal(t)) {
      logger().attr("w")(not_supported(key_name, t));
      continue;
    }
    py::object mod = modules[t];
    if (!truthy(mod.attr("is_convertable")(ir, node))) continue;
    py::object new_node = mod.attr("convert")(ir, node);
    nodes.attr("pop")(idx);
    nodes.attr("insert")(idx, new_node);
    lines.append(py::str("{}: {} -> {}").format(key_name, node.attr("op_type"), t));
    request.attr("pop")(key_name);
  }
  ir.attr("rebuild")();
  if (py::len(lines) > 0) logger().attr("i")(py::str("fennick convert success: \n") + py::str("\n").attr("join")(lines));
  if (py::len(request) > 0)
    logger().attr("w")(py::str("fennick convert failed: \n") + py::str("\n").attr("join")(request.attr("keys")()));
  return ir;
}

}  // namespace vx::fennick

PYBIND11_MODULE(fennick, m) {
  using namespace vx;
  m.doc() = "Streaming conversion: named convolutions replaced by streaming convolutions.";
  m.attr("copy") = import("copy");
  m.attr("vexaLog") = host_attr("vexa.api.vexa_log", "VEXALog");
  m.attr("importlib") = import("importlib");
  py::dict ns;
  py::dict cvt_dict;
  cvt_dict["Conv"] = "Quellfin";
  ns["cvt_dict"] = cvt_dict;
  py::object staticmethod = import("builtins").attr("staticmethod");
  ns["cvt_dict_check"] = staticmethod(py::cpp_function(&fennick::cvt_dict_check, py::arg("stream_dict"),
                                                       py::name("cvt_dict_check")));
  ns["cvt"] = staticmethod(py::cpp_function(&fennick::cvt, py::arg("ir"), py::arg("stream_dict"), py::name("cvt")));
  ns["__module__"] = "vexa.api.fennick";
  ns["__doc__"] = "Turns the convolutions named in a stream request into streaming convolutions.";
  m.attr("Fennick_optimizer") = import("builtins").attr("type")("Fennick_optimizer", py::make_tuple(), ns);
}
