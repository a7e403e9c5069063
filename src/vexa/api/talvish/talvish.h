// vexa.api.talvish: the bias correction.
//
// The class IBC runs a copy of the quantized model layer by layer over the
// calibration set along a float path and a quantization-simulated path.  At
// the first layer that reads a quantized activation not handled yet, every
// Conv, ConvTranspose and Gemm layer reading it runs twice (float reference,
// fake-quantized input, weight and bias); the mean difference of each output
// channel is added to the layer's bias, which is written into the caller's
// graph (and, in layer mode, into the working copy).
//
// As in the range search, the methods are plain Python methods written in
// C++ that call each other, and the host functions the module imported,
// through attribute lookups at each call.
#pragma once

#include "bridge.h"
#include "lookup.h"
#include "module_support.h"

namespace vx::talvish {

using quant::at;
using quant::layer_node;  // layer.graph.node[0], as Python indexes it
bool weighted(py::handle node);           // a Conv, ConvTranspose or Gemm

bool can_skip(py::object self, py::object i_name, py::object sesses, py::object sesses_id, py::object ir_layers,
              py::object next_ids);
py::tuple get_w_b(py::object self, py::object model);
py::dict gen_best_wb(py::object self, py::object layer, py::object sess, py::object inputs_data_f,
                     py::object inputs_data_q, py::object i_name, py::object i_par, py::object pbar);

// The layer walk (`_run`).
int correct(py::object self);

}  // namespace vx::talvish
