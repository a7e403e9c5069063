// Helpers that several matmul rule families share.  Nothing here is visible
// from Python.
#pragma once

#include "bridge.h"
#include "rule_helpers.h"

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

// The sizes of a Split's pieces along its axis, one per output as the host's
// get_split_split (equal pieces included) gives them: integers, refused when
// the host cannot tell them or they are no one-dimensional integer list.
std::vector<int64_t> split_sizes(const Ir& ir, const Node& split);

// The offsets of pieces of these sizes: 0, then the running sums.  Refused
// unless there is one positive size per output and they add up to `total`.
std::vector<int64_t> piece_offsets(const std::vector<int64_t>& sizes, size_t outputs, int64_t total);

// A node made with onnx.helper.make_node through the module's `onnx` (the
// core's make_node), the attributes as keywords.
py::object make_node(const char* op, const Strings& inputs, const Strings& outputs, const std::string& name,
                     py::dict attrs = py::dict());

}  // namespace vx::matmul
