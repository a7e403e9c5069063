// Dims rules: window partition and gather fusions.
#include "dims.h"

namespace vx::dims {

void register_window(py::module_& m) {}

}  // namespace vx::dims
