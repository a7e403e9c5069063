// MatMul lowering: one-dimensional operands and the batched matrix product.
#include "common.h"
#include "matmul.h"

namespace vx::matmul {

// [m, k] x [k] = [m] with a constant vector B becomes [m, k] x [k, 1] = [m, 1]
// followed by a Reshape to [m], so no MatMul keeps a one-dimensional operand.
// The MatMul stays and writes a fresh tensor that the Reshape reads.
static py::tuple _p_convert_matmul_to_matmul_reshape(Ir& ir, py::list nodes, py::object quant_tab) {
  Node mm(nodes[0]);
  need(mm.n_inputs() == 2 && mm.n_outputs() >= 1);
  const std::string b = mm.input(1);
  need(ir.is_const(b));
  const Shape sa = need(ir.shape(mm.input(0)));
  const Shape sb = need(ir.shape(b));
  need(!sa.empty() && !sb.empty());
  need(sa.size() == 2 && sb.size() == 1);
  const Shape sy = need(ir.shape(mm.output(0)));
  need(!sy.empty() && is_static(sy) && prod(sy) == sa[0]);
  py::array column = reshaped(const_copy(ir, b, sb), Shape{sb[0], 1});
  py::dict attrs = reshape_attrs(ir, sy);

  store_const(ir, mm, 1, column, "_col");
  Builder g(ir);
  std::string fresh = g.op("Reshape", {In::open(), sy}, attrs, outputs(mm.output(0)));
  mm.set_output(0, fresh);
  return answer(py::list(), g.nodes());
}

void register_lowering(py::module_& m) {
  def_rule(m, "_p_convert_matmul_to_matmul_reshape", _p_convert_matmul_to_matmul_reshape);
}

}  // namespace vx::matmul
