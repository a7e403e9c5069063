// The dims rule tables, entries in their documented order, and the operator
// sets derived from cvt_dims.
#include "common.h"
#include "dims.h"

namespace vx::dims {

// Every entry's rule function is defined: one that is missing fails the import
// instead of leaving its entry out of the table.
constexpr bool kPartial = false;

// Fills three separate tables and stores them on the module as fuse_dims, cvt_dims and hw_dims.
// Each add call passes an entry key, the list of operator types and the name of the rule function.
// It has to run before build_sets on the same module, because that function reads cvt_dims back
// from the module attribute.
void build_tables(py::module_& m) {
  {
    // Each table is built in its own block, so this Table object is gone before the next one is
    // created and entries cannot end up in the wrong dictionary.
    Table t(m, kPartial);
    // The rule function is given by name as a string, so the compiler cannot catch a misspelled or
    // renamed function; the mistake only shows up at import. The type list holds three items here,
    // with Reshape named at both ends.
    t.add("fuse_reshape_tp_reshape_to_Plinsk", {"Reshape", "Transpose", "Reshape"}, "_p_fuse_reshape_tp_reshape_to_Plinsk");
    // Nine entries, from Add down to Or, name the same rule function, so a change to that function
    // affects all nine operator types. Only the key and the type differ between them.
    t.add("eliminate_add_redundancy_const_dim", {"Add"}, "_p_eliminate_elements_op_redundancy_const_dim");
    t.add("eliminate_sub_redundancy_const_dim", {"Sub"}, "_p_eliminate_elements_op_redundancy_const_dim");
    t.add("eliminate_mul_redundancy_const_dim", {"Mul"}, "_p_eliminate_elements_op_redundancy_const_dim");
    t.add("eliminate_div_redundancy_const_dim", {"Div"}, "_p_eliminate_elements_op_redundancy_const_dim");
    t.add("eliminate_greater_redundancy_const_dim", {"Greater"}, "_p_eliminate_elements_op_redundancy_const_dim");
    t.add("eliminate_less_redundancy_const_dim", {"Less"}, "_p_eliminate_elements_op_redundancy_const_dim");
    t.add("eliminate_mod_redundancy_const_dim", {"Mod"}, "_p_eliminate_elements_op_redundancy_const_dim");
    t.add("eliminate_and_redundancy_const_dim", {"And"}, "_p_eliminate_elements_op_redundancy_const_dim");
    t.add("eliminate_or_redundancy_const_dim", {"Or"}, "_p_eliminate_elements_op_redundancy_const_dim");
    t.add("convert_expand_to_gather_before_rs", {"Expand", "Reshape"}, "_p_convert_expand_to_gather_before_rs");
    t.add("fuse_gather_gather_plinsk", {"Gather", "Gather", "Plinsk"}, "_p_fuse_gather_gather_plinsk");
    t.add("fuse_reshape_slice_reshape_to_gather", {"Reshape", "Slice", "Reshape"}, "_p_fuse_reshape_slice_reshape_to_gather");
    t.add("fix_gather_dims", {"Gather"}, "_p_fix_gather_dims");
    // The attribute must be set before the next line, which looks fuse_dims up on the module
    // again; with the two swapped, the lookup would fail on a fresh module.
    m.attr("fuse_dims") = t.dict();
    record_table_types(m.attr("fuse_dims"));
  }
  {
    Table t(m, kPartial);
    // The keys from here to unsqueeze_to_4d_exlogit share one rule function, apart from the
    // Reshape entry. The key text matters beyond this table: build_sets searches it for
    // "unsqueeze_to_4d", so renaming a key or adding one with this text can change both exported
    // operator sets. Conv, for example, lands in both sets through this entry alone.
    t.add("unsqueeze_to_4d_conv", {"Conv"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_deconv", {"ConvTranspose"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_avgpool", {"AveragePool"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_maxpool", {"MaxPool"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_global_avgpool", {"GlobalAveragePool"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_global_maxpool", {"GlobalMaxPool"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_relu", {"Relu"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_clip", {"Clip"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_leakyrelu", {"LeakyRelu"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_elu", {"Elu"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_sigmoid", {"Sigmoid"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_softmax", {"Softmax"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_exsoftmax13", {"exSoftmax13"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_logsoftmax", {"LogSoftmax"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_softplus", {"Softplus"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_mul", {"Mul"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_cast", {"Cast"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_not", {"Not"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_add", {"Add"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_sub", {"Sub"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_div", {"Div"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_and", {"And"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_greater", {"Greater"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_less", {"Less"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_equal", {"Equal"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_greater_equal", {"GreaterOrEqual"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_less_equal", {"LessOrEqual"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_exp", {"Exp"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_log", {"Log"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_sqrt", {"Sqrt"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_pow", {"Pow"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_tanh", {"Tanh"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_atan", {"Atan"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_sin", {"Sin"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_cos", {"Cos"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_reciprocal", {"Reciprocal"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_floor", {"Floor"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_split", {"Split"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_concat", {"Concat"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_transpose", {"Transpose"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_exlayernorm", {"exLayerNorm"}, "_p_unsqueeze_to_4d");
    // The key suffix and the operator type need not match. build_sets takes the type from the
    // entry's list, so the sets receive "Ombrelaalization" and not the shorter word in the key.
    t.add("unsqueeze_to_4d_Ombrela", {"Ombrelaalization"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_reducemean", {"ReduceMean"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_matmul", {"MatMul"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_slice", {"Slice"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_exgelu", {"exGelu"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_pad", {"Pad"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_expand", {"Expand"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_reducemax", {"ReduceMax"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_reducemin", {"ReduceMin"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_reducesum", {"ReduceSum"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_reducel2", {"ReduceL2"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_reducelogsumexp", {"ReduceLogSumExp"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_argmax", {"ArgMax"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_argmin", {"ArgMin"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_bn", {"BatchNormalization"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_in", {"InstanceNormalization"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_swish", {"exSwish"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_mish", {"exMish"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_exdataconvert", {"exDataConvert"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_equal", {"Equal"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_where", {"Where"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_resize", {"Resize"}, "_p_unsqueeze_to_4d");
    // Reshape has its own rule function instead of the shared one. Its key still contains
    // "unsqueeze_to_4d", so Reshape is put in both operator sets, although the table has no
    // separate squeeze_to_4d entry for it.
    t.add("unsqueeze_to_4d_reshape_with_elementwise_op", {"Reshape"}, "_p_unsqueeze_to_4d_reshape_with_elementwise_op");
    t.add("unsqueeze_to_4d_erf", {"Erf"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_scatternd", {"ScatterND"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_gather", {"Gather"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_gatherelements", {"GatherElements"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_topk", {"TopK"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_lpnormalization", {"LpNormalization"}, "_p_unsqueeze_to_4d");
    t.add("unsqueeze_to_4d_exlogit", {"exLogit"}, "_p_unsqueeze_to_4d");
    // These keys are spelled with a capital D and do not contain "squeeze_to_4d", so they add
    // nothing to the operator sets. Mul gets into the sets through its other entries, whereas
    // PRelu, whose only entry in this table is in this group, is in neither set.
    t.add("input_align_4D_mul", {"Mul"}, "_p_input_align_4D");
    t.add("input_align_4D_add", {"Add"}, "_p_input_align_4D");
    t.add("input_align_4D_sub", {"Sub"}, "_p_input_align_4D");
    t.add("input_align_4D_div", {"Div"}, "_p_input_align_4D");
    t.add("input_align_4D_prelu", {"PRelu"}, "_p_input_align_4D");
    t.add("input_align_4D_where", {"Where"}, "_p_input_align_4D");
    t.add("input_align_4D_equal", {"Equal"}, "_p_input_align_4D");
    t.add("input_output_align_nd_expand", {"Expand"}, "_p_input_output_align_nd_expand");
    // The keys from here to the GatherElements entry share one rule function. They contain
    // "squeeze_to_4d" without the leading "un", so on their own they add their types to
    // OP_HAS_SQUEEZE_RULE only.
    t.add("squeeze_to_4d_mul", {"Mul"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_add", {"Add"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_sub", {"Sub"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_div", {"Div"}, "_p_squeeze_to_4d");
    // Max, Min, Or, Xor and the four Bitwise types have no unsqueeze_to_4d entry, so they are the
    // types found in the squeeze set but not in the unsqueeze set.
    t.add("squeeze_to_4d_max", {"Max"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_min", {"Min"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_and", {"And"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_bitwiseand", {"BitwiseAnd"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_or", {"Or"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_bitwiseor", {"BitwiseOr"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_xor", {"Xor"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_bitwisexor", {"BitwiseXor"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_greater", {"Greater"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_less", {"Less"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_equal", {"Equal"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_greater_equal", {"GreaterOrEqual"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_less_equal", {"LessOrEqual"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_pow", {"Pow"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_split", {"Split"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_concat", {"Concat"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_matmul", {"MatMul"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_dataconvert", {"exDataConvert"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_resize", {"Resize"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_pad", {"Pad"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_where", {"Where"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_cast", {"Cast"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_not", {"Not"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_bitwisenot", {"BitwiseNot"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_slice", {"Slice"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_reducemean", {"ReduceMean"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_reducemax", {"ReduceMax"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_reducemin", {"ReduceMin"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_reducesum", {"ReduceSum"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_reducel2", {"ReduceL2"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_scatternd", {"ScatterND"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_relu", {"Relu"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_clip", {"Clip"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_leakyrelu", {"LeakyRelu"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_elu", {"Elu"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_sigmoid", {"Sigmoid"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_softmax", {"Softmax"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_exsoftmax13", {"exSoftmax13"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_logsoftmax", {"LogSoftmax"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_topk", {"TopK"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_exlogit", {"exLogit"}, "_p_squeeze_to_4d");
    t.add("squeeze_to_4d_gatherelemets", {"GatherElements"}, "_p_squeeze_to_4d");
    // The squeeze keys that say "nd" instead of "to_4d" do not match either search in build_sets.
    // Transpose has two entries in this group with different rule functions, so the key, not the
    // operator type, is what tells entries apart.
    t.add("squeeze_1_in_nd_transpose", {"Transpose"}, "_p_squeeze_1_in_nd");
    // The nd rules are split over several functions: the four arithmetic types share one,
    // exSoftmax13, ReduceSum and TopK share another, and BatchNormalization, MatMul, Expand and
    // Transpose each name their own.
    t.add("squeeze_nd_add", {"Add"}, "_p_squeeze_nd_elementwise_op");
    t.add("squeeze_nd_mul", {"Mul"}, "_p_squeeze_nd_elementwise_op");
    t.add("squeeze_nd_sub", {"Sub"}, "_p_squeeze_nd_elementwise_op");
    t.add("squeeze_nd_div", {"Div"}, "_p_squeeze_nd_elementwise_op");
    t.add("squeeze_nd_bn", {"BatchNormalization"}, "_p_squeeze_nd_channelwise_op");
    t.add("squeeze_nd_matmul", {"MatMul"}, "_p_squeeze_nd_matmul");
    t.add("squeeze_nd_expand", {"Expand"}, "_p_squeeze_nd_expand");
    t.add("squeeze_nd_transpose", {"Transpose"}, "_p_squeeze_nd_transpose");
    t.add("squeeze_nd_exsoftmax13", {"exSoftmax13"}, "_p_squeeze_nd_axis_op");
    t.add("squeeze_nd_reducesum", {"ReduceSum"}, "_p_squeeze_nd_axis_op");
    t.add("squeeze_nd_topk", {"TopK"}, "_p_squeeze_nd_axis_op");
    t.add("convert_reduce_L2_to_pow_sum_pow", {"ReduceL2"}, "_p_convert_reduce_L2_to_pow_sum_pow");
    // One type may appear under many keys. ReduceSum has five entries in this table: unsqueeze,
    // squeeze, squeeze_nd, this conversion and the keepdims one below.
    t.add("convert_reduce_sum_to_conv", {"ReduceSum"}, "_p_convert_reduce_sum_to_conv");
    t.add("convert_tile_to_expand", {"Tile"}, "_p_convert_tile_to_expand");
    // Seven reduce and arg types share this function. ReduceL2 is not among them; its conversion
    // entry above names a different function.
    t.add("convert_keepdims_to_1_reducemean", {"ReduceMean"}, "_p_convert_keepdims_to_1");
    t.add("convert_keepdims_to_1_reducemax", {"ReduceMax"}, "_p_convert_keepdims_to_1");
    t.add("convert_keepdims_to_1_reducemin", {"ReduceMin"}, "_p_convert_keepdims_to_1");
    t.add("convert_keepdims_to_1_reducesum", {"ReduceSum"}, "_p_convert_keepdims_to_1");
    t.add("convert_keepdims_to_1_reducelogsumexp", {"ReduceLogSumExp"}, "_p_convert_keepdims_to_1");
    t.add("convert_keepdims_to_1_argmin", {"ArgMin"}, "_p_convert_keepdims_to_1");
    t.add("convert_keepdims_to_1_argmax", {"ArgMax"}, "_p_convert_keepdims_to_1");
    t.add("merge_dims_and_convert_ND_to_4D_split", {"Split"}, "_p_merge_dims_and_convert_ND_to_4D");
    t.add("merge_dims_and_convert_ND_to_4D_concat", {"Concat"}, "_p_merge_dims_and_convert_ND_to_4D");
    t.add("keepdims_gather", {"Gather"}, "_p_keepdims");
    // This entry and the next list the same three types as the first entry of fuse_dims. Only the
    // key and the rule function separate them, so the type list cannot be used to identify a rule.
    t.add("fuse_rs_tp_rs_to_plinsk2", {"Reshape", "Transpose", "Reshape"}, "_p_fuse_reshape_tp_reshape_to_Plinsk2");
    t.add("fuse_rs_tp_rs_to_plinsk3", {"Reshape", "Transpose", "Reshape"}, "_p_fuse_reshape_tp_reshape_to_Plinsk3");
    t.add("cvt_flatten_to_reshape", {"Flatten"}, "_p_cvt_flatten_to_reshape");
    t.add("adjust_element_rs", {"Reshape"}, "_p_adjust_element_rs");
    t.add("convert_gathernd_to_gather", {"GatherND"}, "_p_convert_gathernd_to_gather");
    // This is the dictionary build_sets goes through, so an entry must be added above this point
    // and under this attribute name to count towards the operator sets.
    m.attr("cvt_dims") = t.dict();
    record_table_types(m.attr("cvt_dims"));
  }
  {
    Table t(m, kPartial);
    // Entries in hw_dims never reach the operator sets, since build_sets reads cvt_dims alone.
    // Gather and exSoftmax13 are in those sets because of their cvt_dims entries.
    t.add("gather_to_conv", {"Gather"}, "_p_gather_to_conv");
    t.add("fix_exsoftmax_axis", {"exSoftmax13"}, "_p_fix_softmax_axis");
    m.attr("hw_dims") = t.dict();
    record_table_types(m.attr("hw_dims"));
  }}

// Types with an entry in cvt_dims whose key names an unsqueeze (resp. a
// squeeze) to four dimensions.  "squeeze_to_4d" is part of "unsqueeze_to_4d",
// so every type of the first set is in the second.
void build_sets(py::module_& m) {
  py::set squeeze, unsqueeze;
  // The module attribute and the local variable refer to the same Python set, so storing it while
  // still empty is fine: types added in the loop below show up in the exported set.
  m.attr("OP_HAS_SQUEEZE_RULE") = squeeze;
  m.attr("OP_HAS_UNSQUEEZE_RULE") = unsqueeze;
  // Raises a Python error if cvt_dims has not been set on the module yet, which is why
  // build_tables comes first.
  py::dict cvt = m.attr("cvt_dims");
  for (auto item : cvt) {
    std::string key = item.first.cast<std::string>();
    // reinterpret_borrow does not check the type, so each value in cvt_dims must really be a dict.
    // An entry without an "ops" item raises a KeyError. Holding the result as py::object keeps the
    // list alive for both loops below.
    py::object ops = py::reinterpret_borrow<py::dict>(item.second)["ops"];
    // The search is case-sensitive and matches anywhere in the key, not just at the start.
    if (key.find("unsqueeze_to_4d") != std::string::npos)
      for (py::handle op : ops) unsqueeze.add(op);
    // This is a second independent test, not an else branch: "unsqueeze_to_4d_conv" passes both,
    // so Conv is added to both sets, while "squeeze_to_4d_max" passes only this one. Mul arrives
    // here from its unsqueeze and its squeeze entry, and the set keeps it once.
    if (key.find("squeeze_to_4d") != std::string::npos)
      for (py::handle op : ops) squeeze.add(op);
  }
}

}  // namespace vx::dims
