// Helpers that several matmul rule families share.  Nothing here is visible
// from Python.
#pragma once

#include "bridge.h"

namespace vx::matmul {

// A host helper as this module's attribute of that name, looked up at each
// call, as a Python module reads its globals (a test may patch it there).
py::object helper(const char* name);

// Whether the tensor that `node` reads at input `pos` is read by anything
// else: another node, another input position of `node` itself, or a graph
// output.
bool input_shared(const Ir& ir, const Node& node, int pos);

// The name under which a rule stores a new value for the constant that `node`
// reads at input `pos`: the constant's own name when `node` alone reads it
// there, otherwise a fresh name joined from it and `suffix`.
std::string const_slot(const Ir& ir, const Node& node, int pos, const char* suffix);

// Store `value` for the constant that `node` reads at input `pos` under the
// name const_slot gives, and point `node` at it.
void store_const(const Ir& ir, const Node& node, int pos, py::handle value, const char* suffix);

// A copy of the constant's array, provided its element count agrees with the
// recorded shape `shape` (refused otherwise).
py::array const_copy(const Ir& ir, const std::string& name, const Shape& shape);

// The array reshaped (a new array when it cannot be a view).
py::array reshaped(const py::array& a, const Shape& shape);

// The array transposed by `perm` (a new contiguous array).
py::array transposed(const py::array& a, const Perm& perm);

// Whether `reader` is the only node that reads the tensor and it is no graph
// output: a node that writes it may then be removed or renamed.
bool read_only_by(const Ir& ir, const std::string& name, const Node& reader);

// The sizes of a Split's pieces along its axis, one per output as the host's
// get_split_split (equal pieces included) gives them: integers, refused when
// the host cannot tell them or they are no one-dimensional integer list.
std::vector<int64_t> split_sizes(const Ir& ir, const Node& split);

// The offsets of pieces of these sizes: 0, then the running sums.  Refused
// unless there is one positive size per output and they add up to `total`.
std::vector<int64_t> piece_offsets(const std::vector<int64_t>& sizes, size_t outputs, int64_t total);

// A node made with onnx.helper.make_node (through the module's `onnx`), the
// attributes as keywords.
py::object make_node(const char* op, const Strings& inputs, const Strings& outputs, const std::string& name,
                     py::dict attrs = py::dict());

// An int64 array of the values (a Reshape target, also when empty).
py::array int64_array(const Shape& values);

// The attributes of a Reshape to `target`: allowzero 1 when the target holds a
// 0 (a zero-size tensor), so that it means 0 and not "copy"; from opset 14,
// refused below.
py::dict reshape_attrs(const Ir& ir, const Shape& target);

}  // namespace vx::matmul
