// vexa.api.rules.other: imports, the rule functions in their order of
// definition, then the tables.
#include "other.h"

PYBIND11_MODULE(other, m) {
  using namespace vx;
  using namespace vx::other;
  m.doc() = "Miscellaneous rules: Concat and Split around convolutions, Split-Concat round trips, "
            "ScatterND as Split and Concat, and the attention-mask NonZero subgraph.";
  m.attr("copy") = import("copy");
  m.attr("np") = import("numpy");
  m.attr("vexaLog") = host_attr("vexa.api.vexa_log", "VEXALog");
  m.attr("get_split_split") = host_attr("vexa.api.ir_utils", "get_split_split");
  for (const char* name : {"Graph", "oper_name_join"}) m.attr(name) = host_attr("vexa.api.rules.utils", name);

  // The bound name must equal the string that build_tables gives for the rule, since the table
  // entries refer to their functions by name.
  def_rule(m, "_p_fuse_fcclip_nonzero", _p_fuse_fcclip_nonzero);
  def_rule(m, "_p_convert_scatterND_to_split_concat", _p_convert_scatterND_to_split_concat);
  def_rule(m, "_p_fuse_split_concat", _p_fuse_split_concat);
  def_rule(m, "_p_fuse_concat_conv", _p_fuse_concat_conv);
  def_rule(m, "_p_seperate_conv_split", _p_seperate_conv_split);

  // Runs after the bindings because the entries need their functions already defined on the
  // module: the tables are built with kPartial false, where a missing one fails the import.
  build_tables(m);
}
