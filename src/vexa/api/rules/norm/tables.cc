// The norm rule tables, entries in their documented order.  The module has no
// hardware-fallback table.
#include "norm.h"

namespace vx::norm {

namespace {

// Entries matched as small subgraphs: the number of distinct computed tensors
// each operator takes; they carry q_equal False as well.
Extra pre(std::vector<int> counts) {
  // One count per operator, in pattern order, so a longer or reordered pattern needs its counts
  // changed with it. Constants do not count, and a tensor read twice counts once.
  Extra e;
  e.n_pre_nodes = std::move(counts);
  e.q_equal = true;
  return e;
}

// For patterns of a single operator, whose rule walks the graph itself; no input counts are set
// here.
const Extra kQEqual = [] {
  Extra e;
  e.q_equal = true;
  return e;
}();

}  // namespace

// Fills two module attributes, fuse_norm from patterns that are mostly several nodes long and
// cvt_norm mostly from single nodes. Rules are named by string, so the compiler does not catch a
// misspelt or renamed function.
void build_tables(py::module_& m) {
  {
    Table t(m);
    // This and the next three entries share one function, which therefore receives either norm,
    // with or without the Clip and Expand.
    t.add("fuse_reducel2_div_to_lpnormalization", {"ReduceL2", "Clip", "Expand", "Div"},
          "_p_fuse_reducel2_div_to_lpnormalization");
    t.add("fuse_reducel2_div_to_lpnormalization2", {"ReduceL2", "Div"}, "_p_fuse_reducel2_div_to_lpnormalization");
    t.add("fuse_reducel1_div_to_lpnormalization", {"ReduceL1", "Clip", "Expand", "Div"},
          "_p_fuse_reducel2_div_to_lpnormalization");
    t.add("fuse_reducel1_div_to_lpnormalization2", {"ReduceL1", "Div"}, "_p_fuse_reducel2_div_to_lpnormalization");
    t.add("replace_torch_lpnormalization", {"Abs", "Pow", "ReduceSum", "Pow", "Clip", "Expand", "Div"},
          "_p_replace_torch_lpnormalization");
    t.add("replace_torch_scale_l2norm", {"Abs", "Pow", "ReduceSum", "Pow", "Mul", "Clip", "Div"},
          "_p_replace_torch_lpnormalization");
    t.add("fuse_doravel_mul", {"Doravel", "Mul"}, "_p_fuse_doravel_mul_add");
    t.add("fuse_doravel_add", {"Doravel", "Add"}, "_p_fuse_doravel_mul_add");
    // Sub reads x and its mean, and Div reads the centred value and the root, hence the two 2s;
    // the exponent of Pow and the epsilon of Add are constants and leave those at 1.
    t.add("replace_torch_layernorm", {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div"},
          "_p_replace_torch_layernorm2", pre({1, 2, 1, 1, 1, 1, 2}));
    t.add("replace_torch_layernorm2", {"ReduceMean", "Sub", "Cast", "Pow", "ReduceMean", "Add", "Sqrt", "Div"},
          "_p_replace_torch_layernorm2", pre({1, 2, 1, 1, 1, 1, 1, 2}));
    // The square is a Mul of one tensor with itself, so it counts 1, as the Pow does.
    t.add("replace_torch_layernorm3", {"ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt", "Div"},
          "_p_replace_torch_layernorm2", pre({1, 2, 1, 1, 1, 1, 2}));
    t.add("replace_mean_variance_norm", {"ReduceMean", "Sub", "Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Add"},
          "_p_replace_mean_variance_norm_", pre({1, 2, 1, 1, 1, 1, 2, 1, 1}));
    t.add("replace_tf_mean_variance_norm",
          {"ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt", "Reciprocal", "Mul", "Mul", "Mul", "Sub", "Add"},
          "_p_replace_tf_mean_variance_norm_", pre({1, 2, 1, 1, 1, 1, 1, 1, 2, 2, 1, 2}));
    // Same operators as the entry above, but the last Sub comes before the last Mul, so their
    // counts swap too: 1, 2 here against 2, 1 there.
    t.add("replace_tf_mean_variance_norm2",
          {"ReduceMean", "Sub", "Mul", "ReduceMean", "Add", "Sqrt", "Reciprocal", "Mul", "Mul", "Sub", "Mul", "Add"},
          "_p_replace_tf_mean_variance_norm2_", pre({1, 2, 1, 1, 1, 1, 1, 1, 2, 1, 2, 2}));
    // The rule tells its forms apart by node count: six is the bare normalization, seven adds a
    // weight Mul, eight puts a Cast before that weight. Div counts 1 because its numerator is the
    // constant 1.
    t.add("replace_rms_norm", {"Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Mul"}, "_p_replace_rms_norm2",
          pre({1, 1, 1, 1, 1, 2, 1}));
    t.add("replace_rms_norm4", {"Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul"}, "_p_replace_rms_norm2",
          pre({1, 1, 1, 1, 1, 2}));
    t.add("replace_rms_norm5", {"Mul", "ReduceMean", "Add", "Sqrt", "Div", "Mul"}, "_p_replace_rms_norm2",
          pre({1, 1, 1, 1, 1, 2}));
    t.add("replace_rms_norm2", {"Pow", "ReduceMean", "Add", "Sqrt", "Div", "Mul", "Cast", "Mul"}, "_p_replace_rms_norm2",
          pre({1, 1, 1, 1, 1, 2, 1, 1}));
    // The root and the division are one Pow with exponent -0.5, so the closing Mul reads x and
    // that power, which gives its count of 2.
    t.add("replace_rms_norm3", {"Mul", "ReduceMean", "Add", "Pow", "Mul"}, "_p_replace_rms_norm3", pre({1, 1, 1, 1, 2}));
    t.add("replace_pixel_norm", {"Pow", "ReduceSum", "Add", "Sqrt", "Div", "Reshape", "Mul"}, "_p_replace_pixel_norm",
          pre({1, 1, 1, 1, 1, 1, 2}));
    t.add("replace_pixel_norm2", {"ReduceL2", "Add", "Div"}, "_p_replace_pixel_norm2", pre({1, 1, 2}));
    t.add("replace_rms_norm6", {"Pow", "ReduceMean", "Add", "Sqrt", "Expand", "Div"}, "_p_replace_rms_norm6",
          pre({1, 1, 1, 1, 1, 2}));
    // The inner Mul counts 1 because its other factor is a constant, which the rule compares with
    // 1/√N: over 256 normalized elements it must be close to 0.0625.
    t.add("replace_rms_norm8", {"Mul", "ReduceSum", "Sqrt", "Mul", "Clip", "Div"}, "_p_replace_rms_norm8",
          pre({1, 1, 1, 1, 1, 2}));
    // Only the reduction is matched; the rule finds the square, root and division from its
    // neighbours, and the reduction's type selects mode "rms" here and "pixel" in the next entry.
    t.add("replace_rms_norm_graph", {"ReduceMean"}, "_p_replace_rms_pixel_norm_graph", kQEqual);
    t.add("replace_pixel_norm_graph", {"ReduceSum"}, "_p_replace_rms_pixel_norm_graph", kQEqual);
    t.add("bypass_norm", {"Reshape", "Doravel"}, "_p_bypass_norm");
    m.attr("fuse_norm") = t.dict();
  }
  {
    Table t(m);
    t.add("convert_in_to_doravel", {"InstanceNormalization"}, "_p_convert_in_to_doravel");
    t.add("convert_doravel_to_doravel_mul_add", {"Doravel"}, "_p_convert_doravel_to_doravel_mul_add");
    t.add("convert_layernorm_to_doravel", {"LayerNormalization"}, "_p_convert_layernorm_to_doravel");
    t.add("convert_lpnorm_to_doravel", {"LpNormalization"}, "_p_convert_lpnorm_to_doravel");
    t.add("convert_exlayernorm_to_doravel", {"exLayerNorm"}, "_p_convert_exlayernorm_to_doravel");
    t.add("bypass_rs_doravel_rs", {"Reshape", "Doravel", "Reshape"}, "_p_bypass_rs_doravel_rs");
    m.attr("cvt_norm") = t.dict();
  }
}

}  // namespace vx::norm
