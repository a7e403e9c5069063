// vexa.api.rules.swap: imports, functions, then tables, then SWAP_OPS.
#include "module_support.h"
#include "swap.h"

// The body runs once, when Python imports the module, and fills it from top to bottom, so a step
// can rely only on attributes bound above it.
VX_MODULE(swap, m) {
  using namespace vx;
  set_own_module(m);
  m.doc() = "Swap rules: Transposes and Reshapes moved past their neighbours to fold or cancel.";
  m.attr("copy") = import("copy");
  m.attr("np") = import("numpy");
  m.attr("onnx") = import("onnx");
  m.attr("to_tensor_type") = from_import("vexa.api.wendrel", "to_tensor_type");
  // The attribute is spelled vexaLog while the name looked up is VEXALog.
  m.attr("vexaLog") = from_import("vexa.api.vexa_log", "VEXALog");
  // One string serves as both the name looked up and the attribute bound, so each spelling here,
  // "seperate" included, must match vexa_utils exactly.
  for (const char* name : {"seperate_independent_part_for_reshape", "squeeze_same", "get_equivalent_perm_for_reshape",
                           "reshape_unchanged_on_axis", "get_op_type_around_node", "get_equivalent_perm_for_tp",
                           "get_elemwise_const", "calc_shape_map", "elemwise_const_map", "const_shape_fillup"})
    m.attr(name) = from_import("vexa.api.vexa_utils", name);
  for (const char* name : {"calc_map_fuse", "oper_name_join", "Graph", "reshape_is_bypass"})
    m.attr(name) = from_import("vexa.api.rules.utils", name);
  for (const char* name : {"node_name_join", "get_connected_node"}) m.attr(name) = from_import("vexa.api.ir_utils", name);
  // the dims module's own set objects, so that loading swap loads dims
  for (const char* name : {"OP_HAS_UNSQUEEZE_RULE", "OP_HAS_SQUEEZE_RULE"})
    m.attr(name) = from_import("vexa.api.rules.dims", name);

  // Functions, in the order the module defines them.
  swap::register_reshape_subrules(m);
  swap::register_link(m);
  swap::register_reshape(m);
  swap::register_transpose_subrules(m);
  swap::register_transpose(m);
  swap::register_swapper(m);
  swap::register_exchange(m);
  swap::register_patterns(m);

  // The tables come after every register call, when the rule functions are already attributes of
  // m; SWAP_OPS follows the tables for the same reason of order.
  swap::build_tables(m);
  swap::build_swap_ops(m);
}
