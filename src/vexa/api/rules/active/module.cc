// vexa.api.rules.active: imports, functions in their documented order, then
// the tables.
#include "active.h"
#include "module_support.h"

namespace vx::active {

using Helper = py::tuple(Ir&, const Node&, const Node&);

// A module function: a rule, or a helper taking (ir, min, <other>).
struct Def {
  const char* name;
  // Null marks a helper row: the loop in the module body tests this pointer to choose between
  // def_rule and def_helper.
  Rule* rule;
  // A row with a null rule must fill this and other, since def_helper uses both as they stand;
  // rule rows leave the two at their null defaults.
  Helper* helper = nullptr;
  // Python name of the helper's third parameter, so it is part of the calling interface: "relu"
  // lets convert_min_relu_to_clip be called with relu=..., "max" does the same for
  // convert_min_max_to_clip.
  const char* other = nullptr;
};

// The functions in definition order.
static const Def kFunctions[] = {
    {"_p_fuse_relu_into_clip", &_p_fuse_relu_into_clip},
    {"_p_fuse_two_relu", &_p_fuse_two_relu},
    {"_p_fuse_sigmoid_mul_to_exswish", &_p_fuse_sigmoid_mul_to_exswish},
    {"_p_replace_exp_add_log_by_softplus", &_p_replace_exp_add_log_by_softplus},
    {"_p_replace_softplus_tanh_mul_by_exmish", &_p_replace_softplus_tanh_mul_by_exmish},
    {"convert_min_relu_to_clip", nullptr, &convert_min_relu_to_clip, "relu"},
    {"convert_min_max_to_clip", nullptr, &convert_min_max_to_clip, "max"},
    {"_p_replace_min_max_by_clip", &_p_replace_min_max_by_clip},
    {"_p_replace_max_min_by_clip", &_p_replace_max_min_by_clip},
    {"_p_replace_min_relu_by_clip", &_p_replace_min_relu_by_clip},
    {"_p_replace_relu_min_by_clip", &_p_replace_relu_min_by_clip},
    {"_p_replace_torch_softmax", &_p_replace_torch_softmax},
    {"_p_replace_mxnet_softmax", &_p_replace_mxnet_softmax},
    {"_p_replace_tf_prelu", &_p_replace_tf_prelu},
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
    {"_p_fuse_split_sigmoid_mul_to_glu", &_p_fuse_split_sigmoid_mul_to_glu},
    {"_p_standardize_4d_glu", &_p_standardize_4d_glu},
    {"_p_fuse_logic_where_to_clip", &_p_fuse_logic_where_to_clip},
    {"_p_fuse_two_clip", &_p_fuse_two_clip},
    {"_p_split_per_element_prelu", &_p_split_per_element_prelu},
    {"_p_convert_prelu_to_leakyrelu", &_p_convert_prelu_to_leakyrelu},
    {"_p_convert_abs_to_leakyrelu", &_p_convert_abs_to_leakyrelu},
    {"_p_fuse_sigmoid_add_log_to_softplus_for_min_value_x", &_p_fuse_sigmoid_add_log_to_softplus_for_min_value_x},
    {"_p_fuse_sigmoid_add_log_to_softplus_for_max_value_x", &_p_fuse_sigmoid_add_log_to_softplus_for_max_value_x},
    {"_p_fuse_softmax_add_log_to_reducesum_log_sub", &_p_fuse_softmax_add_log_to_reducesum_log_sub},
};

// A helper with the parameters (ir, min, <other>), no defaults; a refusal
// answers a fresh ([], []).
static void def_helper(py::module_& m, const Def& d) {
  // Taken out of the row so that the lambda captures a plain function pointer rather than the
  // reference d.
  Helper* fn = d.helper;
  m.def(
      d.name,
      [fn](py::object ir, py::object min, py::object other) -> py::tuple {
        // Built ahead of the try, so only what is thrown while wrapping the two nodes or running
        // the helper can become a refusal.
        Ir g(std::move(ir));
        try {
          // The Node wrappers are temporaries that live until the helper has returned its tuple.
          return fn(g, Node(std::move(min)), Node(std::move(other)));
        } catch (const Refused&) {
          // Only Refused ends here; other C++ exceptions pass on to pybind11, which raises them in
          // Python.
          return refuse();
        }
      },
      py::arg("ir"), py::arg("min"), py::arg(d.other));
}

}  // namespace vx::active

VX_MODULE(active, m) {
  using namespace vx;
  m.doc() = "Activation rules: softmax and masked-softmax rewrites, activation subgraphs fused into one operator.";
  // Bound as module attributes, so Python code can reach them as names of this module, as it could
  // after import statements.
  m.attr("copy") = import("copy");
  m.attr("math") = import("math");
  m.attr("np") = import("numpy");
  m.attr("onnx") = import("onnx");
  for (const char* name : {"to_np_type", "to_tensor_type"}) m.attr(name) = from_import("vexa.api.wendrel", name);
  // The two spellings differ: the attribute is vexaLog, the name looked up in vexa_log is VEXALog.
  m.attr("vexaLog") = from_import("vexa.api.vexa_log", "VEXALog");
  for (const char* name : {"squeeze_same", "get_equivalent_perm_for_reshape", "get_elemwise_const"})
    m.attr(name) = from_import("vexa.api.vexa_utils", name);
  for (const char* name : {"get_reduce_axes", "node_name_join"}) m.attr(name) = from_import("vexa.api.ir_utils", name);
  for (const char* name : {"Graph", "oper_name_join"}) m.attr(name) = from_import("vexa.api.rules.utils", name);

  // Registration follows the table, so a new row in kFunctions is enough to expose a function, and
  // its place there sets when it is defined.
  for (const active::Def& d : active::kFunctions) {
    // For example, _p_fuse_two_clip has a rule and goes to def_rule, while convert_min_max_to_clip
    // has none and becomes a function with the parameters (ir, min, max).
    if (d.rule)
      def_rule(m, d.name, d.rule);
    else
      active::def_helper(m, d);
  }

  // Kept after the loop, so that the functions of kFunctions are already defined on m when the
  // tables are built.
  active::build_tables(m);
}
