// Helpers that several activation rule families share; nothing here is
// visible from Python.
#pragma once

#include "bridge.h"
#include "rule_helpers.h"

namespace vx::active {

// The softmax axis a node means: its `axis`, or ONNX's default when absent
// (Softmax and LogSoftmax: 1 below opset 13, -1 from 13; the single-axis
// extended types: -1).  nullopt for an attribute that is not an integer.
std::optional<int64_t> softmax_axis(const Ir& ir, const Node& n);

// --- single-valued constants ---------------------------------------------------

// A one-element constant equal to `expected` in its own element type: a
// floating constant against `expected` rounded to that type, an integer one
// by exact value.
bool const_equals(const Ir& ir, const std::string& name, double expected);

// A one-element constant within `tol` of `expected`, the difference taken in
// the constant's own element type.
bool const_near(const Ir& ir, const std::string& name, double expected, double tol);

// A rule that drops constants it combined with `data` keeps the result's shape
// only when none of them has more dimensions than the data: a [1, 1, 1, 1]
// constant raises a 3-D result to 4-D.  The data's rank must be known.
void need_no_wider(const Ir& ir, const std::string& data, const Strings& consts);

// The input of a two-input node taken as its constant operand: the second
// when it is a constant, otherwise the first.
std::string const_operand(const Ir& ir, const Node& n);

// The operand of a two-input node other than `name` (the first when both are
// `name`); "" when `name` is no operand.
std::string other_input(const Node& n, const std::string& name);

// Whether the node reads the tensor at some input.
bool reads(const Node& n, const std::string& name);

// Whether the first node of the list is of the type.
bool first_is(const Nodes& nodes, const char* type);

// A list of the nodes' Python objects.
py::list listed(std::initializer_list<Node> nodes);

}  // namespace vx::active
