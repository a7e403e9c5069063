// The swap rule tables, entries in their documented order, and SWAP_OPS
// derived from fuse_swap.
#include "swap.h"

namespace vx::swap {

// Every entry names a function the module defines; a missing one fails the import.
constexpr bool kPartial = false;

namespace {

// The two entries of a pair: [first, X] under `a`, then [X, first] under `b`.
void pair(Table& t, const char* a, const char* b, const char* first, const char* x, const char* proc) {
  // For Add under Reshape this stores swap_reshape_add for [Reshape, Add] and then
  // swap_add_reshape for [Add, Reshape]. The order of the two adds shows in SWAP_OPS, which is
  // collected in table order: with the lines exchanged it would start with Add instead of Reshape.
  t.add(a, {first, x}, proc);
  t.add(b, {x, first}, proc);
}

// Both orders go to the same function, so a type listed through this helper has to be handled by
// _p_swap_reshape on either side of the Reshape. It also enters SWAP_OPS, unless build_swap_ops
// excludes it by name.
void reshape_pair(Table& t, const char* a, const char* b, const char* x) { pair(t, a, b, "Reshape", x, "_p_swap_reshape"); }
// Same contract as reshape_pair, with _p_swap_transpose receiving both orders. A pattern valid in
// one order only must be added directly, as Expand before Transpose is.
void transpose_pair(Table& t, const char* a, const char* b, const char* x) {
  pair(t, a, b, "Transpose", x, "_p_swap_transpose");
}

}  // namespace

// Runs before build_swap_ops, which reads the fuse_swap attribute set here, and after the rule
// functions are defined on the module, since the entries refer to them by name.
void build_tables(py::module_& m) {
  {
    Table t(m, kPartial);
    reshape_pair(t, "swap_reshape_add", "swap_add_reshape", "Add");
    reshape_pair(t, "swap_reshape_sub", "swap_sub_reshape", "Sub");
    reshape_pair(t, "swap_reshape_mul", "swap_mul_reshape", "Mul");
    reshape_pair(t, "swap_reshape_div", "swap_div_reshape", "Div");
    reshape_pair(t, "swap_reshape_prelu", "swap_prelu_reshape", "PRelu");
    reshape_pair(t, "swap_reshape_bn", "swap_bn_reshape", "BatchNormalization");
    reshape_pair(t, "swap_reshape_softmax", "swap_softmax_reshape", "Softmax");
    reshape_pair(t, "swap_reshape_exsoftmax13", "swap_exsoftmax13_reshape", "exSoftmax13");
    reshape_pair(t, "swap_reshape_logsoftmax", "swap_logsoftmax_reshape", "LogSoftmax");
    reshape_pair(t, "swap_reshape_lpnorm", "swap_lpnorm_reshape", "LpNormalization");
    reshape_pair(t, "swap_reshape_pad", "swap_pad_reshape", "Pad");
    reshape_pair(t, "swap_reshape_gather", "swap_gather_reshape", "Gather");
    reshape_pair(t, "swap_reshape_slice", "swap_slice_reshape", "Slice");
    reshape_pair(t, "swap_reshape_exdataconvert", "swap_exdataconvert_reshape", "exDataConvert");
    reshape_pair(t, "swap_reshape_cast", "swap_cast_reshape", "Cast");
    reshape_pair(t, "swap_reshape_relu", "swap_relu_reshape", "Relu");
    reshape_pair(t, "swap_reshape_clip", "swap_clip_reshape", "Clip");
    reshape_pair(t, "swap_reshape_leakyrelu", "swap_leakyrelu_reshape", "LeakyRelu");
    reshape_pair(t, "swap_reshape_exgelu", "swap_exgelu_reshape", "exGelu");
    reshape_pair(t, "swap_reshape_mish", "swap_mish_reshape", "exMish");
    reshape_pair(t, "swap_reshape_swish", "swap_swish_reshape", "exSwish");
    reshape_pair(t, "swap_reshape_sigmoid", "swap_sigmoid_reshape", "Sigmoid");
    reshape_pair(t, "swap_reshape_elu", "swap_elu_reshape", "Elu");
    reshape_pair(t, "swap_reshape_exp", "swap_exp_reshape", "Exp");
    reshape_pair(t, "swap_reshape_tanh", "swap_tanh_reshape", "Tanh");
    reshape_pair(t, "swap_reshape_log", "swap_log_reshape", "Log");
    reshape_pair(t, "swap_reshape_conv", "swap_conv_reshape", "Conv");
    // Rule names are plain literals, not derived from the operator type: Vonnix is listed under
    // glu here and under vonnix in the Transpose pairs. A search by type should therefore look at
    // the operator argument, not at the rule name.
    reshape_pair(t, "swap_reshape_glu", "swap_glu_reshape", "Vonnix");
    reshape_pair(t, "swap_reshape_norm", "swap_norm_reshape", "Doravel");

    // Types already listed with Reshape keep their earlier place in SWAP_OPS. From the Transpose
    // entries only Transpose itself, Concat, Expand, ReduceMean and ReduceSum are new there.
    transpose_pair(t, "swap_transpose_slice", "swap_slice_transpose", "Slice");
    transpose_pair(t, "swap_transpose_add", "swap_add_transpose", "Add");
    transpose_pair(t, "swap_transpose_sub", "swap_sub_transpose", "Sub");
    transpose_pair(t, "swap_transpose_mul", "swap_mul_transpose", "Mul");
    transpose_pair(t, "swap_transpose_div", "swap_div_transpose", "Div");
    transpose_pair(t, "swap_transpose_prelu", "swap_prelu_transpose", "PRelu");
    transpose_pair(t, "swap_transpose_bn", "swap_bn_transpose", "BatchNormalization");
    transpose_pair(t, "swap_transpose_exdataconvert", "swap_exdataconvert_transpose", "exDataConvert");
    transpose_pair(t, "swap_transpose_cast", "swap_cast_transpose", "Cast");
    transpose_pair(t, "swap_transpose_softmax", "swap_softmax_transpose", "Softmax");
    transpose_pair(t, "swap_transpose_exsoftmax13", "swap_exsoftmax13_transpose", "exSoftmax13");
    transpose_pair(t, "swap_transpose_logsoftmax", "swap_logsoftmax_transpose", "LogSoftmax");
    transpose_pair(t, "swap_transpose_lpnorm", "swap_lpnorm_transpose", "LpNormalization");
    transpose_pair(t, "swap_transpose_pad", "swap_pad_transpose", "Pad");
    transpose_pair(t, "swap_transpose_gather", "swap_gather_transpose", "Gather");
    transpose_pair(t, "swap_transpose_relu", "swap_relu_transpose", "Relu");
    transpose_pair(t, "swap_transpose_clip", "swap_clip_transpose", "Clip");
    transpose_pair(t, "swap_transpose_leakyrelu", "swap_leakyrelu_transpose", "LeakyRelu");
    transpose_pair(t, "swap_transpose_exgelu", "swap_exgelu_transpose", "exGelu");
    transpose_pair(t, "swap_transpose_mish", "swap_mish_transpose", "exMish");
    transpose_pair(t, "swap_transpose_swish", "swap_swish_transpose", "exSwish");
    transpose_pair(t, "swap_transpose_sigmoid", "swap_sigmoid_transpose", "Sigmoid");
    transpose_pair(t, "swap_transpose_vonnix", "swap_vonnix_transpose", "Vonnix");
    transpose_pair(t, "swap_transpose_elu", "swap_elu_transpose", "Elu");
    transpose_pair(t, "swap_transpose_exp", "swap_exp_transpose", "Exp");
    transpose_pair(t, "swap_transpose_tanh", "swap_tanh_transpose", "Tanh");
    transpose_pair(t, "swap_transpose_log", "swap_log_transpose", "Log");
    transpose_pair(t, "swap_transpose_trazzek", "swap_trazzek_transpose", "Trazzek");
    transpose_pair(t, "swap_transpose_concat", "swap_concat_transpose", "Concat");
    transpose_pair(t, "swap_transpose_conv", "swap_conv_transpose", "Conv");
    transpose_pair(t, "swap_transpose_norm", "swap_norm_transpose", "Doravel");
    // Only this order is registered, hence no transpose_pair. It is also the one entry that brings
    // Expand into SWAP_OPS, because the Expand and Cast rules below use another function.
    t.add("swap_expand_transpose", {"Expand", "Transpose"}, "_p_swap_transpose");
    transpose_pair(t, "swap_transpose_reducemean", "swap_reducemean_transpose", "ReduceMean");
    transpose_pair(t, "swap_transpose_reducesum", "swap_reducesum_transpose", "ReduceSum");

    // From here on the entries name functions of their own, so build_swap_ops passes over them;
    // ScatterND, for instance, never reaches SWAP_OPS.
    t.add("swap_expand_cast", {"Expand", "Cast"}, "_p_swap_expand_cast");
    t.add("swap_cast_expand", {"Cast", "Expand"}, "_p_swap_expand_cast");
    t.add("swap_reshape_scatternd", {"Reshape", "ScatterND"}, "_p_swap_reshape_scatternd");
    // Reshape next to Transpose has a separate function for each order, unlike the pairs above,
    // where one function serves both.
    t.add("swap_transpose_reshape", {"Transpose", "Reshape"}, "_p_swap_transpose_reshape", Extra{{}, false, true});
    t.add("swap_reshape_transpose_v2", {"Reshape", "Transpose"}, "_p_swap_reshape_transpose");
    // A pattern of three operators whose first two also match swap_conv_reshape above; the same
    // holds for the Trazzek pattern and swap_trazzek_transpose.
    t.add("swap_conv_reshape_transpose", {"Conv", "Reshape", "Transpose"}, "_p_swap_conv_reshape_transpose",
          Extra{{}, true, false});
    t.add("swap_trazzek_transpose_reshape", {"Trazzek", "Transpose", "Reshape"}, "_p_swap_trazzek_transpose_reshape");
    // One function takes all eight combinations of Gather with Add, Sub, Mul and Div, so it has to
    // work out from the matched nodes which side the Gather is on.
    t.add("swap_gather_add", {"Gather", "Add"}, "_p_swap_gather_elementwise");
    t.add("swap_gather_sub", {"Gather", "Sub"}, "_p_swap_gather_elementwise");
    t.add("swap_gather_mul", {"Gather", "Mul"}, "_p_swap_gather_elementwise");
    t.add("swap_gather_div", {"Gather", "Div"}, "_p_swap_gather_elementwise");
    t.add("swap_add_gather", {"Add", "Gather"}, "_p_swap_gather_elementwise");
    t.add("swap_sub_gather", {"Sub", "Gather"}, "_p_swap_gather_elementwise");
    t.add("swap_mul_gather", {"Mul", "Gather"}, "_p_swap_gather_elementwise");
    t.add("swap_div_gather", {"Div", "Gather"}, "_p_swap_gather_elementwise");
    m.attr("fuse_swap") = t.dict();
  }
  {
    Table t(m, kPartial);
    // The pattern is a single Add, and it sits in a table of its own that build_swap_ops does not
    // read.
    t.add("swap_reshape_branch_elements", {"Add"}, "_p_swap_reshape_branch_elements");
    m.attr("cvt_swap") = t.dict();
  }
}

// The operator types of the Reshape and Transpose framework entries, in table
// order, once each; Conv and Trazzek, which only those pairs take, left out.
void build_swap_ops(py::module_& m) {
  // The list is published while still empty; the module attribute and this variable refer to the
  // same Python list, so the appends below show up in SWAP_OPS.
  py::list swap_ops;
  m.attr("SWAP_OPS") = swap_ops;
  // A missing function becomes None, and the None checks below keep it from comparing equal to an
  // entry whose proc is None.
  py::object reshape = py::getattr(m, "_p_swap_reshape", py::none());
  py::object transpose = py::getattr(m, "_p_swap_transpose", py::none());
  py::dict table = m.attr("fuse_swap");
  // A Python dict iterates in insertion order, which makes the order of the adds in build_tables
  // the order of SWAP_OPS.
  for (auto item : table) {
    py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
    py::object proc = entry["proc"];
    const bool framework = (!reshape.is_none() && proc.equal(reshape)) || (!transpose.is_none() && proc.equal(transpose));
    if (!framework) continue;
    // Both sides of a pattern are collected: [Reshape, Add] gives Reshape and Add, the mirrored
    // entry adds nothing, and [Reshape, Sub] then adds only Sub.
    for (py::handle op : entry["ops"]) {
      const std::string t = op.cast<std::string>();
      if (t == "Conv" || t == "Trazzek" || contains(swap_ops, op)) continue;
      swap_ops.append(op);
    }
  }
}

}  // namespace vx::swap
