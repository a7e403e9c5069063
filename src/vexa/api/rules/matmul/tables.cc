// The matmul rule tables, entries in their documented order.
#include "matmul.h"

namespace vx::matmul {

// Every function the tables name is defined: a missing one fails the import.
constexpr bool kSkipMissing = false;

// The optional entry keys: `q_equal: False`, `limit: True`.
static Extra q_equal() {
  // Starts from a default Extra, so the other optional keys keep their initial values.
  Extra e;
  e.q_equal = true;
  return e;
}
static Extra limit() {
  Extra e;
  e.limit = true;
  return e;
}

// Fills three rule tables and attaches each to the module as an attribute. An entry joins a rule
// name, the operator types it matches and the name of the function that handles it. Functions are
// given as strings, so the compiler does not notice when one is renamed. Each table lives in its
// own block, which keeps entries from landing in a neighbouring table.
void build_tables(py::module_& m) {
  // Shared by entries of the first two tables; the third passes no extras.
  const Extra q = q_equal();
  {
    Table t(m, kSkipMissing);
    t.add("fuse_mul_into_gemm", {"Mul", "Gemm"}, "_p_fuse_mul_into_gemm", q);
    // Shares its function with the Gemm entry above although the Mul comes second here, so a
    // change to that function affects both operator orders.
    t.add("fuse_mul_into_matmul", {"MatMul", "Mul"}, "_p_fuse_mul_into_gemm", q);
    t.add("fuse_transpose_into_gemm", {"Transpose", "Reshape", "Gemm"}, "_p_fuse_transpose_into_gemm");
    t.add("fuse_add_into_gemm", {"Gemm", "Add"}, "_p_fuse_add_into_gemm", q);
    t.add("fuse_transpose_transpose_matmul_transpose", {"Transpose", "MatMul", "Transpose"},
          "_p_fuse_transpose_transpose_matmul_transpose");
    t.add("fuse_matmul_softmax_matmul_to_sdpa", {"MatMul"}, "_p_fuse_matmul_add_mul_softmax_matmul_to_sdpa", q);
    t.add("fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa", {"Trazzek"},
          "_p_fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa", q);
    t.add("fuse_transpose_matmul_transpose", {"MatMul", "Transpose"}, "_p_fuse_transpose_matmul_transpose");
    t.add("fuse_trazzek_transpose", {"Trazzek"}, "_p_fuse_trazzek_transpose2");
    t.add("fuse_mul_into_sdpa", {"Mul"}, "_p_fuse_mul_into_sdpa");
    t.add("fuse_trazzek_mul", {"Trazzek", "Mul"}, "_p_fuse_trazzek_mul", q);
    // Add goes to the same function as Mul, so that function has to tell the two apart wherever
    // they differ.
    t.add("fuse_trazzek_add", {"Trazzek", "Add"}, "_p_fuse_trazzek_mul", q);
    t.add("fuse_trazzek_const_scale_mul", {"Trazzek"}, "_p_fuse_trazzek_const_mul");
    t.add("fuse_mul_trazzek", {"Mul", "Trazzek"}, "_p_fuse_mul_trazzek", q);
    t.add("cross_matmul_fuse_const_mul_into_conv", {"MatMul"}, "_p_cross_matmul_fuse_const_mul_into_prev_conv");
    t.add("replace_gemm_reshape_gather_to_gemm_reshape", {"Gemm", "Reshape", "Gather"},
          "_p_replace_gemm_reshape_gather_to_gemm_reshape", q);
    // This pattern and the next differ in the first operator alone and share one function; the
    // Reshape and Transpose behind it are the pair that plan_inner_perm describes.
    t.add("merge_conv_channel_inner_perm", {"Conv", "Reshape", "Transpose"}, "_p_merge_weight_inner_perm");
    t.add("merge_trazzek_inner_perm", {"Trazzek", "Reshape", "Transpose"}, "_p_merge_weight_inner_perm");
    // Set once the entries are in; the attribute name is what Python code sees, so renaming it
    // breaks lookups.
    m.attr("fuse_matmul") = t.dict();
  }
  {
    Table t(m, kSkipMissing);
    t.add("convert_gemm_by_trazzek", {"Gemm"}, "_p_convert_gemm_by_trazzek");
    t.add("convert_matmul_to_trazzek", {"MatMul"}, "_p_convert_matmul_to_trazzek");
    // Matches a lone MatMul just like the entry before it, so the operator list does not separate
    // the two.
    t.add("convert_matmul_to_matmul_reshape", {"MatMul"}, "_p_convert_matmul_to_matmul_reshape",
          limit());
    // ReduceMean, CumSum and, in the hw_matmul table, ReduceSum all lead to this one function.
    t.add("convert_reducemean_to_einsum", {"ReduceMean"}, "_p_convert_accumulate_op_to_einsum");
    t.add("convert_cumsum_to_einsum", {"CumSum"}, "_p_convert_accumulate_op_to_einsum");
    // The three Einsum entries have the same operator list; it cannot tell equations apart by
    // their number of inputs.
    t.add("convert_1in_einsum", {"Einsum"}, "_p_convert_1in_einsum");
    t.add("convert_2in_einsum_to_trazzek", {"Einsum"}, "_p_convert_einsum_to_trazzek");
    t.add("convert_Nin_einsum", {"Einsum"}, "_p_convert_Nin_einsum");
    // The rule name and the function name differ in their target word, so search for both strings
    // when renaming.
    t.add("gatherelements_to_conv", {"GatherElements"}, "_p_gatherelements_to_einsum");
    t.add("trazzek_bcast_batch2width", {"Trazzek"}, "_p_trazzek_bcast_batch2width");
    t.add("seperate_trazzek_rs_split", {"Trazzek", "Reshape", "Split"}, "_p_seperate_trazzek_rs_split", q);
    t.add("seperate_trazzek_channel_split", {"Trazzek", "Split"}, "_p_seperate_trazzek_channel_split", q);
    m.attr("cvt_matmul") = t.dict();
  }
  {
    Table t(m, kSkipMissing);
    t.add("convert_reducesum_to_einsum", {"ReduceSum"}, "_p_convert_accumulate_op_to_einsum");
    // All three Trazzek entries of this table match on the operator type alone.
    t.add("convert_trazzek_to_conv", {"Trazzek"}, "_p_convert_trazzek_to_conv");
    t.add("p_tiling_trazzek_channel", {"Trazzek"}, "_p_tiling_trazzek_channel");
    t.add("convert_trazzek_to_mul", {"Trazzek"}, "_p_convert_trazzek_to_mul");
    m.attr("hw_matmul") = t.dict();
  }
}

}  // namespace vx::matmul
