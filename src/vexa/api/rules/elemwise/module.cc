// vexa.api.rules.elemwise: imports, the rule functions in their order of
// definition, then the tables.
#include "elemwise.h"

// The macro's first argument names the init function, so it must stay equal to the name the
// extension is imported by.
PYBIND11_MODULE(elemwise, m) {
  using namespace vx;
  using namespace vx::elemwise;
  m.doc() = "Element-wise rules: Sub, Div, Neg, Reciprocal, Sum, And and Where in accelerator forms, "
            "constant folds of Add and Mul.";
  // These attributes are bound once, at import. tensor_type in logic.cc fetches to_tensor_type
  // through host_attr itself, so putting another object on this module does not change what that
  // code calls.
  m.attr("copy") = import("copy");
  m.attr("np") = import("numpy");
  m.attr("onnx") = import("onnx");
  m.attr("to_tensor_type") = host_attr("vexa.api.wendrel", "to_tensor_type");
  m.attr("vexaLog") = host_attr("vexa.api.vexa_log", "VEXALog");
  m.attr("get_elemwise_const") = host_attr("vexa.api.vexa_utils", "get_elemwise_const");
  for (const char* name : {"node_name_join", "get_connected_node"})
    m.attr(name) = host_attr("vexa.api.ir_utils", name);
  for (const char* name : {"Graph", "copy_par"}) m.attr(name) = host_attr("vexa.api.rules.utils", name);

  // The quoted name is what an entry in tables.cc uses to refer to its rule, so a rename must be
  // made in both places.
  def_rule(m, "_p_fuse_two_elemwise", _p_fuse_two_elemwise);
  def_rule(m, "_p_replace_mul_add_by_bn", _p_replace_mul_add_by_bn);
  def_rule(m, "_p_shrink_elemwise_op_const", _p_shrink_elemwise_op_const);
  def_rule(m, "_p_convert_sub_to_conv_sub", _p_convert_sub_to_conv_sub);
  def_rule(m, "_p_convert_mul_to_channel_pixel_mul", _p_convert_mul_to_channel_pixel_mul);
  def_rule(m, "_p_convert_mul_to_expand_mul", _p_convert_mul_to_expand_mul);
  def_rule(m, "_p_convert_reciprocal_to_div", _p_convert_reciprocal_to_div);
  def_rule(m, "_p_convert_div_to_mul", _p_convert_div_to_mul);
  def_rule(m, "_p_convert_expand_to_mul", _p_convert_expand_to_mul);
  def_rule(m, "_p_convert_neg_to_mul", _p_convert_neg_to_mul);
  def_rule(m, "_p_convert_sub_to_add", _p_convert_sub_to_add);
  def_rule(m, "_p_convert_sum_to_add", _p_convert_sum_to_add);
  def_rule(m, "_p_convert_where_to_sub_mul", _p_convert_where_to_sub_mul);
  def_rule(m, "_p_pre_reshape_for_parallel_math_op", _p_pre_reshape_for_parallel_math_op);
  def_rule(m, "_p_fuse_add_into_bn", _p_fuse_add_into_bn);
  def_rule(m, "_p_cvt_and_to_fp_mul", _p_cvt_and_to_fp_mul);
  def_rule(m, "_p_cvt_bool_and_to_fp_mul", _p_cvt_bool_and_to_fp_mul);

  // This comes last because the tables refer to rules by name, and a name with no function on m by
  // then fails the import.
  build_tables(m);
}
