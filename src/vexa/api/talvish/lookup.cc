// The skip test and the weight and bias lookups of the bias correction.
#include "layer_feed.h"
#include "talvish.h"

namespace vx::talvish {

bool weighted(py::handle node) {
  const std::string op = type_of(node);
  return op == "Conv" || op == "ConvTranspose" || op == "Gemm";
}

// A model input, a reader without a session, or readers that all start with
// an operator whose output values are a selection of its input values: no
// correction pass for the tensor.
bool can_skip(py::object self, py::object i_name, py::object sesses, py::object sesses_id, py::object ir_layers,
              py::object next_ids) {
  if (contains(self.attr("ir").attr("inputs"), i_name)) return true;
  const size_t n = py::len(sesses);
  if (n != py::len(next_ids[i_name])) return true;
  py::object pass_through = own_attr("no_change_node");
  for (size_t i = 0; i < n; ++i) {
    py::object node = layer_node(ir_layers[at(sesses_id, static_cast<py::ssize_t>(i))]);
    if (!contains(pass_through, py::str(type_of(node)))) return false;
  }
  return true;
}

// The weight is the constant at input 1 or 0 of the layer's node, the bias
// the one at input 2 (a copy of the working graph's array, which the
// correction edits); a later record that matches replaces an earlier one.
py::tuple get_w_b(py::object self, py::object model) {
  import("onnx.numpy_helper");  // imported at each call, not used further
  py::object copy = own_attr("copy").attr("deepcopy")(model);
  py::object node = layer_node(copy);
  return quant::weight_and_bias(self.attr("ir"), node, copy.attr("graph").attr("initializer"), {.bias = true});
}

py::dict gen_best_wb(py::object self, py::object layer, py::object sess, py::object inputs_data_f,
                     py::object inputs_data_q, py::object i_name, py::object i_par, py::object pbar) {
  py::dict wb_feed;
  py::object node = layer_node(layer);
  if (!weighted(node)) return wb_feed;
  py::tuple found = self.attr("_get_w_b")(layer);
  if (py::len(found) != 6) throw py::value_error(fmt("_get_w_b gave {} values, six expected", py::len(found)));
  if (found[0].is_none()) return wb_feed;
  py::object ir = self.attr("ir"), tab = self.attr("quant_tab");
  py::object fake_tensor = own_attr("fake_tensor");
  py::object w_par = tab[found[2]];
  wb_feed[found[2]] = fake_tensor(found[1], w_par, node, ir);
  if (found[3].is_none()) return wb_feed;
  if (truthy(sess)) own_attr("cal_bias")(ir, node, tab);
  py::object b_par = tab[found[5]];
  wb_feed[found[5]] = fake_tensor(found[4], b_par, node, ir);
  return wb_feed;
}

}  // namespace vx::talvish
