// Small helpers that the rule modules share: the matched nodes, who reads a
// tensor, node construction, numpy values and single-valued constants, and
// the attributes of a Reshape a rule builds.  Nothing here is visible from
// Python.
#pragma once

#include "bridge.h"

namespace vx {

// --- the matched nodes and their readers -------------------------------------

// The matched node at position i of `nodes` (refused when there is none).
Node matched(const py::list& nodes, size_t i);

// Whether `n` is one of `set` (by identity).
bool holds(const Nodes& set, const Node& n);

// Every tensor that the removed nodes write, except those in `kept` (what
// their replacement writes under the same names), is read only by removed
// nodes and is not a graph output.
bool inner_only(const Ir& ir, const Nodes& removed, const Strings& kept);
inline bool inner_only(const Ir& ir, const Nodes& removed, const std::string& kept) {
  return inner_only(ir, removed, Strings{kept});
}

// Whether `reader` is the only node that reads the tensor and it is no graph
// output: a node that writes it may then be removed or renamed.
bool read_only_by(const Ir& ir, const std::string& name, const Node& reader);

// The tensor's shape, known and non-empty (refused otherwise).
Shape need_shape(const Ir& ir, const std::string& name);

// Whether the tensor is known to hold no element: its recorded shape has an
// extent of 0.
bool holds_none(const Ir& ir, const std::string& name);
// Whether an input or output of the node holds none.
bool over_empty(const Ir& ir, const Node& node);
// A product (MatMul, Gemm, Einsum, Trazzek) over an operand of no element, or
// with a result of none.  Rules that lower or rewrite products leave it as it
// is: it computes an empty result, or its bias alone, and the forms they
// build (a Conv over no channels, Reshapes of empty tensors, a batched
// product of an empty width) are ones a runtime refuses or computes otherwise.
bool empty_product(const Ir& ir, const Node& node);

// The reduced axes of a reduce node as the host's get_reduce_axes gives them
// (their sign as the host leaves it); nullopt when the host cannot tell (axes
// held by a tensor that is not a constant).
std::optional<std::vector<int64_t>> reduce_axes(const Ir& ir, const Node& node);

// --- building nodes ------------------------------------------------------------

// Builder options naming the new node.
OpOpts named(const std::string& name, OpOpts opts = OpOpts());

// A node made by ONNX's node constructor, onnx.helper.make_node, the
// attributes as keywords (one whose value is None is left off).  `onnx` is the
// onnx module to use: a module that binds it as an attribute of its own,
// which a caller may replace there, hands that in; by default the imported one.
py::object make_node(const std::string& type, const Strings& inputs, const Strings& outputs,
                     const std::string& name, py::dict attrs = py::dict(), py::handle onnx = py::handle());

// --- numpy values ----------------------------------------------------------------

// An int64 array of the values (a shape constant, also when empty).
py::array int64_array(const Shape& values);

// The array reshaped (a new array when it cannot be a view).
py::array reshaped(const py::array& a, const Shape& shape);

// The array transposed by `perm`, as a new contiguous array.
py::array transposed(const py::array& a, const Perm& perm);

// --- single-valued constants -----------------------------------------------------

// The one element of an array of exactly one element (any shape), as a numpy
// scalar of the array's type; nullopt for more or fewer elements.
std::optional<py::object> single_element(const py::array& a);

// The one element of a constant of exactly one element (any shape), as a
// double; nullopt for a tensor that is no constant, holds more or fewer, or
// holds no real number (booleans included).
std::optional<double> single_value(const Ir& ir, const std::string& name);

// --- Reshape targets ---------------------------------------------------------------
//
// ONNX reads a 0 in a Reshape target as "copy the input's dimension" unless the
// Reshape has allowzero, which opsets from 14 on know; below that a rule cannot
// say a dimension of extent 0.

bool has_zero(const Shape& s);
// A Reshape to `target` can say it in this graph.
bool target_fits(const Ir& ir, const Shape& target);
// The attributes of a Reshape to `target`: allowzero 1 when it holds a 0.
// Refuses a target the graph cannot say.
py::dict reshape_attrs(const Ir& ir, const Shape& target);

}  // namespace vx
