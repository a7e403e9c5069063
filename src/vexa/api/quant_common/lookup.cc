/*
 * Indexes host sequences through Python's own item access, so negative indexes count from the end
 * and errors are Python's, and builds on that to pick a layer's first node and its weight and bias
 * records.
 */
#include "lookup.h"

namespace vx::quant {

py::object at(py::handle seq, py::ssize_t i) { return py::reinterpret_borrow<py::object>(seq)[py::int_(i)]; }

py::object layer_node(py::handle layer, bool say_empty) {
  py::object nodes = layer.attr("graph").attr("node");
  if (say_empty && py::len(nodes) == 0) throw py::index_error("the layer model holds no node");
  return at(nodes, 0);
}

py::tuple weight_and_bias(py::handle ir, py::handle node, py::handle records, ArrayCopies copies) {
  py::object ins = node.attr("input");
  py::object get_array = ir.attr("get_array");
  // The default call passes no ref argument at all, leaving the choice to the host's own default.
  auto array = [&](py::handle init, bool copy) { return copy ? get_array(init, "ref"_a = false) : get_array(init); };
  py::object w = py::none(), w_np = py::none(), w_name = py::none();
  py::object b = py::none(), b_np = py::none(), b_name = py::none();
  for (py::handle init : records) {
    py::object nm = init.attr("name");
    if (nm.equal(at(ins, 1)) || nm.equal(at(ins, 0))) {
      w = py::reinterpret_borrow<py::object>(init);
      w_np = array(init, copies.weight);
      w_name = nm;
    }
    // A node with two inputs has no bias, and reading input 2 would raise IndexError.
    if (py::len(ins) < 3) continue;
    if (nm.equal(at(ins, 2))) {
      b = py::reinterpret_borrow<py::object>(init);
      b_np = array(init, copies.bias);
      b_name = nm;
    }
  }
  return py::make_tuple(w, w_np, w_name, b, b_np, b_name);
}

}  // namespace vx::quant
