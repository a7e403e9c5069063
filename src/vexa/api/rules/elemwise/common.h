// Helpers that several element-wise rule families share; nothing here is
// visible from Python.
#pragma once

#include "bridge.h"
#include "rule_helpers.h"

namespace vx::elemwise {

// ([node], add): the matched node leaves the graph, the new nodes join it.
py::tuple replace(const Node& node, py::list add);

// Shared constants stay intact (the core's helpers).
using constants::const_slot;
using constants::store_const;

// numpy's dtype test: `dtype` (None allowed) is a sub-type of numpy.<kind>
// ("floating", "integer", "bool_", "number").
bool dtype_is(py::handle dtype, const char* kind);

// The tensor's element type, refused when the graph records none.
py::object need_dtype(const Ir& ir, const std::string& name);

// Whether ONNX's Mul at the graph's opset takes tensors of this element type:
// numbers, the 8- and 16-bit integers only from opset 14.
bool mul_takes(const Ir& ir, py::handle dtype);

// 1 / a element by element in a's type, without numpy's division warnings
// (a zero gives an infinity, as IEEE division does).
py::array reciprocal(const py::array& a);

// The host's get_elemwise_const for a two-input node: its first constant
// input and the other input, with their positions; nullopt when it has none.
struct ElemConst {
  std::string c_name;
  int c_idx;
  std::string v_name;
  int v_idx;
};
std::optional<ElemConst> elemwise_const(const Ir& ir, const Node& node);

// A floating element type that ONNX tensors carry (float16, float32, float64).
bool onnx_float(py::handle dtype);

// Copy the quantization entry of `src` to `dst` (the host's copy_par).
void copy_par(py::handle quant_tab, const std::string& dst, const std::string& src);

}  // namespace vx::elemwise
