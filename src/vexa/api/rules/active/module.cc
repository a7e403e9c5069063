// vexa.api.rules.active: imports, functions in their documented order, then
// the tables.
#include "active.h"
#include "module_support.h"

namespace vx::active {

struct Def {
  const char* name;
  Rule* fn;
};

// The rule functions in definition order.
static const Def kRules[] = {
    {"_p_fuse_sigmoid_mul_to_exswish", &_p_fuse_sigmoid_mul_to_exswish},
    {"_p_replace_torch_softmax", &_p_replace_torch_softmax},
    {"_p_replace_mxnet_softmax", &_p_replace_mxnet_softmax},
    {"_p_fuse_hardsigmoid_mul_to_hardswish", &_p_fuse_hardsigmoid_mul_to_hardswish},
    {"_p_replace_torch_hardswish", &_p_replace_torch_hardswish},
    {"_p_replace_exswish", &_p_replace_exswish},
    {"_p_replace_exswish2", &_p_replace_exswish2},
    {"_p_replace_torch_gelu2", &_p_replace_torch_gelu2},
    {"_p_replace_torch_gelu", &_p_replace_torch_gelu},
    {"_p_replace_torch_tanh_gelu", &_p_replace_torch_tanh_gelu},
    {"_p_convert_softmax_to_exsoftmax13", &_p_convert_softmax_to_exsoftmax13},
    {"_p_convert_logsoftmax_to_softmax_and_log", &_p_convert_logsoftmax_to_softmax_and_log},
    {"_p_convert_softmax_axis_to_1", &_p_convert_softmax_axis_to_1},
    {"_p_convert_convert_softmax_to_exsoftmax13_equal", &_p_convert_convert_softmax_to_exsoftmax13_equal},
    {"_p_convert_halvrin_axis_to_1", &_p_convert_halvrin_axis_to_1},
    {"_p_fuse_where_softmax_to_halvrin", &_p_fuse_where_softmax_to_halvrin},
    {"_p_fuse_bool_op_to_halvrin", &_p_fuse_bool_op_to_halvrin},
    {"_p_fuse_reshape_halvrin_transpose", &_p_fuse_reshape_halvrin_transpose},
    {"_p_fuse_conv_add_to_where_for_softmax", &_p_fuse_conv_add_to_where_for_softmax},
    {"_p_fuse_softmax_add_log_to_reducesum_log_sub", &_p_fuse_softmax_add_log_to_reducesum_log_sub},
};

}  // namespace vx::active

VX_MODULE(active, m) {
  using namespace vx;
  m.doc() = "Activation rules: softmax and masked-softmax rewrites, activation subgraphs fused into one operator.";
  m.attr("copy") = import("copy");
  m.attr("math") = import("math");
  m.attr("np") = import("numpy");
  m.attr("onnx") = import("onnx");
  for (const char* name : {"to_np_type", "to_tensor_type"}) m.attr(name) = from_import("vexa.api.wendrel", name);
  m.attr("vexaLog") = from_import("vexa.api.vexa_log", "VEXALog");
  for (const char* name : {"squeeze_same", "get_equivalent_perm_for_reshape", "get_elemwise_const"})
    m.attr(name) = from_import("vexa.api.vexa_utils", name);
  for (const char* name : {"get_reduce_axes", "node_name_join"}) m.attr(name) = from_import("vexa.api.ir_utils", name);
  for (const char* name : {"Graph", "oper_name_join"}) m.attr(name) = from_import("vexa.api.rules.utils", name);

  for (const active::Def& d : active::kRules) def_rule(m, d.name, d.fn);

  active::build_tables(m);
}
