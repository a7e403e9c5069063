// Dims rules: gather, gathernd, keepdims, flatten and extended-softmax fix-ups.
#include "dims.h"

namespace vx::dims {

void register_fixups(py::module_& m) {}

}  // namespace vx::dims
