// Element-wise rules: one operator the compiler lacks or handles poorly,
// replaced by another arithmetic form that writes the same output tensor.
#include "common.h"
#include "elemwise.h"

namespace vx::elemwise {

// 1 / x as Div(1, x).  The dividend is float32, or x's own type where x is
// float16 or float64 (a float32 dividend would not type-check beside them).
py::tuple _p_convert_reciprocal_to_div(Ir& ir, py::list nodes, py::object quant_tab) {
  Node rec = matched(nodes, 0);
  need(rec.n_inputs() >= 1 && rec.n_outputs() >= 1);
  const std::string x = rec.input(0);
  py::object dtype = np().attr("dtype")("float32");
  py::object xd = ir.dtype(x);
  if (!xd.is_none() && (xd.equal(np().attr("dtype")("float16")) || xd.equal(np().attr("dtype")("float64"))))
    dtype = xd;
  py::array one = np().attr("ones")(py::tuple(), "dtype"_a = dtype);
  Builder g(ir);
  g.op("Div", {one, x}, py::dict(), named(rec.name(), outputs(Strings{rec.output(0)})));
  return answer(nodes, g.nodes());
}

// x / c as x * (1 / c), the reciprocal in c's own floating type (1 / 0 is inf).
// Refused where a finite non-zero c has no finite reciprocal in that type.
py::tuple _p_convert_div_to_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  Node div = matched(nodes, 0);
  need(div.n_inputs() == 2 && div.n_outputs() >= 1);
  if (ir.is_const(div.input(0)) || !ir.is_const(div.input(1))) return refuse();
  py::array b = need(ir.get_const(div.input(1)));
  // integer division truncates, and Mul takes no bool
  if (!dtype_is(b.dtype(), "floating")) return refuse();
  py::array mult = reciprocal(b);
  // 1 / c must be finite in c's type wherever c is finite and non-zero (a
  // float16 c below about 1.5e-5, a float32 subnormal c overflow); x / 0 and
  // x * inf agree, so a divisor holding +-0 still converts
  py::object finite_nonzero = np().attr("logical_and")(np().attr("isfinite")(b), np().attr("not_equal")(b, 0));
  py::object overflow = np().attr("logical_and")(finite_nonzero, np().attr("isinf")(mult));
  need(!np().attr("any")(overflow).cast<bool>());
  Builder g(ir);
  g.op("Mul", {div.input(0), mult}, py::dict(),
       named(ir.node_name_join(div.name(), "_2mul"), outputs(div.output(0))));
  return replace(div, g.nodes());
}

// Expand(x, shape) as x * ones(shape): broadcasting the ones gives the
// expanded shape.  The shape must be a constant.
py::tuple _p_convert_expand_to_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  Node ex = matched(nodes, 0);
  need(ex.is("Expand"));
  need(ex.n_inputs() == 2 && ex.n_outputs() >= 1);
  const std::string x = ex.input(0);
  Shape target = need(ir.const_ints(ex.input(1)));
  need(ir.get_const(ex.input(1))->ndim() == 1);
  need(is_static(target) && checked_prod(target));
  // the ones take x's type, so it must be known and one that Mul takes (no bool)
  py::object dtype = need_dtype(ir, x);
  need(mul_takes(ir, dtype));
  if (auto xs = ir.shape(x)) need(broadcast(*xs, target).has_value());
  py::array ones = np().attr("ones")(py::cast(target), "dtype"_a = dtype);
  Builder g(ir);
  g.op("Mul", {x, ones}, py::dict(), named(ex.name(), outputs(ex.output(0))));
  return replace(ex, g.nodes());
}

// -x as x * -1, the -1 in x's element type (one that Mul takes at the opset).
py::tuple _p_convert_neg_to_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  Node neg = matched(nodes, 0);
  need(neg.n_inputs() >= 1 && neg.n_outputs() >= 1);
  const std::string x = neg.input(0);
  py::object dtype = need_dtype(ir, x);
  need(mul_takes(ir, dtype));
  py::array minus_one = np().attr("array")(-1).attr("astype")(dtype);
  Builder g(ir);
  g.op("Mul", {x, minus_one}, py::dict(), named(neg.name(), outputs(neg.output(0))));
  return replace(neg, g.nodes());
}

// x - c as x + (-c), the negated constant in c's own type.
py::tuple _p_convert_sub_to_add(Ir& ir, py::list nodes, py::object quant_tab) {
  Node sub = matched(nodes, 0);
  need(sub.n_inputs() == 2 && sub.n_outputs() >= 1);
  if (ir.is_const(sub.input(0)) || !ir.is_const(sub.input(1))) return refuse();
  py::array c = need(ir.get_const(sub.input(1)));
  py::array neg = np().attr("negative")(c);
  Builder g(ir);
  g.op("Add", {sub.input(0), neg}, py::dict(),
       named(ir.node_name_join(sub.name(), "_2add"), outputs(Strings{sub.output(0)})));
  return replace(sub, g.nodes());
}

// Sum(x0, ..., xn) as ((x0 + x1) + x2) + ..., the last Add writing the output.
py::tuple _p_convert_sum_to_add(Ir& ir, py::list nodes, py::object quant_tab) {
  Node sum = matched(nodes, 0);
  const int n = sum.n_inputs();
  need(n >= 2 && sum.n_outputs() >= 1);
  Builder g(ir);
  std::string acc = sum.input(0);
  for (int i = 1; i < n; ++i) {
    OpOpts opts = named(ir.node_name_join(sum.name(), "_2add" + std::to_string(i)));
    if (i == n - 1) opts.outputs = py::cast(Strings{sum.output(0)});
    acc = g.op("Add", {acc, sum.input(i)}, py::dict(), opts);
  }
  return replace(sum, g.nodes());
}

}  // namespace vx::elemwise
