// The relinking of an exchanged pair, which every swap framework shares.
#include "common.h"
#include "swap.h"

namespace vx::swap {

// For a chain inp -> A -> mid -> B -> out, B is passed as first and A as second, which leaves inp
// -> B -> new middle -> A -> out. The const references do not protect the nodes: the setters
// change them in place, so pass copies.
std::string link_swap_nodes(const Ir& ir, const Node& first, const Node& second, const std::string& inp,
                            const std::string& mid, const std::string& out) {
  for (int i = 0; i < first.n_inputs(); ++i)
    if (first.input(i) == mid) first.set_input(i, inp);
  // The middle tensor now holds the first node's result on inp, a different value from the old
  // mid, so it gets a name of its own.
  const std::string mid_new = ir.oper_name_join(mid, "_sw");
  first.set_output(0, mid_new);
  for (int i = 0; i < second.n_inputs(); ++i)
    if (second.input(i) == inp) second.set_input(i, mid_new);
  second.set_output(0, out);
  return mid_new;
}

void register_link(py::module_& m) {
  m.def(
      "_link_swap_nodes",
      [](py::object ir, py::object nodes, std::string inp, std::string mid, std::string out) -> std::string {
        if (py::len(nodes) < 2) throw py::index_error("_link_swap_nodes takes the two nodes of a pair");
        Node first(nodes[py::int_(0)]), second(nodes[py::int_(1)]);
        if (!is_node(first.py()) || !is_node(second.py())) throw py::type_error("_link_swap_nodes relinks ONNX nodes");
        // The relinking writes output 0 of both nodes, so each must already have one.
        if (first.n_outputs() < 1 || second.n_outputs() < 1)
          throw py::value_error("_link_swap_nodes: both nodes need an output");
        return link_swap_nodes(Ir(ir), first, second, inp, mid, out);
      },
      py::arg("ir"), py::arg("nodes"), py::arg("inp"), py::arg("mid"), py::arg("out"),
      "Relink two copied nodes in swapped order under a new middle tensor; returns its name.");
}

}  // namespace vx::swap
