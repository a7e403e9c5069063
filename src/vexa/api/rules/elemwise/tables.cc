// The element-wise rule tables, entries in their documented order.
#include "elemwise.h"

namespace vx::elemwise {

// Every entry's rule function is defined: one that is missing fails the import.
constexpr bool kPartial = false;

// Each block fills one table and publishes its dict on m under the name that importers read. An
// entry gives its key, the op types to match in order, and the rule's name.
void build_tables(py::module_& m) {
  // Passed to the entries that match two nodes; those matching a single node go without it.
  Extra q_equal;
  q_equal.q_equal = true;
  {
    Table t(m, kPartial);
    t.add("fuse_two_add", {"Add", "Add"}, "_p_fuse_two_elemwise", q_equal);
    t.add("fuse_two_mul", {"Mul", "Mul"}, "_p_fuse_two_elemwise", q_equal);
    // One function serves both the Add and the Mul after a BatchNormalization, so a change to it
    // affects two entries.
    t.add("fuse_add_into_bn", {"BatchNormalization", "Add"}, "_p_fuse_add_into_bn", q_equal);
    t.add("fuse_mul_into_bn", {"BatchNormalization", "Mul"}, "_p_fuse_add_into_bn", q_equal);
    t.add("shrink_mul_const", {"Mul"}, "_p_shrink_elemwise_op_const");
    t.add("shrink_add_const", {"Add"}, "_p_shrink_elemwise_op_const");
    m.attr("fuse_elemwise") = t.dict();
  }
  {
    Table t(m, kPartial);
    t.add("convert_reciprocal_to_div", {"Reciprocal"}, "_p_convert_reciprocal_to_div");
    t.add("convert_div_to_mul", {"Div"}, "_p_convert_div_to_mul");
    t.add("convert_neg_to_mul", {"Neg"}, "_p_convert_neg_to_mul");
    t.add("convert_sub_to_add", {"Sub"}, "_p_convert_sub_to_add");
    t.add("convert_sum_to_add", {"Sum"}, "_p_convert_sum_to_add");
    t.add("convert_sub_to_conv_sub", {"Sub"}, "_p_convert_sub_to_conv_sub");
    // Despite its name, the function is entered here for Div and Sub, not for Mul.
    t.add("convert_div_to_expand_div", {"Div"}, "_p_convert_mul_to_expand_mul");
    t.add("convert_sub_to_expand_sub", {"Sub"}, "_p_convert_mul_to_expand_mul");
    t.add("replace_mul_add_by_bn", {"Mul", "Add"}, "_p_replace_mul_add_by_bn", q_equal);
    t.add("cvt_and_to_fp_mul", {"And"}, "_p_cvt_and_to_fp_mul");
    m.attr("cvt_elemwise") = t.dict();
  }
  {
    Table t(m, kPartial);
    // Unlike cvt_and_to_fp_mul, this rule needs no constant operand and no Cast before the And,
    // only two boolean inputs.
    t.add("cvt_bool_and_to_fp_mul", {"And"}, "_p_cvt_bool_and_to_fp_mul");
    m.attr("hw_elemwise") = t.dict();
  }
}

}  // namespace vx::elemwise
