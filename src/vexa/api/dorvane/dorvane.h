// vexa.api.dorvane: the MMSE range search.
//
// The class Dorvane walks a copy of the graph layer by layer over the
// calibration set, carrying every activation twice (float and
// quantization-simulated).  For each activation tensor it tries a row of clip
// factors on the tensor's scale, and for the weights of the Conv,
// ConvTranspose and Gemm layers that read it another row on the weight's
// scale; the factor whose simulated result comes closest to float (mean
// squared error) is written into the caller's quantization table.
//
// The methods are plain Python methods written in C++: they call each other,
// and the host functions the module imported, through attribute lookups, so
// the module's flags and names are read as they stand at each call.
#pragma once

#include "bridge.h"
#include "layer_feed.h"
#include "lookup.h"
#include "module_support.h"

namespace vx::dorvane {

// A flag among the module's attributes (the module: own_module()).
bool flag(const char* n);

// Error measures.
py::object fast_cosine(py::object self, py::object u, py::object v);
py::object calc_mse(py::object self, py::object u, py::object v);

// Entry bookkeeping.
using quant::effective_dtype;
void update_par(py::object self, py::object best, py::object par);
bool can_skip(py::object self, py::object i_name, py::object sesses, py::object sesses_id, py::object ir_layers,
              py::object next_ids);
py::tuple get_w_b(py::object self, py::object model);

// The weight search of one layer.
py::dict gen_best_wb(py::object self, py::object layer, py::object sess, py::object inputs_data_f,
                     py::object inputs_data_q, py::object i_name, py::object i_par, py::object pbar);

// The layer walk (`_run`) and the worker thread around it (`run`).
int search(py::object self);
void run(py::object self);

// Shared by both searches.
double clip_factor(int64_t it, int64_t n);   // 0.5 + (1.5 / (n - 1)) * it
int percent(int64_t it, int64_t n);          // int(it / n * 100)
using quant::at;
using quant::layer_node;  // called with say_empty: a layer of no node raises an IndexError that says so

}  // namespace vx::dorvane
