// Dims rules: operators on five and more dimensions lowered to four.
#include "dims.h"

namespace vx::dims {

void register_rank_lower(py::module_& m) {}

}  // namespace vx::dims
