// The top level and the shared methods of the two equalization modules.
#include "equalize.h"
#include "worker.h"

namespace vx::equalize {

namespace {

// These names become attributes of the module, and shared code such as get_layer_range looks them
// up there on each call (home.attr("Session"), home.attr("tqdm")). Replacing an attribute on the
// module therefore changes what the next pass uses.
void bind_imports(py::module_ m) {
  m.attr("copy") = import("copy");
  m.attr("np") = import("numpy");
  m.attr("tqdm") = from_import("tqdm", "tqdm");
  m.attr("Thread") = from_import("threading", "Thread");
  m.attr("sys") = import("sys");
  for (const char* n : {"cal_scale_zp", "cal_bias", "get_dtype_min_max", "fake_tensor", "simu_symmetric"})
    m.attr(n) = from_import("vexa.api.quant_utils", n);
  for (const char* n : {"preprocess_input", "get_input_img", "get_input_paths"})
    m.attr(n) = from_import("vexa.api.vexa_utils", n);
  m.attr("Session") = from_import("vexa.api.session", "Session");
  m.attr("no_change_node") = from_import("vexa.api.quant_optimizer", "no_change_node");
}

// Both graph walks read these sets from the module at every node. A self.optimize_level other than
// 1 or 2 raises KeyError there, since the dictionary has no other key.
void bind_constants(py::module_ m) {
  py::set level1, level2;
  for (const char* t : {"Relu", "MaxPool", "GlobalMaxPool", "PRelu", "AveragePool", "GlobalAveragePool",
                        "LeakyRelu", "Identity"})
    level1.add(t);
  // Level 2 adds Add and Sub. find_up_node follows every input of these two, so an Add with a
  // constant operand voids the pair: that operand has no producer and would stay unscaled.
  for (const char* t : {"Relu", "MaxPool", "GlobalMaxPool", "Add", "Sub", "PRelu", "AveragePool",
                        "GlobalAveragePool", "LeakyRelu", "Identity"})
    level2.add(t);
  py::dict config;
  config[py::int_(1)] = level1;
  config[py::int_(2)] = level2;
  m.attr("OPTIMIZATION_LAYERTYPE_CONFIG") = config;
  // A walk collects nodes of these types and does not go past them. Keep the set disjoint from the
  // pass-through sets, or a convolution would be both collected and walked through.
  py::set ops;
  ops.add("Conv");
  ops.add("ConvTranspose");
  m.attr("EQUALIZATION_OPERATION_TYPE") = ops;
  // Selectors recognised by identity: each module makes its own tuples.
  m.attr("ABSOLUTE_MAX") = py::reinterpret_steal<py::tuple>(Py_BuildValue("(i)", 1));
  // Py_BuildValue returns a new reference, which reinterpret_steal takes over; borrowing it
  // instead would leak the tuple.
  m.attr("ABSOLUTE_MEAN") = py::reinterpret_steal<py::tuple>(Py_BuildValue("(i)", 2));
  m.attr("SQUARE_MAX") = py::reinterpret_steal<py::tuple>(Py_BuildValue("(i)", 3));
  m.attr("SQUARE_MEAN") = py::reinterpret_steal<py::tuple>(Py_BuildValue("(i)", 4));
}

// The lambdas capture the module by value, which keeps it alive and ties each class to its own
// module's constants and imports.
void def_methods(py::handle cls, py::module_ home, Kind kind) {
  // get_layer_range calls this through self, with at most the first five samples of a tensor, so a
  // subclass override takes effect.
  def_method(
      cls, "cal_entropy", [](py::object self, py::object tensors) { return cal_entropy(tensors); }, py::arg("tensors"),
      "Concentration score of the values (an array, or a list of arrays joined along axis 0): the Gini "
      "coefficient of the magnitudes at or above 1e-4.");
  // Example of the batching: if the largest freeable tensor has 1,000,000 elements, 2^29 /
  // 4,000,000 gives 134 samples a batch, and 300 samples run as 134, 134 and 32. Scores come from
  // the first batch only, and are skipped when self.entropy is None.
  def_method(
      cls, "get_layer_range", [home](py::object self) { return get_layer_range(home, self); },
      "Runs the calibration samples through the graph layer by layer and records, for every float32 layer "
      "output, each channel's largest magnitude per sample in act and its concentration score in entropy.");
  // A walk that meets no consumer gives two empty lists, not (None, None), so callers must test
  // for both, as form_pairs does.
  def_method(
      cls, "find_down_node", [home](py::object self, py::object cur_node) { return find_down_node(home, self, cur_node); },
      py::arg("cur_node"),
      "(consumer nodes, names) that read the node's first output through pass-through operators, or (None, None).");
  def_method(
      cls, "find_up_node",
      [home](py::object self, py::object downstream_ops) { return find_up_node(home, self, downstream_ops); },
      py::arg("downstream_ops"),
      "(producer nodes, names) that feed the consumers' data inputs through pass-through operators, or "
      "(None, None).");
  def_method(
      cls, "key_value_from_upstream",
      [](py::object self, py::object op, py::object including_bias, py::object including_act, double bias_multiplier,
         double act_multiplier) {
        return key_value_from_upstream(self, op, truthy(including_bias), truthy(including_act), bias_multiplier,
                                       act_multiplier);
      },
      py::arg("op"), py::arg("including_bias") = false, py::arg("including_act") = false,
      py::arg("bias_multiplier") = 0.5, py::arg("act_multiplier") = 0.5,
      "The producer's key values: one row per output channel (weights, then the scaled bias and activation "
      "ranges on request).");
  // These rows must match the producer's rows one to one. A Conv weight of [32, 8, 3, 3] with
  // group 2 counts 8 * 2 = 16 input channels, so its producers need 16 output channels.
  def_method(
      cls, "key_value_from_downstream", [](py::object self, py::object op) { return key_value_from_downstream(self, op); },
      py::arg("op"), "The consumer's key values: one row per input channel.");
  def_method(
      cls, "reduce_by_axis",
      [home](py::object self, py::object params, py::object method, py::object axis) {
        return reduce_by_axis(home, params, method, axis);
      },
      py::arg("params"), py::arg("method"), py::arg("axis") = 1,
      "The arrays joined along the axis and reduced along it by ABSOLUTE_MAX, ABSOLUTE_MEAN, SQUARE_MAX or "
      "SQUARE_MEAN.");
  const bool act_kind = kind == Kind::kActivation;
  // Call this and scale_to_downstream with the same factors; either one alone changes the model's
  // function. In the weight equalization a factor of 2 turns weights 3 and 4 into 6 and 2, and the
  // product stays 12.
  def_method(
      cls, "scale_to_upstream",
      [kind](py::object self, py::object op, py::object scale_factor) {
        store(self, rescale_upstream(self, op, scale_factor, kind));
      },
      py::arg("op"), py::arg("scale_factor"),
      act_kind ? "Divides the producer's output channels (weight and bias) by the factors and stores them."
               : "Multiplies the producer's output channels (weight and bias) by the factors and stores them.");
  def_method(
      cls, "scale_to_downstream",
      [kind](py::object self, py::object op, py::object scale_factor) {
        store(self, rescale_downstream(self, op, scale_factor, kind));
      },
      py::arg("op"), py::arg("scale_factor"),
      act_kind ? "Multiplies the consumer's input channels of the weight by the factors and stores it."
               : "Divides the consumer's input channels of the weight by the factors and stores it.");
  // With key values 4 upstream and 1 downstream the weight equalization gives sqrt(1 / 4) = 0.5,
  // which brings both to 2. With 1 and 400 the root is 20, clipped to 10 by default.
  def_method(
      cls, "calculate_scale",
      [kind](py::object self, py::object upstream_key_values, py::object downstream_key_values,
             py::object value_threshold, double scale_clip_value) {
        return calculate_scale(upstream_key_values, downstream_key_values, value_threshold, scale_clip_value, kind);
      },
      py::arg("upstream_key_values"), py::arg("downstream_key_values"), py::arg("value_threshold"),
      py::arg("scale_clip_value") = 10.0,
      act_kind ? "An array of 0.5 of the scale's shape (the scale's arguments checked as for the weight "
                 "equalization)."
               : "Per channel sqrt(downstream / upstream), clipped to [1 / scale_clip_value, scale_clip_value], 1 "
                 "where the two key values sum to less than value_threshold.");
}

}  // namespace

void bind_module(py::module_ m, const ModuleParts& parts) {
  bind_imports(m);
  bind_constants(m);
  py::object cls = plain_class(m, parts.class_name, parts.class_doc);
  // parts.init must also set the fields that the shared methods read from self, such as
  // optimize_level, act and entropy.
  def_init(cls, parts.init, py::arg("ir"), py::arg("param"), py::arg("quant_tab"),
           "Keeps the graph, the configuration and the table; the pass's settings are plain fields.");
  def_methods(cls, m, parts.kind);
  // Copied out because the lambda below outlives the reference to parts.
  auto run_pass = parts.run_pass;
  def_method(
      cls, "_run", [m, run_pass](py::object self) { return run_pass(m, self); }, parts.pass_doc);
  def_method(
      cls, "run", [m](py::object self) { quant::run_on_worker(self, m.attr("Thread")); },
      "Runs the pass on a worker thread and waits for it; an error that ended the pass is raised again.");
}

}  // namespace vx::equalize
