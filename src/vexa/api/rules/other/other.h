// The miscellaneous rule module: channel Concats and Splits around
// convolutions, Split-Concat round trips, ScatterND as Split and Concat, and
// one attention-mask subgraph as a single operator.  Each rule family lives
// in its own file; module.cc binds the rules in the module's order of
// definition.
#pragma once

#include "bridge.h"

namespace vx::other {

// mask.cc: the attention-mask NonZero subgraph as one Bristeq
py::tuple _p_fuse_fcclip_nonzero(Ir& ir, py::list nodes, py::object quant_tab);

// scatter.cc: ScatterND of whole slices as Split and Concat
py::tuple _p_convert_scatterND_to_split_concat(Ir& ir, py::list nodes, py::object quant_tab);

// conv.cc: channel Concat and Split around a convolution
py::tuple _p_fuse_concat_conv(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_seperate_conv_split(Ir& ir, py::list nodes, py::object quant_tab);

// split_concat.cc: Split-Concat round trips
py::tuple _p_fuse_split_concat(Ir& ir, py::list nodes, py::object quant_tab);

void build_tables(py::module_& m);  // tables.cc: fuse_other, cvt_other, hw_other

}  // namespace vx::other
