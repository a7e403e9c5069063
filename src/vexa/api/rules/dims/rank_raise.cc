// Dims rules: operators on tensors of fewer than four dimensions raised to four.
#include "dims.h"

namespace vx::dims {

void register_rank_raise(py::module_& m) {}

}  // namespace vx::dims
