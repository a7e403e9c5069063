// Helpers that several swap rule families share; nothing here is visible
// from Python.
#pragma once

#include <initializer_list>

#include "bridge.h"
#include "rule_helpers.h"

namespace vx::swap {

// The object is an ONNX node (what a sub-rule called directly must be given).
bool is_node(py::handle h);

// The node's type is one of `types`.
bool is_one_of(const Node& n, std::initializer_list<const char*> types);

// The name under which a rule stores a new value for the constant that `op`
// reads at input `pos` (the core's const_slot, no quantization entry): the
// constant's own name when nothing else needs the old value, otherwise a fresh
// name joined from it and "_sw".  The old value is needed
// by a graph output, by a node other than `reader` (the matched node that
// `op` replaces, or `op` itself), or by another input of `op` not in `rewritten`.
std::string reader_slot(const Ir& ir, const Node& op, const Node& reader, int pos,
                        const std::vector<int>& rewritten = {});

// Store `value` for the constant that `op` reads at `pos` under that name and
// point `op` (and the other rewritten positions reading it) at it.
void store_for_reader(const Ir& ir, const Node& op, const Node& reader, int pos, py::handle value,
                      const std::vector<int>& rewritten = {});

// An element type of the small-integer domain: int4, int8 or int16.
bool small_int_type(const std::string& t);

// A numpy array of the integers with the element type of `like`.
py::array ints_like(const std::vector<int64_t>& values, const py::array& like);

}  // namespace vx::swap

namespace vx::swap {

// Relink the copies of an exchanged pair, in the order they run after the
// exchange: `first` reads `inp` where it read `mid` and writes a fresh middle
// tensor (mid joined with "_sw"); `second` reads that tensor where it read
// `inp` and writes `out`.  Every matching input position is renamed.  Returns
// the new middle tensor.  Both nodes must have an output.
std::string link_swap_nodes(const Ir& ir, const Node& first, const Node& second, const std::string& inp,
                            const std::string& mid, const std::string& out);

}  // namespace vx::swap

#include "pure/reshape_map.h"

namespace vx::swap {

// The blocks of a host shape-map answer (pairs of axis lists), checked
// against the two ranks; nullopt for an answer of another form.
std::optional<rsmap::Blocks> blocks_of(py::handle answer, size_t first_rank, size_t second_rank);

// calc_shape_map(a, b[, ignore_one=True]) and
// seperate_independent_part_for_reshape(a, b), as this module binds them.
std::optional<rsmap::Blocks> shape_map(const Shape& a, const Shape& b, bool ignore_one = false);
std::optional<rsmap::Blocks> independent_parts(const Shape& a, const Shape& b);

// Whether the accelerator runs a Reshape between the two shapes without
// moving data (reshape_is_bypass, as this module binds it).
bool is_bypass(const Ir& ir, const Shape& a, const Shape& b);

}  // namespace vx::swap

namespace vx::swap {

// The types that work element by element: they cross a Transpose or a
// Reshape unchanged.
bool elementwise_type(const Node& n);

// A matched pair holding one node of the moving type (`mover`: "Transpose"
// or "Reshape") and its neighbour; refused unless it is one.  `idx` is the
// mover's position: 0 when it comes first.
struct Pair {
  Nodes nodes;
  int idx;
  Node mover, op;
};
Pair orient(const py::list& nodes, const char* mover);

// The matched nodes, one of each listed type in that order; refused otherwise.
Nodes matched(const py::list& nodes, std::initializer_list<std::string_view> types);

// With quantization below optimisation level 3 the operator stays with the
// producer of the pair's input when the host fuses the two.
bool fused_with_producer(const Ir& ir, const std::string& inp, const Node& op, const py::object& quant_tab);

// Every node of a non-empty list is of the given type.
bool all_of_type(const Nodes& nodes, const char* type);

// The int64 target constant of a Reshape a rule builds or moves.  A target
// holding a 0 (a zero-size tensor) needs allowzero, which the rule then sets:
// from opset 14 on; below, refused.
py::array target_constant(const Ir& ir, const Shape& shape, bool& allowzero);

}  // namespace vx::swap
