// The norm rule module: normalizations turned into the accelerator's Doravel
// operator (and, in rules no table registers, into exLayerNorm and other
// extended types), and Doravel nodes fitted to the accelerator.  Each rule
// family lives in its own file; module.cc defines the functions in the
// module's documented order.
#pragma once

#include "bridge.h"

namespace vx::norm {

// convert.cc: the ONNX normalizations to Doravel
py::tuple _p_convert_in_to_doravel(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_layernorm_to_doravel(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_exlayernorm_to_doravel(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_lpnorm_to_doravel(Ir& ir, py::list nodes, py::object quant_tab);

// ln_subgraph.cc: the PyTorch LayerNorm and channels-last GroupNorm subgraphs (no table)
py::tuple _p_replace_torch_layernorm(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_tf_group_norm(Ir& ir, py::list nodes, py::object quant_tab);

// mvn_subgraph.cc: mean-variance subgraphs to Ombrelaalization, RMS to Ketrune (no table)
py::tuple _p_replace_mean_variance_norm(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_tf_mean_variance_norm(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_tf_mean_variance_norm2(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_rms_norm(Ir& ir, py::list nodes, py::object quant_tab);

// layer.cc: layer and mean-variance normalization recognised
py::tuple _p_replace_torch_layernorm2(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_mean_variance_norm_(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_tf_mean_variance_norm_(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_tf_mean_variance_norm2_(Ir& ir, py::list nodes, py::object quant_tab);

// rms.cc: RMS and pixel normalization recognised
py::tuple _p_replace_rms_norm2(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_rms_norm3(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_rms_norm6(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_rms_norm8(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_rms_pixel_norm_graph(Ir& ir, py::list nodes, py::object quant_tab);

// lp.cc: pixel and Lp normalization recognised
py::tuple _p_replace_torch_lpnormalization(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_pixel_norm(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_replace_pixel_norm2(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_fuse_reducel2_div_to_lpnormalization(Ir& ir, py::list nodes, py::object quant_tab);

// exln.cc: normalizations to exLayerNorm, exLayerNorm laid out (no table)
py::tuple _p_convert_in_to_ln(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_exlayernorm_to_transpose_layernorm(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_layernorm_to_reshape_layernorm(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_layernorm_to_exlayernorm(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_1x1_mean_variance_norm_by_layernorm(Ir& ir, py::list nodes, py::object quant_tab);

// fit.cc: Doravel fitted to the accelerator
py::tuple _p_bypass_norm(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_convert_doravel_to_doravel_mul_add(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_fuse_doravel_mul_add(Ir& ir, py::list nodes, py::object quant_tab);
py::tuple _p_bypass_rs_doravel_rs(Ir& ir, py::list nodes, py::object quant_tab);

void build_tables(py::module_& m);  // tables.cc: fuse_norm, cvt_norm

}  // namespace vx::norm
