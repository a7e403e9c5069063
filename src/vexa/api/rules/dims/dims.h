// The dims rule module: rules that bring operators to four dimensions and fix
// up gather, axis, keepdims and flatten forms.  Each rule family lives in its
// own file and registers its functions on the module.
#pragma once

#include "bridge.h"

namespace vx::dims {

void register_fixups(py::module_& m);      // fixups.cc: gather, gathernd, keepdims, flatten, softmax axis
void register_rank_raise(py::module_& m);  // rank_raise.cc: 1-D to 3-D operators raised to 4-D
void register_rank_lower(py::module_& m);  // rank_lower.cc: 5-D and more lowered to 4-D
void register_window(py::module_& m);      // window.cc: window partition and gather fusions
void register_layout(py::module_& m);      // layout.cc: channel alignment and layout adjustment
void register_convert(py::module_& m);     // convert.cc: operator conversions

void build_tables(py::module_& m);         // tables.cc: fuse_dims, cvt_dims, hw_dims
void build_sets(py::module_& m);           // tables.cc: OP_HAS_SQUEEZE_RULE, OP_HAS_UNSQUEEZE_RULE

}  // namespace vx::dims
