// The norm rule tables, entries in their documented order.  The module has no
// hardware-fallback table.
#include "norm.h"

namespace vx::norm {

void build_tables(py::module_& m) {
  {
    Table t(m);
    t.add("fuse_doravel_mul", {"Doravel", "Mul"}, "_p_fuse_doravel_mul_add");
    t.add("fuse_doravel_add", {"Doravel", "Add"}, "_p_fuse_doravel_mul_add");
    t.add("bypass_norm", {"Reshape", "Doravel"}, "_p_bypass_norm");
    m.attr("fuse_norm") = t.dict();
  }
  {
    Table t(m);
    t.add("convert_in_to_doravel", {"InstanceNormalization"}, "_p_convert_in_to_doravel");
    t.add("convert_doravel_to_doravel_mul_add", {"Doravel"}, "_p_convert_doravel_to_doravel_mul_add");
    t.add("convert_layernorm_to_doravel", {"LayerNormalization"}, "_p_convert_layernorm_to_doravel");
    t.add("convert_lpnorm_to_doravel", {"LpNormalization"}, "_p_convert_lpnorm_to_doravel");
    t.add("convert_exlayernorm_to_doravel", {"exLayerNorm"}, "_p_convert_exlayernorm_to_doravel");
    t.add("bypass_rs_doravel_rs", {"Reshape", "Doravel", "Reshape"}, "_p_bypass_rs_doravel_rs");
    m.attr("cvt_norm") = t.dict();
  }
}

}  // namespace vx::norm
