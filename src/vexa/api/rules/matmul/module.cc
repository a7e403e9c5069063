// vexa.api.rules.matmul: imports, functions, then tables.
//
// A failing import (a host name missing, the compiler binding failing to load
// its library) fails the import of this module with that same error.
#include "module_support.h"

#include "matmul.h"

// The rules look their Python collaborators up by name through own_attr: the MatMul lowering asks
// for "onnx", the channel permutation rule for "gen_gather_for_rs_tp_rs". The attribute names set
// here therefore have to match those strings exactly.
VX_MODULE(matmul, m) {
  using namespace vx;
  set_own_module(m);
  m.doc() = "Matrix-product rules: MatMul, Gemm and Einsum lowered to the batched matrix product and fitted to it.";
  m.attr("copy") = import("copy");
  m.attr("np") = import("numpy");
  m.attr("onnx") = import("onnx");
  m.attr("itertools") = import("itertools");
  m.attr("vexaLog") = from_import("vexa.api.vexa_log", "VEXALog");
  // The spelling "seperate" belongs to the name: it is both the key looked up in the host module
  // and the one perm.cc passes to own_attr, so correcting it in one place alone breaks the lookup.
  for (const char* name : {"const_shape_fillup", "get_elemwise_const", "seperate_independent_part_for_reshape",
                           "gen_gather_for_rs_tp_rs"})
    m.attr(name) = from_import("vexa.api.vexa_utils", name);
  for (const char* name : {"get_reduce_axes", "get_connected_node", "get_split_split", "reshape_is_bypass"})
    m.attr(name) = from_import("vexa.api.ir_utils", name);
  for (const char* name : {"VEXACompiler", "VEXAConvShape"}) m.attr(name) = from_import("vexa.api.hastrel", name);
  for (const char* name : {"clean_min_max", "Graph", "oper_name_join"})
    m.attr(name) = from_import("vexa.api.rules.utils", name);

  matmul::register_lowering(m);
  matmul::register_fit(m);
  matmul::register_hw(m);
  matmul::register_gemm(m);
  matmul::register_gemm_conv(m);
  matmul::register_einsum(m);
  matmul::register_einsum_forms(m);
  matmul::register_attention(m);
  matmul::register_attention_trazzek(m);
  matmul::register_perm(m);
  matmul::register_cross_mul(m);
  matmul::register_dynamic_conv(m);
  matmul::register_fold_scale(m);
  matmul::register_fold_transpose(m);

  // Comes after the register calls, so the rule functions they define are already on the module
  // when the tables are built.
  matmul::build_tables(m);
}
