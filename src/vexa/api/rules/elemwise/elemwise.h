// The element-wise rule module: rewrites of Sub, Div, Neg, Reciprocal, Sum,
// And, Where and Expand into the arithmetic forms the accelerator runs, and
// folds of constant Add and Mul into each other and into BatchNormalization.
// Each rule family lives in its own file; module.cc binds the rules in the
// module's order of definition.
#pragma once

#include "bridge.h"

namespace vx::elemwise {

// arith.cc: one operator replaced by another arithmetic form
py::tuple _p_convert_reciprocal_to_div(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_div_to_mul(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_expand_to_mul(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_neg_to_mul(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_sub_to_add(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_sum_to_add(Ir& ir, py::list nodes, py::object quant_tab);

// folds.cc: constants of Add and Mul folded together or shrunk
py::tuple _p_fuse_two_elemwise(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_shrink_elemwise_op_const(Ir& ir, py::list nodes, py::object quant_tab);

// broadcast.cc: explicit broadcasts of two-feature operators
py::tuple _p_convert_sub_to_conv_sub(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_mul_to_channel_pixel_mul(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_mul_to_expand_mul(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_pre_reshape_for_parallel_math_op(Ir& ir, py::list nodes, py::object quant_tab);

// batchnorm.cc: per-channel scale and shift as, or folded into, BatchNormalization
py::tuple _p_replace_mul_add_by_bn(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_fuse_add_into_bn(Ir& ir, py::list nodes, py::object quant_tab);

// logic.cc: boolean And and Where in float arithmetic
py::tuple _p_cvt_bool_and_to_fp_mul(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_cvt_and_to_fp_mul(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_where_to_sub_mul(Ir& ir, py::list nodes, py::object quant_tab);

void build_tables(py::module_& m);  // tables.cc: fuse_elemwise, cvt_elemwise, hw_elemwise

}  // namespace vx::elemwise
