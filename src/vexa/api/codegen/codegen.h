// vexa.api.codegen: the demo project generator.
//
// The functions read the module's own globals (os, re, shutil, cv2, np,
// vexaLog, current_file_path) at each call, as module-level Python code
// reads its globals, so a host or a test that rebinds one is obeyed.
#pragma once

#include "bridge.h"

namespace vx::codegen {

// os.path.join(a, b, ...).
template <class... Parts>
py::object join(py::handle first, Parts&&... parts) {
  return own_attr("os").attr("path").attr("join")(first, std::forward<Parts>(parts)...);
}

// re.sub(r"\W+", "_", text): every run of non-word characters becomes "_".
py::str word_chars(py::handle text);

// The run script and the main source; the template copy with the install rule;
// the entry point.
void _gen_custom_code(py::object demo_folder, py::object vexa_name, py::object input_list);
void _gen_demo_file(py::object demo_folder, py::object cpp_gen_cfg);
int gen_cpp(py::object cpp_gen_cfg, py::object VEXABase);

// Input metadata and loading.
py::dict _get_meta_info(py::object VEXABase);
py::object _load_input_as_array(py::object input_files, py::object inputs_meta, py::object dynamic_input);

// The data folder: inputs and golden outputs.
py::list _prepare_data_and_gen_result(py::object demo_folder, py::object VEXABase, py::object input_paths);

}  // namespace vx::codegen
