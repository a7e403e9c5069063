// Helpers that the norm rule families share; nothing here is visible from Python.
#pragma once

#include "bridge.h"
#include "rule_helpers.h"

namespace vx::norm {

// A constant read by something besides `removed` (another node, or a graph
// output).  With no list, read by more than one node.
bool const_shared(const Ir& ir, const std::string& name, const Nodes* removed);

// The reduced axes of a reduce node, normalised by the rank of its input
// (non-negative, in the node's order); nullopt when the host gives none, the
// rank is unknown, or an axis is out of range or repeats.
std::optional<std::vector<int64_t>> normalised_reduce_axes(const Ir& ir, const Node& node);

// The tensor's shape, known and of rank at least one.
std::optional<Shape> known_shape(const Ir& ir, const std::string& name);

// A floating attribute with a default when absent (nullopt for another kind).
std::optional<double> float_attr(const Ir& ir, const Node& n, const char* key, double dflt);

// The name of a two-input node's constant operand, as the host's
// get_elemwise_const finds it; nullopt when it finds none.
std::optional<std::string> elemwise_const_name(const Ir& ir, const Node& node);

// The numpy dtype of an ONNX element type, None when there is none.
py::object np_dtype_of(int64_t onnx_type);

// Whether `b` reads output 0 of `a` (at input `pos`, or at any input for -1).
bool feeds(const Node& a, const Node& b, int pos = -1);

// Stores `value` for the constant that `node` reads at input `pos` (the
// core's store_const, fresh names from oper_name_join): under its own name
// when nothing else reads it (no other node, no other input of `node`, no
// graph output), else under a fresh name joined from it and `suffix`, with its
// quantization entry, which `node` then reads.  Returns the name used.
std::string store_for(const Ir& ir, const Node& node, int pos, py::handle value, py::object quant_tab,
                      const char* suffix);

// The one reader of `from`'s output 0, of type `type`, and that reader's
// constant operand; the tensor between them is no graph output.
std::optional<std::pair<Node, std::string>> lone_reader_with_const(const Ir& ir, const Node& from, const char* type);

// A reduction that keeps the reduced axes (keepdims 1, its default).
bool keeps_dims(const Ir& ir, const Node& reduce);

// An ONNX element type that is a floating type.
bool floating_type(int64_t onnx_type);

// The layer-norm forms come with or without a Cast after the centring Sub: 1
// when the match holds `plain` + 1 nodes (the Cast third), 0 for `plain`,
// refused otherwise.
size_t cast_shift(py::list nodes, size_t plain);

// The centring and the statistics of the layer and mean-variance forms, the
// nodes laid out as mean, Sub, [Cast], square, mean, Add eps, Sqrt, Div (`k`
// is 1 with the Cast).  Checks that they compute d = x - m, v = mean(d²) over
// the same axes with the reduced axes kept, and d / sqrt(v + eps): the Sub
// and the Div in that order, the square a Pow 2 or Mul(d, d) of d or of the
// Cast's output (a conversion to a floating type), every link of the chain.
// The operator types come first: ReduceMean, Sub, [Cast], Pow or Mul,
// ReduceMean, Add, Sqrt, Div.
// With `cast_aside` the square may read d itself and leave the Cast unread.
struct Stats {
  Shape shape;                // x's
  std::vector<int64_t> axes;  // normalised
  double eps;
};
std::optional<Stats> centred_stats(const Ir& ir, const Nodes& m, size_t k, bool cast_aside = false);


}  // namespace vx::norm
