// Dims rules: channel alignment and layout adjustment.
#include "dims.h"

namespace vx::dims {

void register_layout(py::module_& m) {}

}  // namespace vx::dims
