// vexa.api.pellora: the module's top level.  The host pieces the passes call
// (bound as module attributes, in the order they are imported), the range
// search's class, the precision ladder LEVEL, the three error measures and
// the class Pellora with its methods in order.
#include "pellora.h"

// Builds the Python face of the passes. The C++ code reaches the host functions through own_attr
// and its own methods through self.attr, both by the names bound here, so renaming a binding
// breaks callers that the compiler cannot check.
VX_MODULE(pellora, m) {
  using namespace vx;
  using namespace vx::pellora;
  m.doc() = "Automatic hybrid quantization: tensors whose float range leaves float16 move to int16, tensors whose "
            "int8 result strays from float move to float16.";
  // Registers the module for the own_attr lookups, which the passes use to find the attributes
  // bound below.
  set_own_module(m);

  m.attr("np") = import("numpy");
  m.attr("vexaLog") = from_import("vexa.api.vexa_log", "VEXALog");
  m.attr("Session") = from_import("vexa.api.session", "Session");
  m.attr("skip_no_quant") = from_import("vexa.api.quantizer", "skip_no_quant");
  m.attr("Quantizer") = from_import("vexa.api.quantizer", "Quantizer");
  m.attr("QuantOptimizer") = from_import("vexa.api.quant_optimizer", "QuantOptimizer");
  for (const char* n : {"apply_hybrid_cfg", "compute_param", "fake_tensor", "dequant_tensor", "simu_symmetric",
                        "cal_scale_zp", "cal_bias"})
    m.attr(n) = from_import("vexa.api.quant_utils", n);
  for (const char* n : {"preprocess_input", "get_input_img", "get_input_paths"})
    m.attr(n) = from_import("vexa.api.vexa_utils", n);
  // Used by run only when the configured qalgorithm is "mmse"; the table is then optimized and
  // computed a second time.
  m.attr("Dorvane") = from_import("vexa.api.dorvane", "Dorvane");

  // The order is the ladder that _adjust_accuracy climbs, from the tensor's present type towards
  // the end. A type missing from the list is left alone. Only float16 is ever recorded, so a type
  // inserted between the two would be stepped over.
  py::list level;
  level.append("int8");
  level.append("float16");
  m.attr("LEVEL") = level;

  // The tests run in the order zero, nan, inf, so an array holding both NaN and infinity reports
  // "nan".
  m.def("tensor_state", &tensor_state, py::arg("t"),
        "The state of an array: \"zero\" (every element 0, or none), \"nan\", \"inf\" or \"unknow\".");
  m.def("_cal_mse", &cal_mse, py::arg("name"), py::arg("f_feature_map"), py::arg("fake_feature_map"),
        py::arg("fake_feature_map_f_in"),
        "Mean squared errors of the tensor's two fake-quantized results against its float result.");
  // In both lists index 0 belongs to fake_feature_map and index 1 to fake_feature_map_f_in.
  // Callers must check for a text before using a value as a number.
  m.def("_calc_err", &calc_err, py::arg("name"), py::arg("f_feature_map"), py::arg("fake_feature_map"),
        py::arg("fake_feature_map_f_in"),
        "(cos, euc): cosine similarity and euclidean distance of the tensor's two fake-quantized results "
        "against its float result, state texts where a measure is undefined.");

  py::object cls = plain_class(
      m, "Pellora",
      "Pellora(ir, param, do_quant, quant_tab, cos_thresh=0.98, euc_thresh=None): records in adjust_cgf the "
      "tensors that need another precision (int16 for a float range beyond float16, float16 for an int8 result "
      "far from float) and has the host apply them; run() returns 0.");
  // Leaving euc_thresh at None switches the distance test off, so the cosine alone decides.
  def_init(cls, &vx::pellora::init, py::arg("ir"), py::arg("param"), py::arg("do_quant"), py::arg("quant_tab"),
           py::arg("cos_thresh") = 0.98, py::arg("euc_thresh") = py::none(),
           "Keeps the graph, the configuration and the table (no copies) and starts an empty record.");
  // The accuracy path needs do_quant set and the graph's qat flag clear; other combinations take
  // the overflow path. If nothing was recorded, run returns before touching the table.
  def_method(cls, "run", &vx::pellora::run, "Chooses the path, applies what it recorded and recomputes the table.");
  // run calls this before _adjust_overflow, after making sure that the range table exists.
  def_method(cls, "_get_layer_data", &get_layer_data,
             "Float range of every tensor over the calibration set, layer by layer in memory-bounded batches.");
  def_method(cls, "_update_layer_data", &update_layer_data, py::arg("name"), py::arg("array"),
             "Merges the range of an array (or a list of arrays) into the tensor's recorded range.");
  def_method(cls, "_adjust_overflow", &adjust_overflow,
             "Records the tensors whose range leaves float16 as int16 and requantizes their neighbours.");
  def_method(cls, "_get_inputs", &get_inputs, py::arg("inputs"), py::arg("inputs_pass_through"),
             py::arg("s_layout"), py::arg("i"), py::arg("inp_name"), py::arg("inp_shape"), py::arg("fake"),
             "One model input of the first calibration sample, prepared for the float or the quantized path.");
  def_method(cls, "_infer_by_sess", &infer_by_sess, py::arg("sess"), py::arg("feature_map"),
             py::arg("fake") = true, py::arg("can_dump") = false,
             "Runs a layer session on a feature map and adds the layer's outputs to it.");
  // The quantized session comes first, ahead of the float one; _adjust_accuracy passes them by
  // position in that order.
  def_method(cls, "_cal_feature_map", &cal_feature_map, py::arg("q_sess"), py::arg("f_sess"),
             py::arg("input_paths"), py::arg("f_feature_map"), py::arg("fake_feature_map"),
             py::arg("fake_feature_map_f_in"),
             "The layer's results in float, along the quantized chain and quantized on float inputs.");
  // The caller owns the returned backup and has to put it back; _adjust_accuracy does so as soon
  // as the quantized session is built or its construction fails.
  def_method(cls, "_fake_weight_bias", &fake_weight_bias, py::arg("model"), py::arg("quant_tab"),
             "Puts fake-quantized values in place of the layer's quantized constants; the arrays they replaced.");
  def_method(cls, "_adjust_accuracy", &adjust_accuracy,
             "Records as float16 the int8 tensors whose fake-quantized result strays too far from float.");
  // The optimizer's return value replaces self.quant_tab, so code that needs the current table
  // must read the attribute again after this call, as run does.
  def_method(cls, "_optimize_param", &optimize_param,
             "Passes the table through the host's quantization optimizer and checks it; returns 0.");
  // Changes the table entry in place. The scale is recomputed only when the entry's min and max
  // are both non-empty, and the bias follows in either case, after the scale.
  def_method(cls, "_adjust_quant_param", &adjust_quant_param, py::arg("name"), py::arg("node"), py::arg("dtype"),
             "Gives one tensor a new type and has its parameters and the node's bias recomputed.");
}
