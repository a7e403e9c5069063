// Helpers that several dims rule families share.  Each family adds its own
// under a comment with its name; nothing here is visible from Python.
#pragma once

#include "bridge.h"
#include "rule_helpers.h"

namespace vx::dims {

// --- operator types ----------------------------------------------------------
//
// The driver hands a rule only nodes of the types its table entry names, but
// hosts also call rules directly: each rule refuses a node of a type it does
// not handle.

// Whether a table entry of one operator names `type` for the rule function
// `rule` (the types recorded by `record_table_types` as the tables are built).
bool tabled_type(const std::string& rule, const std::string& type);
void record_table_types(py::handle table);
// (The nodes of a form of several operators: the core's of_types.)

// --- fix-ups and operator conversions ---------------------------------------

// Shared constants stay intact (the core's helpers): const_shared, const_slot, store_const.
using constants::const_shared;
using constants::const_slot;
using constants::store_const;

// The element type of the tensor is exactly `dtype` ("float32", ...).
bool has_dtype(const Ir& ir, const std::string& name, const char* dtype);
// The element type of the tensor is known and a floating type.
bool is_floating(const Ir& ir, const std::string& name);

// The element type of a constant a rule creates to combine with the tensor:
// the tensor's own floating type (float16, float64, ...), float32 otherwise.
py::object weight_dtype(const Ir& ir, const std::string& name);

// The axis that an operator without an `axis` attribute works along, as ONNX
// (or the host, for its extended softmax) defines it: 0 for Split, Gather and
// GatherElements, 1 for Softmax and LogSoftmax below opset 13, -1 for them from
// 13 on and for exSoftmax13, TopK and LpNormalization; nullopt where there is
// no default (Concat) or for another type.
std::optional<int64_t> default_axis(const Ir& ir, const std::string& op);

// --- Reshape targets ---------------------------------------------------------
//
// A Reshape that a rule builds to a shape read from the graph says exactly that
// shape (the core's has_zero, target_fits and reshape_attrs).  A rule checks
// its targets (or every tensor of the nodes it rewrites, whose shapes its
// targets come from) before its first edit, and builds with `reshape_to`.

// Every tensor the nodes read or write has a recorded shape whose Reshape
// targets the graph can say (any shape from opset 14 on).
bool zero_sizes_fit(const Ir& ir, const Nodes& nodes);
// A Reshape of `data` to `target`; returns what Builder::op returns.
std::string reshape_to(const Builder& g, const Ir& ir, const In& data, const Shape& target,
                       const OpOpts& opts = OpOpts());
// Make a kept Reshape whose target becomes `target` read it as written.
void keep_target_exact(const Ir& ir, const Node& reshape, const Shape& target);

// --- rank lowering -----------------------------------------------------------

// A Reshape of the tensor at input `pos` of `node` to `shape`, which `node`
// then reads instead.  Returns the Reshape's output.
std::string reshape_in_front(const Builder& g, const Ir& ir, const Node& node, int pos, const Shape& shape);

// A Reshape to `shape` that writes what `node` wrote at output `pos`; `node`
// then writes a fresh tensor that the Reshape reads.  Returns that tensor.
std::string reshape_behind(const Builder& g, const Ir& ir, const Node& node, int pos, const Shape& shape);

// The array of a constant whose element count matches its recorded shape.
std::optional<py::array> const_of_shape(const Ir& ir, const std::string& name, const Shape& shape);

// --- window partition and layout ---------------------------------------------

// The product of sizes read from the graph, saturated instead of overflowing
// (so that comparing it with another size fails): times(s[1], s[2]).
template <class... T>
int64_t times(T... sizes) {
  return prod(Shape{static_cast<int64_t>(sizes)...});
}

// Whether a kept Reshape `rs`, whose input changes from shape `old_in` to
// `new_in` (same elements, same order), still writes the shape it wrote: its
// target is a constant, and the sizes it copies from its input (0 without
// allowzero) and the one it infers (-1) come out the same.
bool reshape_keeps_output(const Ir& ir, const Node& rs, const Shape& old_in, const Shape& new_in);

}  // namespace vx::dims
