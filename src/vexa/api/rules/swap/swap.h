// The swap rule module: rules that move Transposes and Reshapes past their
// neighbours, so that they meet and fold or cancel.  Each rule family lives in
// its own file and registers its functions on the module; module.cc calls the
// registrations in the order in which the module defines its functions.
#pragma once

#include "bridge.h"

namespace vx::swap {

void register_reshape_subrules(py::module_& m);    // reshape_ops.cc: the _swap_reshape_* sub-rules
void register_link(py::module_& m);                // link.cc: _link_swap_nodes
void register_reshape(py::module_& m);             // reshape.cc: _p_swap_reshape
void register_transpose_subrules(py::module_& m);  // transpose_ops.cc: the _swap_transpose_* sub-rules
void register_transpose(py::module_& m);           // transpose.cc: _p_swap_transpose, _p_swap_expand_cast
void register_swapper(py::module_& m);             // swapper*.cc: _p_swap_two_op
void register_exchange(py::module_& m);            // exchange.cc: the Transpose-Reshape exchanges
void register_patterns(py::module_& m);            // patterns.cc: the pattern swaps

void build_tables(py::module_& m);                 // tables.cc: fuse_swap, cvt_swap
void build_swap_ops(py::module_& m);               // tables.cc: SWAP_OPS

}  // namespace vx::swap
