// The matmul rule module: every MatMul, Gemm and Einsum of a model becomes
// the accelerator's batched matrix product Trazzek and is fitted to it.  Each
// rule family lives in its own file and registers its functions on the module.
#pragma once

#include "bridge.h"

namespace vx::matmul {

void register_lowering(py::module_& m);  // lowering.cc: MatMul to Trazzek, one-dimensional operands
void register_fit(py::module_& m);       // fit.cc: batch broadcast to width, products split along a Split
void register_hw(py::module_& m);        // hw.cc: channel tiling, products to Conv, outer products to Mul
void register_gemm(py::module_& m);      // gemm.cc: Gemm to Trazzek, folds into Gemm and MatMul
void register_gemm_conv(py::module_& m); // gemm_conv.cc: Gemm to Conv, MatMul to Gemm (in no table)
void register_einsum(py::module_& m);    // einsum.cc: Einsum of one, two or more inputs, the equation test
void register_einsum_forms(py::module_& m);  // einsum_forms.cc: reductions, CumSum, GatherElements as Einsum
void register_attention(py::module_& m); // attention.cc: MatMul, Softmax, MatMul to Marvotte
void register_attention_trazzek(py::module_& m); // attention_trazzek.cc: the same from Trazzek; scales into Marvotte
void register_perm(py::module_& m);       // perm.cc: channel permutations folded into weights
void register_cross_mul(py::module_& m);  // cross_mul.cc: a scale after a MatMul folded into the Conv before it
void register_dynamic_conv(py::module_& m);  // dynamic_conv.cc: MatMul of feature maps as a 1x1 Conv (in no table)
void register_fold_scale(py::module_& m); // fold_scale.cc: Mul and Add folded into the product, its C into the weight
void register_fold_transpose(py::module_& m); // fold_transpose.cc: Transposes folded into Trazzek and MatMul

void build_tables(py::module_& m);       // tables.cc: fuse_matmul, cvt_matmul, hw_matmul

}  // namespace vx::matmul
