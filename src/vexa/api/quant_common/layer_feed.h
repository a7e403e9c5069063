// Layer sessions fed from the calibration set, shared by the classes that
// walk a model layer by layer (the range search, the bias correction).
//
// Each function takes the owning object (`self`), whose fields `ir`,
// `quant_tab`, `param` and `batch_size` it reads, and the namespace of the
// owner's module (`home`), whose host functions (`simu_symmetric`,
// `get_input_img`, `preprocess_input`) it calls as the module holds them at
// that moment.
//
// Activation stores map a tensor name to one array over every calibration
// sample, the sample first.  With `batch_size` 0 a sample's batch axis is
// dropped and a session runs once on the stacked arrays; otherwise every
// sample keeps its batch axis and a session runs once per sample.
#pragma once

#include "bridge.h"
#include "lookup.h"

namespace vx::quant {

// The type a table entry is quantized to: `qmode_dtype` under qmode
// "replace", else `dtype` (a missing key raises the table's KeyError).
std::string effective_dtype(py::handle entry);

// At the end of a pass: every entry whose `scale` or `zero_point` holds
// anything gets new empty lists for both.
void empty_scales(py::handle tab);

// `_copy_node_tab(node)`: the node's input names that have a table entry, each
// mapped to a one-level copy of its entry (`entry.copy()`), in input order.
py::dict copy_node_tab(py::handle self, py::handle node);

// `_sess_run(sess, inputs, wb_names=[], quant=True)`: the session's outputs
// over every sample.  With `quant` each feed value that has an entry is first
// replaced, in the caller's dictionary, by `simu_symmetric`.  Names in
// `wb_names` are fed whole to every per-sample run.
py::object sess_run(py::handle home, py::handle self, py::object sess, py::object inputs, py::object wb_names,
                    bool quant);

// `_update_inputs_data(sess, inputs_data_f, inputs_data_q, input_paths)`:
// finds or loads every session input (model inputs from the calibration
// files, on both paths), runs the float path and stores the outputs in
// `inputs_data_f`.  False, with nothing run, when an input is neither stored
// nor a model input.
bool update_inputs_data(py::handle home, py::handle self, py::object sess, py::object inputs_data_f,
                        py::object inputs_data_q, py::object input_paths);

// The state of a layer-by-layer walk over the fused layering of the working
// graph: the layers, their release lists, the readers of each tensor, the
// two activation stores, which layers have their simulated outputs stored
// and which tensors are handled.
struct LayerWalk {
  py::object self, ir, tab, input_paths;
  py::object ir_layers, can_frees, next_ids;
  py::dict f, q;  // inputs_data_f, inputs_data_q
  std::vector<char> visited;
  py::dict adjusted;

  // The three items of `ir.create_ir_layers(fuse_op=True, quant_tab=tab)`
  // (another number raises ValueError); nothing visited, nothing handled.
  void split_layers();
  // A layer index from the host, checked (IndexError when out of range).
  size_t layer_id(py::handle id) const;
  py::object layer(size_t id) const;
  // `self._update_inputs_data(sess, f, q, input_paths)`.
  bool feed(py::handle sess) const;
};

// The session's outputs stored in `into` under the names its descriptors
// give, in order (more outputs than descriptors raise ValueError).
void store_outputs(py::handle sess, py::handle outputs, py::object into);

// The three methods bound on `cls` under their names; `home` is the owning
// module, whose namespace the bound methods read.
void def_copy_node_tab(py::handle cls);
void def_sess_run(py::handle cls, py::module_ home);
void def_update_inputs_data(py::handle cls, py::module_ home);

}  // namespace vx::quant
