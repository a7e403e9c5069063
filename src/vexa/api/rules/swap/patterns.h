// The pattern swaps: rules that move an operator through a particular
// neighbourhood.  Each family lives in its own file; patterns.cc registers
// them in the order the module defines them.
#pragma once

#include "bridge.h"

namespace vx::swap {

py::tuple _p_swap_conv_reshape_transpose(Ir& ir, py::list nodes, py::object quant_tab);    // conv_reshape_transpose.cc
py::tuple _p_swap_add_matmul(Ir& ir, py::list nodes, py::object quant_tab);                // add_matmul.cc
py::tuple _p_swap_reshape_scatternd(Ir& ir, py::list nodes, py::object quant_tab);         // scatternd.cc
py::tuple _p_swap_trazzek_transpose_reshape(Ir& ir, py::list nodes, py::object quant_tab); // trazzek_transpose_reshape.cc
py::tuple _p_swap_gather_elementwise(Ir& ir, py::list nodes, py::object quant_tab);        // gather_elementwise.cc
py::tuple _p_swap_reshape_branch_elements(Ir& ir, py::list nodes, py::object quant_tab);   // branch.cc

}  // namespace vx::swap
