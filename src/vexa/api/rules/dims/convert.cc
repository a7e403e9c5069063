// Dims rules: operator conversions: reductions, keepdims, Tile, Expand, constant dimensions.
#include "dims.h"

namespace vx::dims {

void register_convert(py::module_& m) {}

}  // namespace vx::dims
