// Element-wise rules: boolean And and Where computed in float arithmetic.
// For operands that hold 0 and 1, a and b equals a * b, and where(b, x, y)
// equals (x - y) * b + y.
#include "common.h"
#include "elemwise.h"

namespace vx::elemwise {

// The ONNX element-type code of a numpy type, as a plain integer (the
// host's to_tensor_type raises KeyError for a type without one).
static int tensor_type(py::handle dtype) {
  return py::int_(host_attr("vexa.api.wendrel", "to_tensor_type")(dtype)).cast<int>();
}

static py::object float32() { return np().attr("dtype")("float32"); }

// A Cast that reads what `node` writes, when it is the only reader and that
// tensor is no graph output, and its own output type is known: a boolean or
// a number.  The rewrite then writes the Cast's output in its place.
static std::optional<Node> absorbed_cast(const Ir& ir, const Node& node) {
  Nodes next = ir.consumers(node);
  if (next.size() != 1 || !next[0].is("Cast") || ir.is_output(node.output(0))) return std::nullopt;
  py::object d = ir.dtype(next[0].output(0));
  if (!dtype_is(d, "bool_") && !dtype_is(d, "number")) return std::nullopt;
  return next[0];
}

// A boolean And (Cast of its result included, where there is one) as a
// float32 Mul of the operands cast to float, cast back to the type expected
// at the output.  Two constant operands are folded into a constant.
py::tuple _p_cvt_bool_and_to_fp_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  Node op = matched(nodes, 0);
  need(op.n_inputs() == 2 && op.n_outputs() == 1);
  for (const std::string& in : op.inputs()) need(dtype_is(ir.dtype(in), "bool_"));
  if (ir.is_const(op.input(0)) && ir.is_const(op.input(1))) {
    py::array a = need(ir.get_const(op.input(0)));
    py::array b = need(ir.get_const(op.input(1)));
    // the output becomes a constant, which nothing may write besides the And
    need(ir.producers(op.output(0)).size() == 1);
    ir.set_const(op.output(0), np().attr("logical_and")(a, b));
    return replace(op, py::list());
  }
  py::list remove;
  remove.append(op.py());
  std::string out = op.output(0);
  if (std::optional<Node> cast = absorbed_cast(ir, op)) {
    out = cast->output(0);
    remove.append(cast->py());
  }
  py::object out_dtype = need_dtype(ir, out);
  const int to = tensor_type(out_dtype);

  Builder g(ir);
  std::vector<In> fp;
  for (const std::string& in : op.inputs()) {
    if (ir.is_const(in))
      fp.emplace_back(py::array(need(ir.get_const(in)).attr("astype")("float32")));
    else
      fp.emplace_back(g.op("Cast", {in}, kw("to", tensor_type(float32()))));
  }
  const std::string prod_out = g.op("Mul", fp, py::dict(), named(ir.node_name_join(op.name(), "_2fp_mul")));
  g.op("Cast", {prod_out}, kw("to", to), outputs(out));
  return answer(remove, g.nodes());
}

// A Cast to bool feeding an And with a constant operand: the Cast's own
// input, cast to float32, times the constant as 0.0 / 1.0, cast to the type
// expected at the output (the And's, or that of a single Cast after it,
// which is absorbed).  Exact for 0/1-valued inputs, the masks it serves.
py::tuple _p_cvt_and_to_fp_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  Node op = matched(nodes, 0);
  need(op.is("And"));
  ElemConst k = need(elemwise_const(ir, op));
  need(op.n_outputs() == 1);
  py::array c = need(ir.get_const(k.c_name));
  need(dtype_is(ir.dtype(op.input(0)), "bool_"));
  const Node cast_in = need(ir.sole_producer(k.v_name));
  need(cast_in.is("Cast") && cast_in.n_inputs() >= 1);
  const std::string src = cast_in.input(0);
  py::object src_dtype = ir.dtype(src);

  std::string out = op.output(0);
  std::optional<Node> cast_out = absorbed_cast(ir, op);
  if (cast_out) out = cast_out->output(0);
  // looked up before anything is written: a type without a code raises here
  const int to = tensor_type(ir.dtype(out));

  py::list remove;
  // a Cast whose result is read elsewhere too stays for those readers
  if (!ir.shared(k.v_name, op)) remove.append(cast_in.py());
  remove.append(op.py());
  if (cast_out) remove.append(cast_out->py());

  if (!src_dtype.is_none() && !dtype_is(src_dtype, "floating"))
    log::w("The 'fuse_cast_and_where' rule is able, but the input dtype cast from " +
           py::str(src_dtype).cast<std::string>() + " to bool will be skipped, which may cause precision issue");
  Builder g(ir);
  const std::string fp = g.op("Cast", {src}, kw("to", tensor_type(float32())));
  const std::string prod_out = g.op("Mul", {fp, py::array(c.attr("astype")("float32"))}, py::dict(),
                                    named(ir.node_name_join(op.name(), "_2fp_add")));
  g.op("Cast", {prod_out}, kw("to", to), outputs(out));
  return answer(remove, g.nodes());
}

// Whether any element of the constant `name` is infinite or NaN.
static bool non_finite(const Ir& ir, const std::string& name) {
  auto a = ir.get_const(name);
  if (!a || !dtype_is(a->dtype(), "number")) return false;
  return !truthy(np().attr("all")(np().attr("isfinite")(*a)));
}

// where(B, X, Y) with B of 0s and 1s as (X - Y) * B + Y, B cast to X's type;
// with X a constant 0 as (1 - B) * Y.  Targets that run Where themselves
// keep it.  Where a softmax reads the result, the new nodes are kept from
// later conversions (op_convert_stop).
py::tuple _p_convert_where_to_sub_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  need(!truthy(quant_tab));
  const std::string target = ir.npu_target();
  for (const char* t : {"m6", "j4", "j5", "z8", "z9"}) need(target != t);
  Node nod = matched(nodes, 0);
  need(nod.is("Where"));
  need(nod.n_inputs() == 3 && nod.n_outputs() >= 1);
  const std::string b = nod.input(0), x = nod.input(1), y = nod.input(2), out = nod.output(0);
  const std::string name = nod.name();
  const Shape o_shape = need(ir.shape(out));
  need(o_shape.size() != 2 && o_shape.size() != 3);
  need(!(o_shape.size() > 4 && o_shape[0] == 1));
  py::object x_dtype = need_dtype(ir, x);
  need(mul_takes(ir, x_dtype));
  // an infinite fill (a -inf mask) would give NaN through the products
  need(!non_finite(ir, x) && !non_finite(ir, y));
  const int to = tensor_type(x_dtype);

  // the zero form drops X, so X must not widen the output
  bool zero = false;
  if (auto cx = ir.get_const(x); cx && truthy(np().attr("all")(cx->attr("__eq__")(0)))) {
    auto bs = ir.shape(b);
    auto ys = ir.shape(y);
    if (bs && ys) {
      auto by = broadcast(*bs, Shape{1});
      zero = by && broadcast(*by, *ys) == o_shape;
    }
  }

  const std::string b_fp = ir.node_name_join(b, "_float_" + name);
  py::list add;
  add.append(make_node("Cast", {b}, {b_fp}, ir.node_name_join(name, "_cast"), kw("to", to)));
  const std::string sub_out = ir.node_name_join(out, "_sub");
  if (zero) {
    const std::string one = ir.node_name_join(name, "_sub_const");
    py::object sub = make_node("Sub", {one, b_fp}, {sub_out}, ir.node_name_join(name, "_sub"));
    py::object mul = make_node("Mul", {sub_out, y}, {out}, ir.node_name_join(name, "_mul"));
    ir.set_const(one, np().attr("array")(py::make_tuple(1), "dtype"_a = x_dtype));
    add.append(sub);
    add.append(mul);
    return answer(nodes, add);
  }
  const std::string mul_out = ir.node_name_join(out, "_mul");
  py::object sub = make_node("Sub", {x, y}, {sub_out}, ir.node_name_join(name, "_sub"));
  py::object mul = make_node("Mul", {b_fp, sub_out}, {mul_out}, ir.node_name_join(name, "_mul"));
  py::object sum = make_node("Add", {mul_out, y}, {out}, ir.node_name_join(name, "_add"));
  add.append(sub);
  add.append(mul);
  add.append(sum);
  py::tuple found = host_attr("vexa.api.ir_utils", "get_connected_node")(
      ir.raw(), nod.py(), py::cast(Strings{"Softmax", "exSoftmax13"}));
  if (truthy(found[py::int_(0)])) {
    py::object stop = ir.raw().attr("op_convert_stop");
    for (py::handle n : std::vector<py::object>{sub, mul, sum}) stop.attr("append")(n.attr("name"));
  }
  return answer(nodes, add);
}

}  // namespace vx::elemwise
