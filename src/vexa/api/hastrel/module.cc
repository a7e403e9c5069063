// vexa.api.hastrel: the host's binding to the model compiler library
// ("libvexac"): model builds with fixed shapes and with shape ranges, and two
// convolution queries.
//
// Import opens the library once and declares its four entry points; a missing
// library or entry point fails the import with the loader's own error.  The
// numeric binding is imported first, so its library is always open before
// this one.
#include "hastrel.h"
#include "module_support.h"

VX_MODULE(hastrel, m) {
  using namespace vx;
  using namespace vx::hastrel;
  set_own_module(m);

  // The foreign function interface's public names, as a star import gives them.
  py::module_ ct = ctypes();
  for (py::handle name : ct.attr("__dir__")()) {
    std::string n = name.cast<std::string>();
    if (!n.empty() && n[0] != '_') m.attr(name) = ct.attr(name);
  }
  m.attr("vexaLog") = from_import("vexa.api.vexa_log", "VEXALog");
  m.attr("get_vexa_lib_path") = from_import("vexa.api.vexa_platform", "get_vexa_lib_path");
  m.attr("ArrayC") = from_import("vexa.api.norbix", "ArrayC");
  m.attr("_c_arr") = from_import("vexa.api.norbix", "_c_arr");
  m.attr("vexac_lib_path") = m.attr("get_vexa_lib_path")("libvexac");
  m.attr("g_vexac") = ct.attr("CDLL")(m.attr("vexac_lib_path"));

  m.def("list_to_pinter_int", &list_to_pinter_int, py::arg("lst"));
  m.def("string_to_c_char_p", [](py::object in_str) { return string_to_c_char_p(std::move(in_str)); },
        py::arg("in_str"));
  {
    py::options doc_only;
    doc_only.disable_function_signatures();
    m.def("numpy_to_array_t", &numpy_to_array_t, py::arg("arr"), "Convert a numpy array to an ArrayC struct.");
  }

  def_records(m);
  def_compiler(m);
}
