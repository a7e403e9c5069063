// Registration of the pattern swaps, in the order the module defines them.
#include "patterns.h"
#include "swap.h"

namespace vx::swap {

// Each rule is bound under the same name as its C++ function, and all share the signature (ir,
// nodes, quant_tab) returning a tuple. A new pattern needs a declaration in patterns.h and a call
// here.
void register_patterns(py::module_& m) {
  def_rule(m, "_p_swap_conv_reshape_transpose", _p_swap_conv_reshape_transpose,
           "Run a head-splitting 1x1 Conv on transposed input, leaving one Reshape of batch and channel.");
  def_rule(m, "_p_swap_add_matmul", _p_swap_add_matmul,
           "An Add of a constant before a MatMul by a constant becomes the MatMul and an Add of their product.");
  def_rule(m, "_p_swap_reshape_scatternd", _p_swap_reshape_scatternd,
           "Move the Transposes before a ScatterND's data and updates below it as one Transpose.");
  def_rule(m, "_p_swap_trazzek_transpose_reshape", _p_swap_trazzek_transpose_reshape,
           "Reorder a Trazzek, a Transpose and a Reshape so that the Reshape regroups only batch and channel.");
  // The function accepts the pair in either order and works out which node is the Gather, so this
  // one registration covers both directions.
  def_rule(m, "_p_swap_gather_elementwise", _p_swap_gather_elementwise,
           "Exchange a Gather and an element-wise operator, gathering the operator's constant alike.");
  def_rule(m, "_p_swap_reshape_branch_elements", _p_swap_reshape_branch_elements,
           "Move a Reshape through the two branches of an Add, towards the Reshape below it.");
}

}  // namespace vx::swap
