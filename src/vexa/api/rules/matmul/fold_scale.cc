// Scales and biases folded into the batched matrix product
//   A [b, k, 1, m] . B [b, k, 1, n] = P [b, m, 1, n], then P + C ("add") or P * C ("mul").
// A Mul or Add behind the product becomes its C (or joins a C of its kind, or
// moves into the constant operand where the kinds differ); a constant Mul in
// front of the product goes into the other, constant operand or into C; a
// multiplying constant C goes into the constant operand.  The shape tests are
// in pure/fold_scale.h.
#include "common.h"
#include "matmul.h"
#include "pure/fold_scale.h"

namespace vx::matmul {

namespace {

// a * b (broadcast), in a's element type.
py::array multiplied(const py::array& a, const py::array& b) {
  return py::array(np().attr("multiply")(a, b).attr("astype")(a.dtype()));
}
py::array plus(const py::array& a, const py::array& b) {
  return py::array(np().attr("add")(a, b).attr("astype")(a.dtype()));
}

// The array filled up with leading 1s to four dimensions (at most four).
py::array filled4(const py::array& a) {
  const Shape s = need(fold::four(array_shape(a)));
  return reshaped(a, s);
}

// The value laid out for the constant operand at `idx` (a value of four or
// fewer dimensions, filled up first).
py::array mul_const(const py::array& value, int idx) { return transposed(filled4(value), fold::mul_const_perm(idx)); }

// The recorded shape of a constant whose array agrees with it.
py::array const_value(const Ir& ir, const std::string& name, Shape* shape = nullptr) {
  const Shape s = need(ir.shape(name));
  if (shape) *shape = s;
  return const_copy(ir, name, s);
}

// Give the product `name` as its third input.
void set_third(const Node& p, const std::string& name) {
  if (p.n_inputs() > 2)
    p.set_input(2, name);
  else
    p.add_input(name);
}

}  // namespace

// A Mul or Add behind the product folds into it:
//   no C:             P (op) D           -> C = D, c_type = op
//   C of that kind:   (P (op) C) (op) D  -> C = C (op) D
//   Mul into "add":   (P + C) * D        -> P*D + C*D, P*D by D in the constant operand
//   Add into "mul":   P * C + D          -> P*C by C in the constant operand, C = D, c_type "add"
// The product then writes the Mul's or Add's output.
static py::tuple _p_fuse_trazzek_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 2);
  const Node product(nodes[0]), elem(nodes[1]);
  need(product.is("Trazzek") && product.n_inputs() >= 2 && product.n_outputs() >= 1);
  need((elem.is("Mul") || elem.is("Add")) && elem.n_inputs() == 2 && elem.n_outputs() >= 1);
  need(!over_empty(ir, product));
  const std::string kind = elem.is("Mul") ? "mul" : "add";
  const std::string p_out = product.output(0);
  const int d_idx = elem.input(0) == p_out ? 1 : 0;
  // The Mul or Add reads the product once (P * P is no scale).
  need(elem.input(1 - d_idx) == p_out && elem.input(d_idx) != p_out);
  need(read_only_by(ir, p_out, elem));
  const std::string d = elem.input(d_idx);

  const Shape out_shape = need(ir.shape(p_out));
  const Shape d_shape = need(ir.shape(d));
  need(out_shape.size() == d_shape.size());
  for (size_t i = 0; i < out_shape.size(); ++i) need(!(out_shape[i] == 1 && d_shape[i] != 1));

  const std::string c = third_input(product);
  // The edits, made once every check has passed.
  std::function<void()> write;
  if (c.empty()) {
    write = [&] {
      ir.set_attr(product, "c_type", kind);
      set_third(product, d);
    };
  } else {
    const auto c_type = ir.attr<std::string>(product, "c_type");
    need(ir.is_const(c) && ir.is_const(d));
    Shape c_shape;
    const py::array c_value = const_value(ir, c, &c_shape);
    const py::array d_value = const_value(ir, d);
    if (c_type && *c_type == kind) {
      const py::array c_new = kind == "add" ? plus(c_value, d_value) : multiplied(c_value, d_value);
      need(broadcast(out_shape, array_shape(c_new)) == out_shape);
      write = [&, c_new] { store_oper_joined(ir, product, 2, c_new, "_fused"); };
    } else {
      // The kinds differ: the scale needs the one constant operand.
      const bool a_const = ir.is_const(product.input(0)), b_const = ir.is_const(product.input(1));
      need(a_const || b_const);
      if (a_const && b_const) {
        PyErr_SetString(PyExc_AssertionError,
                        ("The number of constants in " + product.name() + " should be 1.").c_str());
        throw py::error_already_set();
      }
      need(c_type && (*c_type == "add" || *c_type == "mul"));
      const int idx = a_const ? 0 : 1;
      Shape w_shape;
      const py::array w_value = const_value(ir, product.input(idx), &w_shape);
      need(out_shape.size() == 4 && w_shape.size() == 4);
      py::array c_new, w_new;
      if (*c_type == "add") {  // a Mul into an adding product
        need(!(d_shape.size() == 4 && d_shape != c_shape));
        need(fold::can_mul_mm_const(d_shape, w_shape, idx));
        c_new = multiplied(c_value, d_value);
        w_new = multiplied(w_value, mul_const(d_value, idx));
      } else {  // an Add into a multiplying product
        need(fold::can_mul_mm_const(c_shape, w_shape, idx));
        w_new = multiplied(w_value, mul_const(c_value, idx));
        c_new = py::array(d_value.attr("copy")());
      }
      need(array_shape(w_new) == w_shape && broadcast(out_shape, array_shape(c_new)) == out_shape);
      // either way the product ends adding its C
      write = [&, idx, c_new, w_new] {
        store_oper_joined(ir, product, 2, c_new, "_fused");
        store_oper_joined(ir, product, idx, w_new, "_fused");
        ir.set_attr(product, "c_type", std::string("add"));
      };
    }
  }
  write();
  product.set_output(0, elem.output(0));
  return answer(to_list({elem, product}), to_list({product.deep_copy()}));
}

// A constant Mul in front of the product:
//   a factor that varies only along k (and the batch) scales the other
//   operand just as well, when that is a constant;
//   else a factor that does not vary along k scales the result, so it goes
//   into a multiplying C (laid out [b, m, 1, 1] for A, as it is for B).
// The product then reads the Mul's input.
static py::tuple _p_fuse_mul_trazzek(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 2);
  const Node mul(nodes[0]), product(nodes[1]);
  need(mul.is("Mul") && mul.n_outputs() >= 1 && product.is("Trazzek") && product.n_inputs() >= 2);
  need(!over_empty(ir, product));
  py::tuple ec = own_attr("get_elemwise_const")(ir.raw(), mul.py());
  need(py::len(ec) == 4);
  const auto p = as<int>(ec[1]);
  need(p && (*p == 0 || *p == 1));
  const std::string mid = mul.output(0);
  need(product.input(0) == mid || product.input(1) == mid);
  // The Mul feeds one input of the product, and nothing else.
  int reads = 0;
  for (int i = 0; i < product.n_inputs(); ++i) reads += product.input(i) == mid;
  need(reads == 1 && read_only_by(ir, mid, product));
  const int f = product.input(0) == mid ? 1 : 0;  // the other operand's position
  const std::string x = mul.input(1 - *p), factor = mul.input(*p);
  // The factor does not widen the Mul's input.
  need(ir.shape(mid) && ir.shape(mid) == ir.shape(x));

  const py::array m = const_value(ir, factor);
  const Shape s = need(fold::factor_form(array_shape(m)));
  const auto w = ir.get_const(product.input(f));
  const bool weight_fold = w && (m.ndim() == 0 || m.shape(m.ndim() - 1) == 1);

  std::function<void()> write;
  if (weight_fold) {
    Shape w_shape;
    const py::array w_value = const_value(ir, product.input(f), &w_shape);
    need(broadcast(w_shape, s));
    const py::array w_new = multiplied(w_value, m);
    write = [&, w_new] { store_oper_joined(ir, product, f, w_new, "_fused"); };
  } else {
    need(s[1] == 1);
    const py::array laid = f == 1 ? transposed(reshaped(m, s), {0, 3, 2, 1}) : m;
    const std::string c = third_input(product);
    const Shape out_shape = need(ir.shape(product.output(0)));
    if (!c.empty()) {
      // A scale of the result joins a multiplying C only.
      const auto c_type = ir.attr<std::string>(product, "c_type");
      need(c_type && *c_type == "mul" && ir.is_const(c));
      const py::array c_new = multiplied(const_value(ir, c), laid);
      need(broadcast(out_shape, array_shape(c_new)) == out_shape);
      write = [&, c_new] { store_oper_joined(ir, product, 2, c_new, "_fused"); };
    } else {
      need(broadcast(out_shape, array_shape(laid)) == out_shape);
      write = [&, laid] {
        // The factor becomes C: under its own name unless something else reads it.
        const std::string name = oper_joined_slot(ir, mul, *p, "_fused");
        ir.set_const(name, laid);
        set_third(product, name);
        ir.set_attr(product, "c_type", std::string("mul"));
      };
    }
  }
  write();
  product.set_input(1 - f, x);
  return answer(to_list({mul}), py::list());
}

// A multiplying constant C goes into the constant operand: C [b, m, 1, 1] as
// [b, 1, 1, m] into A, C [b, 1, 1, n] into B; the product keeps A and B.
static py::tuple _p_fuse_trazzek_const_mul(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 1);
  const Node p(nodes[0]);
  if (!p.is("Trazzek") || third_input(p).empty()) return refuse();
  need(!over_empty(ir, p));
  const auto c_type = ir.attr<std::string>(p, "c_type");
  if (!c_type || *c_type != "mul") return refuse();
  const int w = ir.is_const(p.input(0)) ? 0 : 1;
  need(ir.is_const(p.input(w)) && ir.is_const(p.input(2)));
  for (int i = 0; i < p.n_inputs(); ++i) {
    const auto s = ir.shape(p.input(i));
    need(s && !s->empty());
  }
  Shape ws, cs;
  const py::array w_value = const_value(ir, p.input(w), &ws);
  const py::array c_value = const_value(ir, p.input(2), &cs);
  need(fold::c_folds_into(cs, ws, w));
  const py::array w_new = multiplied(w_value, reshaped(c_value, {cs[0], 1, 1, w == 0 ? cs[1] : cs[3]}));
  need(array_shape(w_new) == ws);

  const Node p2 = p.deep_copy();
  const std::string slot = oper_joined_slot(ir, p, w, "_fused");
  ir.set_const(slot, w_new);
  p2.set_input(w, slot);
  p2.py().attr("input").attr("pop")(2);
  return answer(to_list({p}), to_list({p2}));
}

void register_fold_scale(py::module_& m) {
  def_rule(m, "_p_fuse_trazzek_mul", _p_fuse_trazzek_mul,
           "Fold a Mul or Add behind the batched matrix product into its third input or constant operand.");
  def_rule(m, "_p_fuse_trazzek_const_mul", _p_fuse_trazzek_const_mul,
           "Fold the multiplying constant third input of the batched matrix product into its constant operand.");
  def_rule(m, "_p_fuse_mul_trazzek", _p_fuse_mul_trazzek,
           "Fold a constant Mul in front of the batched matrix product into its other operand or third input.");
}

}  // namespace vx::matmul
