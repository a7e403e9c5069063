// A MatMul of two feature maps as a 1x1 convolution whose weight is itself a
// feature tensor (a dynamic convolution).  In no table: a host calls it by
// name, so it checks the pattern it is handed.
//
// A 1x1 Conv with weight W [c_out, c_in, 1, 1] on X [1, c_in, h, w] is, pixel
// by pixel, W as a [c_out, c_in] matrix times the column of X there: the
// MatMul [1, 1, c_out, c_in] . [1, 1, c_in, h*w], with the elements of all
// three tensors in the same order.
#include "common.h"
#include "matmul.h"

namespace vx::matmul {

// MatMul(A, Reshape(X)) -> Reshape, A [1, 1, c_out, c_in] and X [1, c_in, h,
// w] computed tensors: Conv(X, A as [c_out, c_in, 1, 1]) writes the MatMul's
// output, now [1, c_out, h, w], which the Reshape after it takes in.  A comes
// from a Reshape of a [c_out, c_in, 1, 1] tensor (which the Conv then reads)
// or is reshaped to that.  A Reshape in front that nothing else reads goes.
static py::tuple _p_fuse_reshape_matmul_reshape_to_dynamic_conv(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 1);
  Node matmul(nodes[0]);
  need(matmul.is("MatMul") && matmul.n_inputs() == 2 && matmul.n_outputs() == 1);
  need(!over_empty(ir, matmul));
  const std::string in_1 = matmul.input(0), in_2 = matmul.input(1), out = matmul.output(0);
  const Shape in_1_shape = need(ir.shape(in_1)), in_2_shape = need(ir.shape(in_2));
  need(in_1_shape.size() == 4 && in_2_shape.size() == 4 && is_static(in_1_shape) && is_static(in_2_shape));
  need(!ir.is_const(in_1) && !ir.is_const(in_2));
  need(in_1_shape[0] == 1 && in_1_shape[1] == 1 && in_2_shape[0] == 1 && in_2_shape[1] == 1);
  const int64_t c_out = in_1_shape[2], c_in = in_2_shape[2];
  need(in_1_shape[3] == c_in);
  // Conv takes no integers
  py::object dt = ir.dtype(in_1);
  need(dt.is_none() || py::dtype::from_args(dt).kind() == 'f');

  // The feature map behind the second input.
  const Node rs_2 = need(ir.sole_producer(in_2));
  need(rs_2.is("Reshape") && rs_2.output(0) == in_2);
  const std::string conv_feature = rs_2.input(0);
  const Shape before = need(ir.shape(conv_feature));
  need(before.size() == 4 && is_static(before) && before[0] == 1 && before[1] == c_in);
  need(checked_prod(before, 2) == in_2_shape[3]);

  // The one reader, a Reshape whose target gives the same shape from the
  // Conv's layout.
  need(!ir.is_output(out));
  const Nodes next_op = ir.consumers(matmul);
  need(next_op.size() == 1 && next_op[0].is("Reshape"));
  const Node rs_out = next_op[0];
  need(rs_out.input(0) == out && rs_out.input(1) != out);
  const Shape rs_out_shape = need(ir.shape(rs_out.output(0)));
  need(!rs_out_shape.empty());
  Shape conv_out_shape = before;
  conv_out_shape[1] = c_out;
  const Shape target = need(ir.const_ints(rs_out.input(1)));
  const bool allowzero = need(ir.attr_or<int64_t>(rs_out, "allowzero", 0)) != 0;
  need(reshape_target(conv_out_shape, target, allowzero) == rs_out_shape);

  // The weight: the input of A's Reshape from [c_out, c_in, 1, 1], or A
  // reshaped to it.
  const Shape weight_require_shape{c_out, c_in, 1, 1};
  const Nodes in_1_prev = ir.producers(in_1);
  const bool bypass_1 = in_1_prev.size() == 1 && in_1_prev[0].is("Reshape") && in_1_prev[0].output(0) == in_1 &&
                        ir.shape(in_1_prev[0].input(0)) == weight_require_shape;
  const py::dict weight_form = bypass_1 ? py::dict() : reshape_attrs(ir, weight_require_shape);

  py::list op_remove, op_insert;
  // A Reshape in front goes when the MatMul alone reads it (and the new
  // weight Reshape does not read it either).
  const bool rs_2_goes = read_only_by(ir, in_2, matmul) && (in_1 != in_2 || bypass_1);
  if (rs_2_goes) op_remove.append(rs_2.py());
  std::string conv_weight;
  if (bypass_1) {
    const Node rs_1 = in_1_prev[0];
    if (read_only_by(ir, in_1, matmul) && !(rs_2_goes && rs_1.same(rs_2))) op_remove.append(rs_1.py());
    conv_weight = rs_1.input(0);
  } else {
    // names after A and the first character of the MatMul's name
    const std::string first = py::str(matmul.py().attr("name")[py::slice(0, 1, 1)]).cast<std::string>();
    conv_weight = ir.oper_name_join(in_1, "_reshape_for_" + first);
    const std::string new_shape_const_name = ir.oper_name_join(in_1, "_weight_shape_for_" + first);
    const std::string stem = in_1_prev.size() == 1 ? in_1_prev[0].name() : in_1;
    const std::string reshape_name = ir.oper_name_join(stem, "_weight_reshape");
    ir.set_const(new_shape_const_name, int64_array(weight_require_shape));
    op_insert.append(make_node("Reshape", {in_1, new_shape_const_name}, {conv_weight}, reshape_name, weight_form));
  }

  py::object conv = make_node("Conv", {conv_feature, conv_weight}, matmul.outputs(),
                              ir.oper_name_join(matmul.name(), "_dynamic_conv"),
                              kw("kernel_shape", Shape{1, 1}, "strides", Shape{1, 1}, "pads", Shape{0, 0, 0, 0},
                                 "dilations", Shape{1, 1}, "group", 1));
  ir.set_shape(out, conv_out_shape);
  op_remove.append(matmul.py());
  op_insert.append(conv);
  return answer(op_remove, op_insert);
}

void register_dynamic_conv(py::module_& m) {
  def_rule(m, "_p_fuse_reshape_matmul_reshape_to_dynamic_conv", _p_fuse_reshape_matmul_reshape_to_dynamic_conv);
}

}  // namespace vx::matmul
