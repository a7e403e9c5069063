// vexa.api.codegen: a demo deployment project for a converted model, with
// the user's inputs and the golden outputs the host's runtime computes.
#include "codegen.h"

namespace vx::codegen {

// Each run of characters outside \w becomes one underscore, so "my-net v2" gives "my_net_v2", and
// an empty text stays empty. A digit in front is kept here; base_name_of adds its "model_" prefix
// afterwards.
py::str word_chars(py::handle text) {
  return own_attr("re").attr("sub")(R"(\W+)", "_", text);
}

}  // namespace vx::codegen

PYBIND11_MODULE(codegen, m) {
  using namespace vx;
  using namespace vx::codegen;
  // Has to be in place before a bound function runs: they reach `re`, `os` and one another through
  // own_attr, which reads this module's attributes.
  set_own_module(m);
  m.doc() = "The demo project generator: template project, data, golden outputs, run script and main source.";
  m.attr("os") = import("os");
  m.attr("re") = import("re");
  m.attr("shutil") = import("shutil");
  m.attr("cv2") = import("cv2");
  m.attr("np") = import("numpy");
  m.attr("vexaLog") = host_attr("vexa.api.vexa_log", "VEXALog");
  // _gen_demo_file takes dirname of this path twice to get from the api package's file to the vexa
  // folder, then appends 3rdparty/codegen to find the template.
  m.attr("current_file_path") = import("vexa.api").attr("__file__");

  m.def("_gen_custom_code", &_gen_custom_code, py::arg("demo_folder"), py::arg("vexa_name"),
        py::arg("input_list") = py::none(),
        "Writes run.sh and rewrites src/main.cc from `int main` on for the model and its inputs.");
  // shutil.copytree raises by default when the destination exists, so `demo_folder` must be a new
  // path.
  m.def("_gen_demo_file", &_gen_demo_file, py::arg("demo_folder"), py::arg("cpp_gen_cfg"),
        "Copies the template project to `demo_folder` and adds the model's install rule when the model file exists.");
  m.def("_load_input_as_array", &_load_input_as_array, py::arg("input_files"), py::arg("inputs_meta"),
        py::arg("dynamic_input"),
        "One array per input file (array files and images), checked against the expected shapes; "
        "None, with the reason logged, when a file is rejected.");
  m.def("_get_meta_info", &_get_meta_info, py::arg("VEXABase"),
        "The input entries in input order and the output names, made fit for file names.");
  // gen_cpp passes the returned names on to _gen_custom_code as `input_list`.
  m.def("_prepare_data_and_gen_result", &_prepare_data_and_gen_result, py::arg("demo_folder"),
        py::arg("VEXABase"), py::arg("input_paths"),
        "Runs the model once on the inputs; stores the golden outputs and the prepared inputs; "
        "returns the names of the stored input arrays.");
  m.def("gen_cpp", &gen_cpp, py::arg("cpp_gen_cfg"), py::arg("VEXABase"),
        "Generates the demo project that `cpp_gen_cfg` describes; returns 0.");
}
