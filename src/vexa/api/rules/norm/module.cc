// vexa.api.rules.norm: imports, functions in their documented order, then tables.
#include "doravel.h"
#include "norm.h"

// Python looks for PyInit_norm when loading the extension, so this name must match the built
// module's name. An exception thrown in the body makes the import fail.
PYBIND11_MODULE(norm, m) {
  using namespace vx;
  using namespace vx::norm;
  m.doc() = "Normalization rules: normalizations to the Doravel operator and Doravel fitted to the accelerator.";
  m.attr("copy") = import("copy");
  m.attr("np") = import("numpy");
  m.attr("onnx") = import("onnx");
  m.attr("vexaLog") = host_attr("vexa.api.vexa_log", "VEXALog");
  m.attr("get_elemwise_const") = host_attr("vexa.api.vexa_utils", "get_elemwise_const");
  for (const char* name : {"get_reduce_axes", "node_name_join"}) m.attr(name) = host_attr("vexa.api.ir_utils", name);
  for (const char* name : {"Graph", "oper_name_join", "reshape_is_bypass"})
    m.attr(name) = host_attr("vexa.api.rules.utils", name);

  // With rank 4 and axes {1, 2}, the data goes in through perm {0, 3, 1, 2} and comes back through
  // its inverse {0, 2, 3, 1}; axes {2, 3} need no Transpose.
  def_rule(m, "_p_replace_torch_layernorm", _p_replace_torch_layernorm);
  // For [2, 8, 8, 32] in 4 groups, the transposed [2, 32, 8, 8] is reshaped by {0, 4, -1, 0} to
  // [2, 4, 64, 8], so each group is one instance channel.
  def_rule(m, "_p_replace_tf_group_norm", _p_replace_tf_group_norm);
  register_builder(m);
  def_rule(m, "_p_replace_torch_layernorm2", _p_replace_torch_layernorm2);
  // A scale s moves out of the norm: with s = 2 and bound 1e-12, the bound becomes 5e-13 and a Mul
  // by 0.5 follows.
  def_rule(m, "_p_replace_torch_lpnormalization", _p_replace_torch_lpnormalization);
  def_rule(m, "_p_replace_mean_variance_norm", _p_replace_mean_variance_norm);
  def_rule(m, "_p_replace_mean_variance_norm_", _p_replace_mean_variance_norm_);
  // Shares its worker with the norm2 form; only the positions of the second product and the beta
  // Sub differ, 9 and 10 here, 10 and 9 there.
  def_rule(m, "_p_replace_tf_mean_variance_norm", _p_replace_tf_mean_variance_norm);
  def_rule(m, "_p_replace_tf_mean_variance_norm_", _p_replace_tf_mean_variance_norm_);
  def_rule(m, "_p_replace_tf_mean_variance_norm2", _p_replace_tf_mean_variance_norm2);
  def_rule(m, "_p_replace_tf_mean_variance_norm2_", _p_replace_tf_mean_variance_norm2_);
  def_rule(m, "_p_replace_rms_norm", _p_replace_rms_norm);
  def_rule(m, "_p_replace_rms_norm2", _p_replace_rms_norm2);
  def_rule(m, "_p_replace_rms_norm3", _p_replace_rms_norm3);
  def_rule(m, "_p_replace_pixel_norm", _p_replace_pixel_norm);
  def_rule(m, "_p_replace_pixel_norm2", _p_replace_pixel_norm2);
  def_rule(m, "_p_replace_rms_norm6", _p_replace_rms_norm6);
  def_rule(m, "_p_replace_rms_norm8", _p_replace_rms_norm8);
  def_rule(m, "_p_replace_rms_pixel_norm_graph", _p_replace_rms_pixel_norm_graph);
  def_rule(m, "_p_bypass_norm", _p_bypass_norm);
  def_rule(m, "_p_convert_in_to_ln", _p_convert_in_to_ln);
  def_rule(m, "_p_convert_in_to_doravel", _p_convert_in_to_doravel);
  def_rule(m, "_p_convert_doravel_to_doravel_mul_add", _p_convert_doravel_to_doravel_mul_add);
  // Declines if quant_tab names a matched node. A Clip's lower bound must be nonzero and at most
  // 1e-05.
  def_rule(m, "_p_fuse_reducel2_div_to_lpnormalization", _p_fuse_reducel2_div_to_lpnormalization);
  def_rule(m, "_p_fuse_doravel_mul_add", _p_fuse_doravel_mul_add);
  def_rule(m, "_p_convert_exlayernorm_to_transpose_layernorm", _p_convert_exlayernorm_to_transpose_layernorm);
  def_rule(m, "_p_convert_layernorm_to_reshape_layernorm", _p_convert_layernorm_to_reshape_layernorm);
  def_rule(m, "_p_convert_layernorm_to_exlayernorm", _p_convert_layernorm_to_exlayernorm);
  def_rule(m, "_p_convert_layernorm_to_doravel", _p_convert_layernorm_to_doravel);
  def_rule(m, "_p_convert_1x1_mean_variance_norm_by_layernorm", _p_convert_1x1_mean_variance_norm_by_layernorm);
  def_rule(m, "_p_convert_lpnorm_to_doravel", _p_convert_lpnorm_to_doravel);
  def_rule(m, "_p_convert_exlayernorm_to_doravel", _p_convert_exlayernorm_to_doravel);
  def_rule(m, "_p_bypass_rs_doravel_rs", _p_bypass_rs_doravel_rs);

  // Kept last so that the module passed in already carries the rules registered above.
  build_tables(m);
}
