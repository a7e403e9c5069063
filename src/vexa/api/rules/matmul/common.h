// Helpers that several matmul rule families share.  Nothing here is visible
// from Python.
#pragma once

#include "bridge.h"
#include "rule_helpers.h"

namespace vx::matmul {

// Constants stored by the core's helpers, fresh names from oper_name_join and
// no quantization entry (the module keeps no table): the name under which a
// rule stores a new value for the constant that `node` reads at input `pos`,
// and storing it there, `node` then reading it.
std::string oper_joined_slot(const Ir& ir, const Node& node, int pos, const char* suffix);
void store_oper_joined(const Ir& ir, const Node& node, int pos, py::handle value, const char* suffix);

// The product's third input (a Gemm's C, a Trazzek's bias), "" when it has
// none: no such position, or an empty name.
inline std::string third_input(const Node& p) { return p.input(2); }

// A constant of a floating element type.
inline bool is_floating(const py::array& a) { return a.dtype().kind() == 'f'; }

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
