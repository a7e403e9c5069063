// vexa.api.pellora: the automatic hybrid quantization.
//
// The class Pellora finds the tensors that the planned precision cannot
// carry and records another precision for each in `adjust_cgf`: on the
// overflow path (`do_quant` false) every tensor whose float range over the
// calibration set leaves float16 moves to "int16", with its neighbours
// requantized; on the accuracy path (`do_quant` true) every int8 tensor whose
// fake-quantized result strays too far from float moves to "float16" (when
// float16 carries its float result; otherwise it keeps its type).  The
// host then applies the record to the table, which is checked and
// recomputed (and searched again by the MMSE range search for "mmse").
//
// Like the range search, the methods call each other and the host functions
// the module imported through attribute lookups, as they stand at each call.
#pragma once

#include "bridge.h"
#include "lookup.h"
#include "module_support.h"

namespace vx::pellora {

// The entry (constructor, run) and the table check.
void init(py::object self, py::object ir, py::object param, py::object do_quant, py::object quant_tab,
          py::object cos_thresh, py::object euc_thresh);
int run(py::object self);
int optimize_param(py::object self);
void adjust_quant_param(py::object self, py::object tensor, py::object node, py::object dtype);

// The overflow path.
int get_layer_data(py::object self);
void update_layer_data(py::object self, py::object tensor, py::object array);
void adjust_overflow(py::object self);

// The accuracy path.
py::object get_inputs(py::object self, py::object inputs, py::object inputs_pass_through, py::object s_layout,
                      py::object i, py::object inp_name, py::object inp_shape, py::object fake);
void infer_by_sess(py::object self, py::object sess, py::object feature_map, py::object fake, py::object can_dump);
void cal_feature_map(py::object self, py::object q_sess, py::object f_sess, py::object input_paths,
                     py::object f_feature_map, py::object fake_feature_map, py::object fake_feature_map_f_in);
py::dict fake_weight_bias(py::object self, py::object model, py::object quant_tab);
void adjust_accuracy(py::object self);

// The error measures (module functions).
std::string tensor_state(py::object t);
py::tuple calc_err(py::object tensor, py::object f_feature_map, py::object fake_feature_map,
                   py::object fake_feature_map_f_in);
py::list cal_mse(py::object tensor, py::object f_feature_map, py::object fake_feature_map,
                 py::object fake_feature_map_f_in);

// Shared helpers.
using quant::at;
// The three values of ir.create_ir_layers(), checked.
py::tuple ir_layers_of(py::handle ir);
// A progress bar over `items` (tqdm, imported at the call).
py::object progress(py::handle items, const std::string& desc);

}  // namespace vx::pellora
