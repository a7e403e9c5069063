// VEXACompiler: the model builds and the two convolution queries.
//
// The native signatures are declared on the library handle once, when the
// class is made; every call takes its entry point from `g_vexac` and converts
// its arguments in the native argument order just before the call.
#include "hastrel.h"
#include "module_support.h"

namespace vx::hastrel {

static py::object entry_point(const char* name) { return own_attr("g_vexac").attr(name); }

// The two builds raise on a negative result and hand back any other.
static py::object checked(py::object result, const char* entry_name) {
  if (result.cast<long long>() < 0) {
    std::string msg = fmt("{} failed. Error code: {}", entry_name, result.cast<long long>());
    PyErr_SetString(PyExc_Exception, msg.c_str());
    throw py::error_already_set();
  }
  return result;
}

// Arguments 1-9 of both builds, converted in that order: target, request
// type, model path(s), output path, dump directory, the three normalization
// texts, optimize options.
static std::vector<py::object> head_args(py::handle config, py::handle normalize, py::object onnx_text,
                                         const char* onnx_what, py::object vexa_path) {
  std::vector<py::object> a;
  a.push_back(string_to_c_char_p(config.attr("target"), "target"));
  a.push_back(string_to_c_char_p(config.attr("request_type"), "request_type"));
  a.push_back(string_to_c_char_p(onnx_text, onnx_what));
  a.push_back(string_to_c_char_p(vexa_path, "vexa_path"));
  a.push_back(string_to_c_char_p(config.attr("dump_dir"), "dump_dir"));
  a.push_back(string_to_c_char_p(normalize.attr("channel_means"), "channel_means"));
  a.push_back(string_to_c_char_p(normalize.attr("channel_stds"), "channel_stds"));
  a.push_back(string_to_c_char_p(normalize.attr("channel_orders"), "channel_orders"));
  a.push_back(string_to_c_char_p(config.attr("optimize_options"), "optimize_options"));
  return a;
}

// The last three arguments of both builds: verbose level, external data
// directory, model type.
static void add_tail_args(std::vector<py::object>& a, py::handle config) {
  a.push_back(c_int_of(config.attr("verbose_level"), "verbose_level"));
  a.push_back(string_to_c_char_p(config.attr("external_data_dir"), "external_data_dir"));
  a.push_back(string_to_c_char_p(config.attr("model_type"), "model_type"));
}

static py::object call(py::handle fn, const std::vector<py::object>& args) {
  py::tuple t(args.size());
  for (size_t i = 0; i < args.size(); ++i) t[i] = args[i];
  return fn(*t);
}

static py::object build(py::object onnx_path, py::object config, py::object normalize, py::object vexa_path) {
  py::object fn = entry_point("VEXACompiler_build");
  std::vector<py::object> args = head_args(config, normalize, onnx_path, "onnx_path", vexa_path);
  add_tail_args(args, config);
  return checked(call(fn, args), "VEXACompiler_build");
}

// Shape ranges level by level as given: dimensions by ",", the shapes of an
// entry by "@", entries by "#" ([[[1, 3, 224, 224], [1, 3, 448, 448]], [[1, 10]]]
// gives "1,3,224,224@1,3,448,448#1,10").
static py::str shape_range_text(py::handle dyn_shape_range) {
  return join_each(dyn_shape_range, "#", [](py::handle entry) {
    return join_each(entry, "@", [](py::handle shape) { return join_each(shape, ",", str_of); });
  });
}

static py::object build_dynshape(py::object dyn_shape_range, py::object onnx_paths, py::object config,
                                 py::object normalize, py::object vexa_path) {
  py::object paths_text = py::str("#").attr("join")(onnx_paths);
  py::str range_text = shape_range_text(dyn_shape_range);
  py::object fn = entry_point("VEXACompiler_build_dynshape");
  std::vector<py::object> args = head_args(config, normalize, paths_text, "onnx_paths", vexa_path);
  args.push_back(string_to_c_char_p(range_text, "dyn_shape_range"));
  add_tail_args(args, config);
  return checked(call(fn, args), "VEXACompiler_build_dynshape");
}

// Whether a batched convolution should run between two Transposes that turn
// its batch into a spatial dimension: the library's answer, as a truth value.
static py::object if_insert_tp_for_conv(py::object conv_shape) {
  py::object fn = entry_point("ifNeedInsertTransposeForBatchConv");
  py::object target = conv_shape.attr("get_target")();
  py::object conv_dtype = conv_shape.attr("get_conv_dtype")();
  py::object input_shape = conv_shape.attr("get_input_shape")();
  py::object output_shape = conv_shape.attr("get_output_shape")();
  py::object group = conv_shape.attr("get_group")();
  py::object kernel_size = conv_shape.attr("get_kernel_size")();
  py::object strides = conv_shape.attr("get_strides")();
  py::object dilations = conv_shape.attr("get_dilations")();
  py::object pads = conv_shape.attr("get_pads")();
  return fn(target, conv_dtype, input_shape, output_shape, group, kernel_size, strides, dilations, pads);
}

// The library's sparse-inference answer for a convolution weight, unchanged.
// The weight reaches it in place through its descriptor.
static py::object if_sparse_infer_for_conv(py::object target, py::object request_type, py::object weight,
                                           py::object group) {
  py::object fn = entry_point("checkConvWeightSparseType");
  py::object c_target = string_to_c_char_p(target, "target");
  py::object c_request = string_to_c_char_p(request_type, "request_type");
  py::object c_weight = numpy_to_array_t(weight);
  py::object c_group = c_int_of(group, "group");
  return fn(c_target, c_request, c_weight, c_group);
}

// argtypes, then restype, of one entry point of the library.
static void declare(py::handle lib, const char* name, py::list argtypes, py::handle restype) {
  py::object fn = lib.attr(name);
  fn.attr("argtypes") = argtypes;
  fn.attr("restype") = restype;
}

// A list of C types; `{t, n}` entries stand for n copies of t.
static py::list types(std::initializer_list<std::pair<py::handle, int>> runs) {
  py::list out;
  for (const auto& [t, n] : runs)
    for (int i = 0; i < n; ++i) out.append(t);
  return out;
}

void def_compiler(py::module_& m) {
  py::module_ ct = ctypes();
  py::object c_char_p = ct.attr("c_char_p"), c_int = ct.attr("c_int"), c_bool = ct.attr("c_bool");
  py::object int_ptr = ct.attr("POINTER")(c_int);
  py::object lib = m.attr("g_vexac");
  declare(lib, "VEXACompiler_build", types({{c_char_p, 9}, {c_int, 1}, {c_char_p, 2}}), c_int);
  declare(lib, "VEXACompiler_build_dynshape", types({{c_char_p, 10}, {c_int, 1}, {c_char_p, 2}}), c_int);
  declare(lib, "ifNeedInsertTransposeForBatchConv",
          types({{c_char_p, 2}, {int_ptr, 2}, {c_int, 1}, {int_ptr, 4}}), c_bool);
  declare(lib, "checkConvWeightSparseType", types({{c_char_p, 2}, {m.attr("ArrayC"), 1}, {c_int, 1}}), c_int);

  py::object cls = plain_class(m, "VEXACompiler", "C interface for compiling a static model.");
  def_static(cls, "build", &build, py::arg("onnx_path"), py::arg("config"), py::arg("normalize"),
             py::arg("vexa_path"));
  def_static(cls, "build_dynshape", &build_dynshape, py::arg("dyn_shape_range"), py::arg("onnx_paths"),
             py::arg("config"), py::arg("normalize"), py::arg("vexa_path"));
  def_static(cls, "if_insert_tp_for_conv", &if_insert_tp_for_conv, py::arg("conv_shape"));
  def_static(cls, "if_sparse_infer_for_conv", &if_sparse_infer_for_conv, py::arg("target"),
             py::arg("request_type"), py::arg("weight"), py::arg("group"));
}

}  // namespace vx::hastrel
