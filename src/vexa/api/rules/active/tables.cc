// The activation rule tables, entries in their documented order.
#include "active.h"

namespace vx::active {

// Every entry's rule function is defined: one that is missing fails the import
// instead of leaving its entry out of the table.
constexpr bool kPartial = false;

// Rule functions are named by string and have to be defined before this runs. Operator lists
// follow the data flow, and rules unpack their nodes in that order, so {"Exp", "Add", "Log"}
// arrives as nodes[0], nodes[1], nodes[2].
void build_tables(py::module_& m) {
  const Extra q{std::nullopt, true};
  // Sets the flag together with a list of one number per operator, in operator order; an entry
  // that gains or loses an operator needs its list changed to match.
  auto pre = [](std::vector<int> n) { return Extra{std::move(n), true}; };
  {
    Table t(m, kPartial);
    t.add("fuse_relu_into_clip", {"Clip", "Relu"}, "_p_fuse_relu_into_clip");
    t.add("fuse_two_relu", {"Relu", "Relu"}, "_p_fuse_two_relu");
    t.add("fuse_where_softmax_to_halvrin", {"Where", "Softmax"}, "_p_fuse_where_softmax_to_halvrin");
    t.add("fuse_where_softmax13_to_halvrin", {"Where", "exSoftmax13"}, "_p_fuse_where_softmax_to_halvrin");
    t.add("fuse_bool_op_to_halvrin", {"Halvrin"}, "_p_fuse_bool_op_to_halvrin");
    t.add("fuse_reshape_halvrin_transpose", {"Reshape", "Halvrin", "Transpose"}, "_p_fuse_reshape_halvrin_transpose");
    t.add("fuse_conv_add_to_where_for_softmax", {"Add", "Softmax"}, "_p_fuse_conv_add_to_where_for_softmax");
    t.add("fuse_conv_add_to_where_for_exsoftmax13", {"Add", "exSoftmax13"}, "_p_fuse_conv_add_to_where_for_softmax");
    t.add("fuse_conv_add_to_where_for_transpose_softmax", {"Add", "Transpose", "Softmax"},
          "_p_fuse_conv_add_to_where_for_softmax");
    t.add("fuse_conv_add_to_where_for_transpose_exsoftmax13", {"Add", "Transpose", "exSoftmax13"},
          "_p_fuse_conv_add_to_where_for_softmax");
    // Built without pre: the list is set, but the flag keeps its default.
    t.add("fuse_split_sigmoid_mul_to_glu", {"Split", "Sigmoid", "Mul"}, "_p_fuse_split_sigmoid_mul_to_glu",
          Extra{std::vector<int>{1, 1, 2}});
    t.add("fuse_greater_where_to_clip", {"Greater", "Where"}, "_p_fuse_logic_where_to_clip");
    t.add("fuse_less_where_to_clip", {"Less", "Where"}, "_p_fuse_logic_where_to_clip");
    t.add("fuse_two_clip", {"Clip", "Clip"}, "_p_fuse_two_clip");
    // Each order has its own function because the two differ for a negative bound: with x = 5 and
    // bound -1, Min then Relu gives 0, while Relu then Min gives -1.
    t.add("replace_min_relu_by_clip", {"Min", "Relu"}, "_p_replace_min_relu_by_clip");
    t.add("replace_relu_min_by_clip", {"Relu", "Min"}, "_p_replace_relu_min_by_clip");
    t.add("replace_max_min_by_clip", {"Max", "Min"}, "_p_replace_max_min_by_clip");
    t.add("replace_min_max_by_clip", {"Min", "Max"}, "_p_replace_min_max_by_clip");
    t.add("replace_torch_softmax", {"ReduceMax", "Sub", "Exp", "ReduceSum", "Div"}, "_p_replace_torch_softmax",
          pre({1, 2, 1, 1, 2}));
    t.add("replace_mxnet_softmax", {"Exp", "ReduceSum", "Div"}, "_p_replace_mxnet_softmax", pre({1, 1, 2}));
    t.add("replace_tf_prelu", {"Mul", "Relu", "Mul", "Relu", "Add"}, "_p_replace_tf_prelu", pre({1, 1, 1, 1, 2}));
    t.add("fuse_hardsigmoid_mul_to_hardswish", {"HardSigmoid", "Mul"}, "_p_fuse_hardsigmoid_mul_to_hardswish", q);
    // Both entries run one function, which tells (x * clip) * (1/6) from x * (clip * (1/6)) by the
    // inputs of the two Muls; the lists differ only in which Mul has the 2.
    t.add("replace_torch_hardswish", {"Add", "Clip", "Mul", "Mul"}, "_p_replace_torch_hardswish", pre({1, 1, 1, 2}));
    t.add("replace_torch_hardswish2", {"Add", "Clip", "Mul", "Mul"}, "_p_replace_torch_hardswish", pre({1, 1, 2, 1}));
    // Names the Sigmoid alone: the rule looks for the Mul itself among the readers of x, and
    // refuses when the Sigmoid has a second reader.
    t.add("fuse_sigmoid_mul_to_exswish", {"Sigmoid"}, "_p_fuse_sigmoid_mul_to_exswish");
    t.add("replace_exswish", {"Sigmoid", "Mul"}, "_p_replace_exswish", pre({1, 2}));
    // This entry and the next share a function that reads the first operator's type: x * sigmoid(x
    // * 1.5) gets beta 1.5, x * sigmoid(x + 1.5) gets gamma 1.5.
    t.add("replace_exswish2", {"Mul", "Sigmoid", "Mul"}, "_p_replace_exswish2", pre({1, 1, 2}));
    t.add("replace_exswish3", {"Add", "Sigmoid", "Mul"}, "_p_replace_exswish2", pre({1, 1, 2}));
    t.add("replace_torch_gelu", {"Div", "Erf", "Add", "Mul", "Mul"}, "_p_replace_torch_gelu", pre({1, 1, 1, 2, 1}));
    t.add("replace_torch_gelu2", {"Mul", "Pow", "Mul", "Add", "Mul", "Tanh", "Add", "Mul"}, "_p_replace_torch_gelu2",
          pre({1, 1, 1, 2, 1, 1, 1, 2}));
    t.add("replace_torch_gelu3", {"Mul", "Div", "Erf", "Add", "Mul"}, "_p_replace_torch_gelu", pre({1, 1, 1, 1, 2}));
    // Same operators and function as replace_torch_gelu; only the position of the 2 differs, on
    // the last Mul instead of the one before it.
    t.add("replace_torch_gelu4", {"Div", "Erf", "Add", "Mul", "Mul"}, "_p_replace_torch_gelu", pre({1, 1, 1, 1, 2}));
    t.add("replace_torch_tanh_gelu", {"Mul", "Mul", "Mul", "Add", "Mul", "Tanh", "Add", "Mul", "Mul"},
          "_p_replace_torch_tanh_gelu", pre({1, 2, 1, 2, 1, 1, 1, 2, 1}));
    t.add("replace_exp_add_log_by_softplus", {"Exp", "Add", "Log"}, "_p_replace_exp_add_log_by_softplus", q);
    t.add("replace_softplus_tanh_mul_by_exmish", {"Softplus", "Tanh", "Mul"}, "_p_replace_softplus_tanh_mul_by_exmish",
          q);
    // The rule raises a value_error for any node count other than three, so this list must stay at
    // exactly these operators.
    t.add("fuse_sigmoid_add_log_to_softplus_for_small_value_x", {"Sigmoid", "Add", "Log"},
          "_p_fuse_sigmoid_add_log_to_softplus_for_min_value_x");
    m.attr("fuse_active") = t.dict();
  }
  {
    Table t(m, kPartial);
    t.add("convert_softmax_to_exsoftmax13", {"Softmax"}, "_p_convert_softmax_to_exsoftmax13");
    t.add("convert_abs_to_leakyrelu", {"Abs"}, "_p_convert_abs_to_leakyrelu");
    t.add("standardize_4d_glu", {"Vonnix"}, "_p_standardize_4d_glu");
    m.attr("cvt_active") = t.dict();
  }
}

}  // namespace vx::active
