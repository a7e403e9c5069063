// vexa.api.rules.dims: imports, functions, then tables, then the derived sets.
#include "dims.h"

PYBIND11_MODULE(dims, m) {
  using namespace vx;
  set_own_module(m);
  m.doc() = "Dimension rules: operators brought to four dimensions, gather/axis/keepdims/flatten fix-ups.";
  // Bound as module attributes, so Python code reaches them as dims.copy, dims.np and dims.onnx.
  m.attr("copy") = import("copy");
  m.attr("np") = import("numpy");
  m.attr("onnx") = import("onnx");
  m.attr("vexaLog") = host_attr("vexa.api.vexa_log", "VEXALog");
  // Each string is both the name looked up in the host module and the attribute set here, so its
  // spelling, "seperate" included, must match the host's.
  for (const char* name : {"seperate_independent_part_for_reshape", "squeeze_broadcast_dims", "align_sub_c",
                           "gen_gather_for_change_split_shape"})
    m.attr(name) = host_attr("vexa.api.vexa_utils", name);
  m.attr("REDUCE_OPS") = host_attr("vexa.api.ir_graph", "REDUCE_OPS");
  for (const char* name : {"get_reduce_axes", "set_reduce_axes", "set_split_split", "node_name_join",
                           "make_node_reduce"})
    m.attr(name) = host_attr("vexa.api.ir_utils", name);
  for (const char* name : {"copy_par", "Graph", "oper_name_join", "reshape_is_bypass"})
    m.attr(name) = host_attr("vexa.api.rules.utils", name);

  dims::register_fixups(m);
  dims::register_rank_raise(m);
  dims::register_rank_lower(m);
  dims::register_window(m);
  dims::register_layout(m);
  dims::register_convert(m);

  // The host names and whatever the register calls put on m are in place by now, so both builders
  // can read them.
  dims::build_tables(m);
  dims::build_sets(m);
}
