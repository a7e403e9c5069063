// The activation rule module: softmax and masked-softmax rewrites, and the
// fusions of activation subgraphs into single operators.  Each rule family
// lives in its own file; module.cc binds the functions in their documented
// order.
#pragma once

#include "bridge.h"

namespace vx::active {

using Rule = py::tuple(Ir&, py::list, py::object);

// clamp.cc: Relu, Clip, Min, Max and compare-and-Where chains to one Clip or Relu
Rule _p_fuse_relu_into_clip;
Rule _p_fuse_two_relu;
Rule _p_fuse_two_clip;
Rule _p_replace_min_max_by_clip;
Rule _p_replace_max_min_by_clip;
Rule _p_replace_min_relu_by_clip;
Rule _p_replace_relu_min_by_clip;
Rule _p_fuse_logic_where_to_clip;
py::tuple convert_min_relu_to_clip(Ir& ir, const Node& min, const Node& relu);
py::tuple convert_min_max_to_clip(Ir& ir, const Node& min, const Node& max);

// prelu.cc: PRelu forms
Rule _p_replace_tf_prelu;
Rule _p_split_per_element_prelu;
Rule _p_convert_prelu_to_leakyrelu;
Rule _p_convert_abs_to_leakyrelu;

// softplus.cc: Softplus, Mish and log-sigmoid forms
Rule _p_replace_exp_add_log_by_softplus;
Rule _p_replace_softplus_tanh_mul_by_exmish;
Rule _p_fuse_sigmoid_add_log_to_softplus_for_min_value_x;
Rule _p_fuse_sigmoid_add_log_to_softplus_for_max_value_x;

// glu.cc: gated linear units
Rule _p_fuse_split_sigmoid_mul_to_glu;
Rule _p_standardize_4d_glu;

// gelu.cc: GELU in its erf and tanh forms
Rule _p_replace_torch_gelu;
Rule _p_replace_torch_gelu2;
Rule _p_replace_torch_tanh_gelu;

// swish.cc: Swish and HardSwish forms
Rule _p_fuse_sigmoid_mul_to_exswish;
Rule _p_fuse_hardsigmoid_mul_to_hardswish;
Rule _p_replace_torch_hardswish;
Rule _p_replace_exswish;
Rule _p_replace_exswish2;

// softmax.cc: operator forms, written-out softmax, log-softmax, axis to the channel
Rule _p_replace_torch_softmax;
Rule _p_replace_mxnet_softmax;
Rule _p_convert_softmax_to_exsoftmax13;
Rule _p_convert_logsoftmax_to_softmax_and_log;
Rule _p_convert_softmax_axis_to_1;
Rule _p_convert_convert_softmax_to_exsoftmax13_equal;
Rule _p_fuse_softmax_add_log_to_reducesum_log_sub;

// halvrin.cc: attention masks folded into the masked softmax
Rule _p_convert_halvrin_axis_to_1;
Rule _p_fuse_where_softmax_to_halvrin;
Rule _p_fuse_bool_op_to_halvrin;
Rule _p_fuse_reshape_halvrin_transpose;
Rule _p_fuse_conv_add_to_where_for_softmax;

void build_tables(py::module_& m);  // tables.cc: fuse_active, cvt_active

}  // namespace vx::active
