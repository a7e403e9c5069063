// What the attention fusions share: the target gate, the walk down the chain
// product, [Add], [Mul or Div], softmax, [Transpose], product, the scale of
// the chain and its mask.
#pragma once

#include "common.h"

namespace vx::matmul::attention {

// Whether the target runs the attention operator.
bool has_sdpa(const Ir& ir);

// The chain found from its first product by following the single consumer of
// each node: at most one Add and at most one Mul or Div (in either order),
// then the softmax, then (where allowed) one Transpose, then the second
// product.
struct Chain {
  Nodes nodes;
  bool middle_tp = false;  // a Transpose stands between the softmax and the product
};
struct ChainForm {
  Strings softmax;              // op types that count as the softmax
  std::string product;          // op type of the second product
  bool transpose_after_softmax;
};
std::optional<Chain> walk(const Ir& ir, const Node& first, const ChainForm& form);

// Every node of the chain after the first reads the output of the node before it.
bool linked(const Nodes& chain);

// Whether any node of the chain writes `name`.
bool written_by(const Nodes& chain, const std::string& name);

// The scale of the scaling node `mul` that reads the chain's tensor `scores`:
// a Mul by a one-element constant, or a Div by one, read as a Mul by its
// reciprocal (stored only by store_reciprocal, once every check has passed).
// Refused otherwise, a Div by anything else included.
struct Scale {
  Node node;                         // the Mul or the Div
  int pos = 1;                       // position of the constant in `node`
  std::string name;                  // the constant (a Div's divisor until stored)
  py::array value;                   // one element: the constant, or the reciprocal
  bool from_div = false;
  double factor() const;
};
Scale read_scale(const Ir& ir, const Node& mul, const std::string& scores);

// A Div's reciprocal stored under the divisor's name followed by
// "_reciprocal" (a fresh name when that one is taken); `scale.name` becomes it.
void store_reciprocal(const Ir& ir, Scale& scale);

// The mask of an Add that reads the chain's tensor `scores` on one input:
// its other input.  Refused when the Add reads `scores` on both or neither.
std::string mask_of(const Node& add, const std::string& scores);

// The node that multiplies the mask by the scale: a copy of the scaling Mul
// (for a Div, a Mul by its stored reciprocal) whose data input reads `mask`
// and which writes a fresh tensor named from the mask and "_mul", also its
// name.  Appended to the builder's nodes; its output is returned.
std::string scale_mask(const Ir& ir, const Builder& g, const Scale& scale, const std::string& mask);

// Whether a mask of shape `mask` adds into scores of shape `scores` without
// enlarging them: of no higher rank, each entry 1 or the scores' own.
bool adds_into(const Shape& mask, const Shape& scores);

// The floating element type of tensor `like` where it is float16 or float64,
// float32 otherwise (a created scale that data of that type is multiplied by).
py::object float_type_for(const Ir& ir, const std::string& like);

}  // namespace vx::matmul::attention
