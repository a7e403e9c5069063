// The norm rule tables, entries in their documented order.  The module has no
// hardware-fallback table.
#include "norm.h"

namespace vx::norm {

void build_tables(py::module_& m) {
  {
    Table t(m);
    m.attr("fuse_norm") = t.dict();
  }
  {
    Table t(m);
    t.add("convert_in_to_doravel", {"InstanceNormalization"}, "_p_convert_in_to_doravel");
    t.add("convert_layernorm_to_doravel", {"LayerNormalization"}, "_p_convert_layernorm_to_doravel");
    t.add("convert_lpnorm_to_doravel", {"LpNormalization"}, "_p_convert_lpnorm_to_doravel");
    t.add("convert_exlayernorm_to_doravel", {"exLayerNorm"}, "_p_convert_exlayernorm_to_doravel");
    m.attr("cvt_norm") = t.dict();
  }
}

}  // namespace vx::norm
