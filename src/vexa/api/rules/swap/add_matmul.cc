// An Add of a constant before a MatMul by a constant, (x + c)·W or W·(x + c),
// becomes x·W + c·W (or W·x + W·c): the MatMul first, then an Add of the
// product of the two constants, computed once here.  In no table: a host
// calls it directly, so it checks the pair it is handed.
#include "common.h"
#include "patterns.h"
#include "swap.h"

namespace vx::swap {

py::tuple _p_swap_add_matmul(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes pair = matched(nodes, {"Add", "MatMul"});
  const Node& add = pair[0];
  const Node& matmul = pair[1];
  need(add.n_inputs() == 2 && matmul.n_inputs() == 2);
  const std::string sum = add.output(0);
  // The MatMul alone reads the sum, and nothing outside does.
  const Nodes readers = ir.consumers(sum);
  need(readers.size() == 1 && readers[0].same(matmul) && !ir.is_output(sum) && !ir.is_output(matmul.output(0)));
  for (const Node& n : ir.consumers(matmul)) need(!n.is("Mul"));

  const int add_c = ir.is_const(add.input(0)) ? 0 : 1, add_d = 1 - add_c;
  const int mm_c = ir.is_const(matmul.input(0)) ? 0 : 1, mm_d = 1 - mm_c;
  need(ir.is_const(add.input(add_c)) && ir.is_const(matmul.input(mm_c)));
  need(matmul.input(mm_d) == sum && add.input(add_d) != sum);
  const py::array c = need(ir.get_const(add.input(add_c)));
  const py::array w = need(ir.get_const(matmul.input(mm_c)));

  // The product sums over the last axis of x + c (W second) or its
  // second-to-last (W first): x must have that axis whole, since x·W sums x
  // alone; c may be broadcast along it and is widened first.
  const Shape x_shape = need(ir.shape(add.input(add_d))), s_shape = need(ir.shape(sum));
  const size_t axis_back = mm_c == 1 ? 1 : 2;
  need(x_shape.size() >= axis_back && s_shape.size() >= axis_back);
  need(x_shape[x_shape.size() - axis_back] == s_shape[s_shape.size() - axis_back]);
  need(static_cast<size_t>(c.ndim()) >= axis_back && w.ndim() >= (mm_c == 1 ? 2 : 1));
  const Shape c_shape(c.shape(), c.shape() + c.ndim()), w_shape(w.shape(), w.shape() + w.ndim());
  py::object c_wide = c;
  const size_t k = c_shape.size() - axis_back;
  if (c_shape[k] == 1) {
    Shape reps(c_shape.size(), 1);
    reps[k] = mm_c == 1 ? w_shape[w_shape.size() - 2] : w_shape.back();
    c_wide = np().attr("tile")(c, py::cast(reps));
  }
  const py::object fused = mm_c == 1 ? np().attr("matmul")(c_wide, w) : np().attr("matmul")(w, c_wide);

  // No refusal from here on.
  py::list copies = import("copy").attr("deepcopy")(py::list(nodes));
  const Node new_add(copies[py::int_(0)]), new_matmul(copies[py::int_(1)]);
  new_matmul.set_input(mm_d, add.input(add_d));
  const std::string middle = ir.oper_name_join(sum, "_swap_matmul");
  new_matmul.set_output(0, middle);
  const std::string fused_name = ir.oper_name_join(add.input(add_c), "_matmul_fuse");
  ir.set_const(fused_name, fused);
  new_add.set_input(add_c, fused_name);
  new_add.set_input(add_d, middle);
  new_add.set_output(0, matmul.output(0));
  return answer(nodes, to_list({new_add, new_matmul}));
}

}  // namespace vx::swap
