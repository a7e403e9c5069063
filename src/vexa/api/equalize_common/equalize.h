// The method set that the activation equalization (vexa.api.quistal) and the
// weight equalization (vexa.api.brenmoor) share.
//
// Each module binds its own class and constants; the methods here read the
// owning module (`home`) at each call: its constants
// (OPTIMIZATION_LAYERTYPE_CONFIG, EQUALIZATION_OPERATION_TYPE, the four
// reduction selectors) and the host pieces it imported (tqdm, Session, the
// calibration-input helpers).  The two classes differ in their fields, in
// `calculate_scale` and in the direction of the rescaling (`Kind`).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bridge.h"
#include "lookup.h"
#include "module_support.h"

namespace vx::equalize {

enum class Kind {
  kActivation,  // producers divided, consumers multiplied; calculate_scale gives 0.5s
  kWeight,      // producers multiplied, consumers divided; calculate_scale gives the equalization scale
};

// What a module binds of its own: the class, its fields (`init`) and its
// pass (`run_pass`, `_run`, which reads the module's constants and host
// pieces from `home`).
struct ModuleParts {
  const char* class_name;
  const char* class_doc;
  void (*init)(py::object self, py::object ir, py::object param, py::object quant_tab);
  int (*run_pass)(py::module_ home, py::object self);
  const char* pass_doc;
  Kind kind;
};

// The module's top level: the nine names bound at load, the six constants,
// then the class with its constructor, the shared methods in the class's
// order (cal_entropy, get_layer_range, find_down_node, find_up_node,
// key_value_from_upstream, key_value_from_downstream, reduce_by_axis,
// scale_to_upstream, scale_to_downstream, calculate_scale), `_run` and `run`
// (the pass on a worker thread, its error raised again after the join).
void bind_module(py::module_ m, const ModuleParts& parts);

// ---- the pieces, for the passes and the bindings ---------------------------

// Gini coefficient of the magnitudes at or above 1e-4 (in the values' type).
double cal_entropy(py::object tensors);

// Per-channel activation ranges of every float32 layer output over the
// calibration samples, into `self.act` (and the first batch's scores into
// `self.entropy`).
int get_layer_range(py::module_ home, py::object self);

py::tuple find_down_node(py::module_ home, py::object self, py::object cur_node);
py::tuple find_up_node(py::module_ home, py::object self, py::object downstream_ops);

py::object key_value_from_upstream(py::object self, py::object op, bool including_bias, bool including_act,
                                   double bias_multiplier, double act_multiplier);
py::object key_value_from_downstream(py::object self, py::object op);
py::object reduce_by_axis(py::module_ home, py::object params, py::object method, py::object axis);
py::object calculate_scale(py::object u, py::object d, py::object value_threshold, double scale_clip_value,
                           Kind kind);

// A new constant for a node's weight or bias.
struct NewConst {
  py::object name;
  py::object array;
};
// The new weight (and bias) of a producer, or the new weight of a consumer,
// computed from the stored constants without changing them.
std::vector<NewConst> rescale_upstream(py::object self, py::object op, py::object scale, Kind kind);
std::vector<NewConst> rescale_downstream(py::object self, py::object op, py::object scale, Kind kind);
void store(py::object self, const std::vector<NewConst>& consts);

// The equalization pairs of the graph, [producers, consumers], each pair one
// whose rescaling keeps the model's function (see pairs.cc).
py::list form_pairs(py::module_ home, py::object self);
// Every new weight and bias of the pair computed first, then all stored.
void apply_pair(py::object self, py::handle pair, py::object scale, Kind kind);

// The frame of both passes: the pairs formed once, then `self.iterations`
// times under a progress bar labelled `desc`: `begin()`, then pair by pair
// the factors `factors(pair)` applied (None: the pair stays as it is).
// Returns 0.
int iterate_pairs(py::module_ home, py::object self, const char* desc, Kind kind, const std::function<void()>& begin,
                  const std::function<py::object(py::handle)>& factors);

// Shared small helpers.
using quant::at;
std::string unsupported_message(py::handle op);  // "Unsupported Op type <name>(<type>) for Equalization Optimization."
bool rescaled_type(py::handle op);               // Conv or ConvTranspose
int64_t group_of(py::object self, py::handle op);  // the `group` attribute, 1 when absent
std::vector<int64_t> shape_attr(py::handle array);

}  // namespace vx::equalize
