// Lookups that the quantization passes share: indexing a host sequence, the
// first node of a layer model, and the weight and bias records of a layer.
#pragma once

#include "bridge.h"

namespace vx::quant {

// `seq[i]` as Python indexes it (an index out of range raises IndexError).
py::object at(py::handle seq, py::ssize_t i);

// `layer.graph.node[0]`, the first node of a layer model.  A model of no node
// raises IndexError: the one Python's indexing raises, or, with `say_empty`,
// one whose message says that the layer model holds no node.
py::object layer_node(py::handle layer, bool say_empty = false);

// Which arrays `weight_and_bias` asks `ir.get_array` for with `ref=False`
// (a copy of the graph's array) rather than with the default.
struct ArrayCopies {
  bool weight = false;
  bool bias = false;
};

// The weight and bias records of a layer's node among `records` (in their
// order, a later match replacing an earlier one): the weight is the record
// named by input 1 or input 0, the bias the one named by input 2.  Returns
// (weight record, array, name, bias record, array, name), None where absent;
// the arrays are `ir.get_array(record)`, with `ref=False` where `copies` says
// so.  A node of one input raises IndexError at the first record.
py::tuple weight_and_bias(py::handle ir, py::handle node, py::handle records, ArrayCopies copies);

}  // namespace vx::quant
