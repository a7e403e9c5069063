// The rule tables of the miscellaneous module, entries in their documented
// order and their keys in the order ops, n_pre_nodes, proc, q_equal.
#include "other.h"

namespace vx::other {

// Every entry's rule function is defined: one that is missing fails the import.
constexpr bool kPartial = false;

void build_tables(py::module_& m) {
  Extra q_equal;
  q_equal.q_equal = true;
  Extra mask = q_equal;
  mask.n_pre_nodes = std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 2, 1};
  {
    Table t(m, kPartial, Table::kPreNodesFirst);
    t.add("fuse_fcclip_nonzero",
          {"Cast", "ReduceSum", "Equal", "Reshape", "NonZero", "Reshape", "Transpose", "Reshape", "ScatterND", "Reshape"},
          "_p_fuse_fcclip_nonzero", mask);
    t.add("fuse_concat_conv", {"Concat"}, "_p_fuse_concat_conv", q_equal);
    t.add("seperate_conv_split", {"Conv", "Split"}, "_p_seperate_conv_split", q_equal);
    m.attr("fuse_other") = t.dict();
  }
  m.attr("cvt_other") = py::dict();
  {
    Table t(m, kPartial, Table::kPreNodesFirst);
    t.add("convert_scatternd_to_split_concat", {"ScatterND"}, "_p_convert_scatterND_to_split_concat", q_equal);
    m.attr("hw_other") = t.dict();
  }
}

}  // namespace vx::other
