// vexa.api.wendrel: small stateless graph and model utilities shared by the
// rule modules and the host: element-type mapping, value-info shapes, the
// base object's settings and model cache, and the connectivity test.
#include "bridge.h"

namespace vx::wendrel {

static py::object onnx_mod() { return import("onnx"); }

// Dimensions of a value-info record read one by one.  With `none` true a
// dimension counts only when it is a positive dim_value; otherwise a set
// dim_value (0 included) or else the dim_param text.
static py::list read_dims(py::handle dims, py::handle none) {
  bool as_none = truthy(none);  // tested for truth once
  py::list out;
  for (py::handle d : dims) {
    if (as_none) {
      py::object v = d.attr("dim_value");
      if (v.cast<int64_t>() > 0)
        out.append(v);
      else
        out.append(py::none());
    } else if (d.attr("HasField")("dim_value").cast<bool>()) {
      out.append(d.attr("dim_value"));
    } else {
      out.append(d.attr("dim_param"));
    }
  }
  return out;
}

// Replace the dimensions: the shape message is cleared first, then one new
// dimension per entry.  A bad entry fails where it stands; nothing is undone.
static void write_dims(py::handle shape_msg, py::handle shape) {
  shape_msg.attr("Clear")();
  py::object dims = shape_msg.attr("dim");
  for (py::handle v : shape) {
    py::object d = dims.attr("add")();
    d.attr("dim_value") = v;
  }
}

static py::list inf_shape(py::object inf, py::object none) {
  return read_dims(inf.attr("type").attr("tensor_type").attr("shape").attr("dim"), none);
}
static py::list inf_seq_shape(py::object inf, py::object none) {
  return read_dims(inf.attr("type").attr("sequence_type").attr("elem_type").attr("tensor_type").attr("shape").attr("dim"),
                   none);
}
static void inf_shape_set(py::object inf, py::object shape) {
  write_dims(inf.attr("type").attr("tensor_type").attr("shape"), shape);
}
static void inf_seq_shape_set(py::object inf, py::object shape) {
  write_dims(inf.attr("type").attr("sequence_type").attr("elem_type").attr("tensor_type").attr("shape"), shape);
}

// The ONNX package's own tables, looked up on every call.
static py::object to_tensor_type(py::object type) {
  return onnx_mod().attr("mapping").attr("NP_TYPE_TO_TENSOR_TYPE")[type];
}
static py::object to_np_type(py::object type) {
  return onnx_mod().attr("mapping").attr("TENSOR_TYPE_TO_NP_TYPE")[type];
}

static bool equals_any(py::handle v, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (v.equal(py::str(n))) return true;
  return false;
}
static bool is_int(py::object dtype) { return equals_any(dtype, {"int4", "int8", "int16", "int32"}); }
static bool is_float(py::object dtype) {
  return equals_any(dtype, {"float16", "bfloat16", "float32", "tfloat32"});
}

// Settings of the base object, or of its graph when it holds one (read twice, as written).
static py::object batch_size(py::object base) {
  if (truthy(base.attr("ir"))) return base.attr("ir").attr("expand_batch_size");
  return base.attr("expand_batch_size");
}
static py::object dym_shapes(py::object base) {
  if (truthy(base.attr("ir"))) return base.attr("ir").attr("dynamic_shapes");
  return base.attr("dynamic_shapes");
}

static bool is_vexa_model_set(py::object base) {
  try {
    py::object probe = base.attr("vexa_model");
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_AttributeError)) return false;
    throw;
  }
  return !base.attr("vexa_model").is_none();
}

// Cache the compiled model file's bytes on the base object, at most once.
static void set_vexa_model(py::object base, py::object path) {
  py::object self = import("vexa.api.wendrel");
  if (truthy(self.attr("is_vexa_model_set")(base))) return;
  py::object f = import("builtins").attr("open")(path, "rb");
  try {
    py::object data = f.attr("read")();
    base.attr("vexa_model") = data;
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
}

// True when every node, in list order, reads at least one tensor that the
// first node touches or an earlier node writes.
static bool are_nodes_connected_topologically(py::object nodes) {
  py::object first = nodes.attr("__getitem__")(0);
  py::object builtins = import("builtins");
  py::object known = builtins.attr("set")(first.attr("input"));
  known = known.attr("union")(first.attr("output"));
  for (py::handle node : nodes) {
    bool reached = false;
    for (py::handle i : node.attr("input")) {
      if (known.contains(i)) {
        reached = true;
        break;
      }
    }
    if (!reached) return false;
    known = known.attr("union")(node.attr("output"));
  }
  return true;
}

}  // namespace vx::wendrel

PYBIND11_MODULE(wendrel, m) {
  using namespace vx;
  using namespace vx::wendrel;
  m.doc() = "Graph and model utilities: element types, value-info shapes, model cache, connectivity.";
  m.attr("os") = import("os");
  m.attr("np") = import("numpy");
  m.attr("onnx") = import("onnx");
  m.attr("vexaLog") = host_attr("vexa.api.vexa_log", "VEXALog");

  m.def("inf_shape", &inf_shape, py::arg("inf"), py::arg("none") = false,
        "Dimensions of a tensor value-info record as a new list.");
  m.def("inf_shape_set", &inf_shape_set, py::arg("inf"), py::arg("shape"),
        "Replace the dimensions of a tensor value-info record.");
  m.def("inf_seq_shape", &inf_seq_shape, py::arg("inf"), py::arg("none") = false,
        "Dimensions of a sequence value-info record's element type.");
  m.def("inf_seq_shape_set", &inf_seq_shape_set, py::arg("inf"), py::arg("shape"),
        "Replace the dimensions of a sequence value-info record's element type.");
  m.def("to_tensor_type", &to_tensor_type, py::arg("type"), "ONNX element type code of a numpy dtype.");
  m.def("to_np_type", &to_np_type, py::arg("type"), "numpy dtype of an ONNX element type code.");
  m.def("dym_shapes", &dym_shapes, py::arg("base"));
  m.def("batch_size", &batch_size, py::arg("base"));
  m.def("is_int", &is_int, py::arg("dtype"), "Whether the dtype name is one of the integer quantization types.");
  m.def("is_float", &is_float, py::arg("dtype"), "Whether the dtype name is one of the float quantization types.");
  m.def("is_vexa_model_set", &is_vexa_model_set, py::arg("base"));
  m.def("set_vexa_model", &set_vexa_model, py::arg("base"), py::arg("path"));
  m.def("are_nodes_connected_topologically", &are_nodes_connected_topologically, py::arg("nodes"));
}
