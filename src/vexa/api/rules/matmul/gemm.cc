// Gemm rules: Gemm lowered to the batched matrix product; constant Add and
// Mul folded into a Gemm or MatMul; a Transpose before a Gemm and a Gather
// after it folded into its constant weight.
//
// Gemm: Y = alpha * A' B' + beta * C, A' = A or its transpose [m, k], B' = B
// or its transpose [k, n], C broadcast to [m, n].
#include <algorithm>

#include "common.h"
#include "matmul.h"

namespace vx::matmul {

struct GemmAttrs {
  double alpha, beta;
  bool trans_a, trans_b;
};

// The Gemm's attributes, ONNX's defaults for the absent ones.
static GemmAttrs gemm_attrs(const Ir& ir, const Node& gemm) {
  return {need(ir.attr_or<double>(gemm, "alpha", 1.0)), need(ir.attr_or<double>(gemm, "beta", 1.0)),
          need(ir.attr_or<int64_t>(gemm, "transA", 0)) != 0, need(ir.attr_or<int64_t>(gemm, "transB", 0)) != 0};
}

// A scale (alpha, beta) as a 0-d array of the element type of the data it
// multiplies: that type where it is floating, float32 otherwise.
static py::array scale_of(const Ir& ir, const std::string& data, double value) {
  py::object dt = ir.dtype(data);
  const bool floating = !dt.is_none() && truthy(np().attr("issubdtype")(dt, np().attr("floating")));
  return np().attr("array")(value, "dtype"_a = floating ? dt : py::object(np().attr("dtype")("float32")));
}

// v * factor in v's own element type (numpy would make a 0-d array float64).
static py::array scaled_by(const py::array& v, double factor) {
  return py::array(v.attr("__mul__")(factor).attr("astype")(v.dtype()));
}

// A Gemm as one batched matrix product [1, k, 1, m] . [1, k, 1, n] = [1, m, 1, n]
// with Transpose and Reshape glue, the last Reshape writing the Gemm's output.
// Constant operands are transposed, scaled and reshaped in the constant.
// alpha folds into a constant A or B, else it is the product's third input
// ("mul") and C follows as an Add.  beta scales C.  A constant B goes first
// (swap mode 2, the result transposed back by [0, 3, 2, 1]); a single-row
// Gemm under static shapes also exchanges the operands (swap mode 1), which
// needs no Transpose after the product.  C follows either exchange.
static py::tuple _p_convert_gemm_by_trazzek(Ir& ir, py::list nodes, py::object quant_tab) {
  Node gemm(nodes[0]);
  need(gemm.n_inputs() >= 2 && gemm.n_outputs() >= 1);
  need(!over_empty(ir, gemm));
  GemmAttrs at = gemm_attrs(ir, gemm);
  const std::string a = gemm.input(0), b = gemm.input(1), c = third_input(gemm);
  const Shape sa = need(ir.shape(a)), sb = need(ir.shape(b));
  need(sa.size() == 2 && sb.size() == 2 && is_static(sa) && is_static(sb));
  const int64_t m = at.trans_a ? sa[1] : sa[0];
  const int64_t k = at.trans_b ? sb[1] : sb[0];
  const int64_t n = at.trans_b ? sb[0] : sb[1];
  std::optional<Shape> sc;
  if (!c.empty()) {
    sc = need(ir.shape(c));
    need(sc->size() <= 2 && is_static(*sc));
  }
  const bool a_const = ir.is_const(a), b_const = ir.is_const(b);
  const bool c_const = !c.empty() && ir.is_const(c);

  // Every constant's new layout, worked out before the first write.
  std::optional<py::array> a_value, b_value, c_value;
  double alpha = at.alpha;
  auto fold_alpha = [&](py::array v) {
    if (alpha == 1.0) return v;
    need(is_floating(v));
    alpha = 1.0;
    return scaled_by(v, at.alpha);
  };
  if (a_const) {
    py::array v = const_copy(ir, a, sa);
    if (!at.trans_a) v = transposed(v, Perm{1, 0});
    a_value = reshaped(fold_alpha(v), Shape{1, k, 1, m});
  }
  if (b_const) {
    py::array v = const_copy(ir, b, sb);
    if (at.trans_b) v = transposed(v, Perm{1, 0});
    b_value = reshaped(fold_alpha(v), Shape{1, k, 1, n});
  }
  const int swap = b_const ? 2 : (m == 1 && n != 1 && !ir.dynamic_shapes()) ? 1 : 0;
  // C in the product's layout: [c0, c1] (padded in front) as [1, c0, 1, c1],
  // transposed by [0, 3, 2, 1] after an exchange, times beta.  A scalar C is
  // only scaled.
  const Shape c_target = sc && !sc->empty() ? Shape{1, sc->size() == 2 ? (*sc)[0] : 1, 1, sc->back()} : Shape{};
  if (c_const) {
    py::array v = const_copy(ir, c, *sc);
    if (!sc->empty()) {
      v = reshaped(v, c_target);
      if (swap) v = transposed(v, Perm{0, 3, 2, 1});
    }
    if (at.beta != 1.0) need(is_floating(v));
    c_value = at.beta == 1.0 ? v : scaled_by(v, at.beta);
  }
  // Scales built as nodes need floating data.
  const bool alpha_node = alpha != 1.0, beta_node = !c.empty() && !c_const && at.beta != 1.0;
  if (alpha_node || beta_node) {
    py::object dt = ir.dtype(alpha_node ? a : c);
    need(dt.is_none() || truthy(np().attr("issubdtype")(dt, np().attr("floating"))));
  }
  const py::dict a_form = a_const ? py::dict() : reshape_attrs(ir, Shape{1, k, 1, m});
  const py::dict b_form = b_const ? py::dict() : reshape_attrs(ir, Shape{1, k, 1, n});
  const py::dict c_form = !c.empty() && !c_const && !c_target.empty() ? reshape_attrs(ir, c_target) : py::dict();
  const py::dict y_form = reshape_attrs(ir, Shape{m, n});

  // The rewrite: constants first (each under a fresh name where another node,
  // or another input of the Gemm, still reads the old value).
  std::string a_in = a, b_in = b, c_in = c;
  if (a_value) {
    a_in = oper_joined_slot(ir, gemm, 0, "_trazzek");
    ir.set_const(a_in, *a_value);
  }
  if (b_value) {
    b_in = oper_joined_slot(ir, gemm, 1, "_trazzek");
    ir.set_const(b_in, *b_value);
  }
  if (c_value) {
    c_in = oper_joined_slot(ir, gemm, 2, "_trazzek");
    ir.set_const(c_in, *c_value);
  }
  Builder g(ir);
  // _reshape_C: the tensor that stands for beta * C in the product's layout.
  auto _reshape_C = [&]() -> std::string {
    if (c_const) return c_in;
    std::string t = c;
    if (!c_target.empty()) {
      t = g.op("Reshape", {t, int64_array(c_target)}, c_form);
      if (swap) t = g.op("Transpose", {t}, kw("perm", Perm{0, 3, 2, 1}));
    }
    if (at.beta != 1.0) t = g.op("Mul", {t, scale_of(ir, c, at.beta)});
    return t;
  };
  if (!a_const) {
    std::string t = at.trans_a ? a : g.op("Transpose", {a}, kw("perm", Perm{1, 0}));
    a_in = g.op("Reshape", {t, int64_array(Shape{1, k, 1, m})}, a_form);
  }
  if (!b_const) {
    std::string t = at.trans_b ? g.op("Transpose", {b}, kw("perm", Perm{1, 0})) : b;
    b_in = g.op("Reshape", {t, int64_array(Shape{1, k, 1, n})}, b_form);
  }
  std::string first = a_in, second = b_in;
  if (swap) std::swap(first, second);

  std::vector<In> ins{first, second};
  py::dict attrs;
  bool post_add = false;
  if (alpha == 1.0) {
    if (!c.empty()) {
      ins.emplace_back(_reshape_C());
      attrs["c_type"] = "add";
    }
  } else {
    ins.emplace_back(scale_of(ir, a, alpha));
    attrs["c_type"] = "mul";
    post_add = !c.empty();
  }
  OpOpts product;
  product.name = py::str(gemm.name());
  product.outputs_ref = py::str(gemm.output(0));
  std::string cur = g.op("Trazzek", ins, attrs, product);
  if (post_add) cur = g.op("Add", {cur, _reshape_C()});
  if (swap == 2) cur = g.op("Transpose", {cur}, kw("perm", Perm{0, 3, 2, 1}));
  g.op("Reshape", {cur, int64_array(Shape{m, n})}, y_form, outputs(gemm.outputs()));
  py::list remove;
  remove.append(gemm.py());
  return answer(remove, g.nodes());
}

// Gemm followed by an Add of a constant: the constant joins C (becomes C, or
// is summed into a constant C), since beta is 1; the Gemm then writes the
// Add's output.
static py::tuple _p_fuse_add_into_gemm(Ir& ir, py::list nodes, py::object quant_tab) {
  Node gemm(nodes[0]), add(nodes[1]);
  need(gemm.n_inputs() >= 2 && gemm.n_outputs() >= 1 && add.n_inputs() == 2 && add.n_outputs() >= 1);
  need(!over_empty(ir, gemm));
  const std::string y = gemm.output(0);
  need(add.input(0) == y || add.input(1) == y);
  const std::string d = add.input(0) == y ? add.input(1) : add.input(0);
  need(ir.is_const(d));
  need(gemm_attrs(ir, gemm).beta == 1.0);
  need(read_only_by(ir, y, add));
  const Shape out = need(ir.shape(y));
  need(out.size() == 2);
  const py::array dv = need(ir.get_const(d));
  auto fits = [&](const Shape& s) { return s.size() <= 2 && broadcast(out, s) == out; };
  Shape dshape(dv.shape(), dv.shape() + dv.ndim());
  need(fits(dshape));

  if (gemm.n_inputs() > 2) {
    const std::string c = gemm.input(2);
    need(ir.is_const(c));
    const py::array cv = need(ir.get_const(c));
    py::array sum = np().attr("add")(cv, dv);
    need(fits(Shape(sum.shape(), sum.shape() + sum.ndim())));
    const std::string slot = oper_joined_slot(ir, gemm, 2, "_add");
    ir.set_const(slot, sum);
    if (slot != c) gemm.set_input(2, slot);
    own_attr("clean_min_max")(quant_tab, slot);
  } else {
    gemm.add_input(d);
  }
  gemm.set_output(0, add.output(0));
  py::list remove;
  remove.append(add.py());
  return answer(remove, py::list());
}

// Whether a constant of shape `c` varies at most along the last axis.
static bool along_last_axis(const Shape& c) { return c.empty() || prod(c, 0, c.size() - 1) == 1; }

// A Mul by a constant folded into the weight of the product next to it:
// before a Gemm (the Mul feeds A or B), or after a MatMul.  Only the exact
// cases fold: one value; before a Gemm with transA 0 and transB 1 whose
// weight is B, a constant along the weight's last axis (the contracted one);
// after a MatMul whose weight is input 1, a constant along its last axis (the
// output columns).
static py::tuple _p_fuse_mul_into_gemm(Ir& ir, py::list nodes, py::object quant_tab) {
  const bool mul_first = Node(nodes[0]).is("Mul");
  Node mul(nodes[mul_first ? 0 : 1]), gemm(nodes[mul_first ? 1 : 0]);
  need(mul.n_inputs() == 2 && mul.n_outputs() >= 1 && gemm.n_inputs() >= 2 && gemm.n_outputs() >= 1);
  need(!over_empty(ir, gemm));
  const int c_idx = ir.is_const(mul.input(0)) ? 0 : ir.is_const(mul.input(1)) ? 1 : -1;
  need(c_idx >= 0);
  const int v_idx = 1 - c_idx;
  const std::string w_name = ir.is_const(gemm.input(1)) ? gemm.input(1) : gemm.input(0);
  const int w_pos = w_name == gemm.input(1) ? 1 : 0;
  const py::array weight = need(ir.get_const(w_name));
  const py::array c_mul = need(ir.get_const(mul.input(c_idx)));
  const Shape ws(weight.shape(), weight.shape() + weight.ndim());
  const Shape cs(c_mul.shape(), c_mul.shape() + c_mul.ndim());

  // The bypassed tensor must be read inside the pattern only, and the Mul
  // must keep the shape of its variable input.
  const std::string bypassed = mul_first ? mul.output(0) : gemm.output(0);
  const Node reader = mul_first ? gemm : mul;
  need(read_only_by(ir, bypassed, reader));
  need(mul.input(v_idx) != mul.input(c_idx));
  const Shape vs = need(ir.shape(mul.input(v_idx)));
  need(ir.shape(mul.output(0)) == vs);
  int gemm_v_idx = 0;
  if (mul_first) {
    gemm_v_idx = w_pos == 0 ? 1 : 0;
    need(gemm.input(gemm_v_idx) == mul.output(0));
    need(gemm.input(w_pos) != mul.output(0) && (gemm.n_inputs() < 3 || gemm.input(2) != mul.output(0)));
  } else {
    need(mul.input(v_idx) == gemm.output(0));
  }
  bool exact = c_mul.size() == 1;
  if (!exact && along_last_axis(cs)) {
    if (mul_first) {
      const GemmAttrs at = gemm_attrs(ir, gemm);
      exact = gemm.is("Gemm") && w_pos == 1 && !at.trans_a && at.trans_b;
    } else {
      exact = w_pos == 1;
    }
  }
  need(exact);
  need(broadcast(ws, cs) == ws);
  py::array scaled = np().attr("multiply")(weight, c_mul);

  const std::string slot = oper_joined_slot(ir, gemm, w_pos, "_mul");
  ir.set_const(slot, scaled);
  if (slot != w_name) gemm.set_input(w_pos, slot);
  own_attr("clean_min_max")(quant_tab, slot);
  if (mul_first)
    gemm.set_input(gemm_v_idx, mul.input(v_idx));
  else
    gemm.set_output(0, mul.output(0));
  py::list remove;
  remove.append(mul.py());
  return answer(remove, py::list());
}

// Transpose -> Reshape -> Gemm (A), with a Transpose that keeps axis 0 first:
// it only reorders the elements of each row of A (along K), so the inverse
// reordering of B's rows removes it.  Row k of the Transpose's output row and
// row k' of its input row hold the same element; new row k' of B is old row k.
static py::tuple _p_fuse_transpose_into_gemm(Ir& ir, py::list nodes, py::object quant_tab) {
  Node tp(nodes[0]), rs(nodes[1]), gemm(nodes[2]);
  need(tp.n_inputs() >= 1 && tp.n_outputs() >= 1 && rs.n_inputs() >= 2 && rs.n_outputs() >= 1);
  need(gemm.n_inputs() >= 2 && gemm.n_outputs() >= 1);
  need(!over_empty(ir, gemm));
  need(rs.input(0) == tp.output(0) && gemm.input(0) == rs.output(0));
  need(read_only_by(ir, tp.output(0), rs) && read_only_by(ir, rs.output(0), gemm));
  const std::string c = third_input(gemm);
  need(c.empty() || ir.is_const(c));
  const GemmAttrs at = gemm_attrs(ir, gemm);
  need(at.alpha == 1.0 && (c.empty() || at.beta == 0.0 || at.beta == 1.0) && !at.trans_a && !at.trans_b);
  const Perm perm = need(ir.attr<std::vector<int64_t>>(tp, "perm"));
  need(!perm.empty() && perm[0] == 0 && is_perm(perm));
  const Perm inv = need(inverse(perm));
  const Shape out = need(ir.shape(tp.output(0)));
  const std::string b = gemm.input(1);
  const Shape sb = need(ir.shape(b));
  need(out.size() == perm.size() && sb.size() == 2 && is_static(out) && is_static(sb));
  Shape row = out;
  row[0] = 1;
  need(checked_prod(row) == sb[0]);
  // The Reshape must still write [M, K] from the untransposed input: a 0 in its
  // target past the first axis would copy a dimension that the Transpose moved.
  const std::vector<int64_t> target = need(ir.const_ints(rs.input(1)));
  const bool allowzero = ir.attr_or<int64_t>(rs, "allowzero", 0).value_or(0) != 0;
  for (size_t i = 1; i < target.size(); ++i) need(target[i] != 0 || allowzero);

  py::array w = const_copy(ir, b, sb);
  Shape view = row;
  view.push_back(sb[1]);
  Perm order = inv;
  order.push_back(static_cast<int64_t>(inv.size()));
  py::array reordered = reshaped(transposed(reshaped(w, view), order), sb);

  store_oper_joined(ir, gemm, 1, reordered, "_rows");
  rs.set_input(0, tp.input(0));
  py::list remove;
  remove.append(tp.py());
  return answer(remove, py::list());
}

// Gemm -> Reshape -> Gather, the Reshape splitting or merging only the
// dimensions in front of the gathered axis and the Gather keeping the shape:
// the gather of the Gemm's columns is applied once to B (and C), so the Gemm
// gives its columns in gathered order and the Reshape writes the Gather's
// output.
static py::tuple _p_replace_gemm_reshape_gather_to_gemm_reshape(Ir& ir, py::list nodes, py::object quant_tab) {
  Node gemm(nodes[0]), rs(nodes[1]), gather(nodes[2]);
  need(gemm.n_inputs() >= 2 && gemm.n_outputs() >= 1 && rs.n_inputs() >= 1 && rs.n_outputs() >= 1);
  need(gather.n_inputs() >= 2 && gather.n_outputs() >= 1);
  need(!over_empty(ir, gemm));
  need(rs.input(0) == gemm.output(0) && gather.input(0) == rs.output(0));
  need(read_only_by(ir, gemm.output(0), rs) && read_only_by(ir, rs.output(0), gather));
  const Shape gemm_out = need(ir.shape(gemm.output(0)));
  const Shape rs_out = need(ir.shape(rs.output(0)));
  const Shape gather_out = need(ir.shape(gather.output(0)));
  const int64_t axis = need(ir.attr_or<int64_t>(gather, "axis", 0));
  need(gemm_out.size() == 2);

  // Whether the Reshape only splits or merges the dimensions in front of the
  // axis, keeping the gathered dimension and those behind it.
  auto _is_split_or_merge_before_axis = [](Shape in, const Shape& out, Shape gathered, int64_t ax) {
    if (out != gathered) return false;
    auto pos = norm_axis(ax, static_cast<int64_t>(gathered.size()));
    if (!pos) return false;
    if (std::find(in.begin(), in.end(), gathered[static_cast<size_t>(*pos)]) == in.end()) return false;
    if (in.size() < gathered.size()) in = pad_left(in, gathered.size());
    else gathered = pad_left(gathered, in.size());
    const int64_t len = static_cast<int64_t>(in.size());
    const size_t at = static_cast<size_t>(ax < 0 ? ax + len : ax);
    if (at >= in.size() || in[at] != gathered[at]) return false;
    if (!std::equal(in.begin() + static_cast<std::ptrdiff_t>(at) + 1, in.end(),
                    gathered.begin() + static_cast<std::ptrdiff_t>(at) + 1))
      return false;
    return prod(in, 0, at) == prod(gathered, 0, at);
  };
  need(_is_split_or_merge_before_axis(gemm_out, rs_out, gather_out, axis));
  // Only the Gemm's columns can be gathered in its weight: the axis must be
  // the last one of the Gather's output.
  need(norm_axis(axis, static_cast<int64_t>(gather_out.size())) == static_cast<int64_t>(gather_out.size()) - 1);

  // The merged Gemm, its gathered constants computed before either is stored;
  // nullopt when the Gather cannot merge with the Gemm.
  auto _try_fuse_gemm_gather_to_gemm = [&]() -> std::optional<Node> {
    const int64_t size = gather_out.back();
    const std::string a = gemm.input(0), b = gemm.input(1), c = third_input(gemm);
    // The bias: [N] gathered along its only axis, [1, N] along its last, one
    // value left as it is; a computed C must not vary along the columns.
    std::optional<int64_t> c_axis;
    bool c_takes_part = false;
    if (!c.empty()) {
      const std::optional<Shape> sc = ir.shape(c);
      if (!sc || sc->size() > 2) return std::nullopt;
      const bool one_value = prod(*sc) == 1;
      if (ir.is_const(c)) {
        if (sc->size() == 2 && (*sc)[0] != 1) return std::nullopt;
        c_takes_part = true;
        if (!one_value) c_axis = static_cast<int64_t>(sc->size()) - 1;
      } else if (!sc->empty() && sc->back() != 1) {
        return std::nullopt;
      }
    }
    if (ir.is_const(a) || !ir.is_const(b)) return std::nullopt;
    const GemmAttrs at = gemm_attrs(ir, gemm);
    if (at.alpha != 1.0 || (c_takes_part && at.beta != 0.0 && at.beta != 1.0) || at.trans_a) return std::nullopt;
    const Shape sb = need(ir.shape(b));
    if (sb.size() != 2 || (at.trans_b ? sb[0] : sb[1]) != size) return std::nullopt;
    const std::optional<std::vector<int64_t>> idx = ir.const_ints(gather.input(1));
    if (!idx || static_cast<int64_t>(idx->size()) != size) return std::nullopt;
    for (int64_t i : *idx)
      if (i < -size || i >= size) return std::nullopt;
    const py::array indices = need(ir.get_const(gather.input(1)));
    if (indices.ndim() != 1) return std::nullopt;
    const py::array weight = const_copy(ir, b, sb);
    const py::array new_w = np().attr("take")(weight, indices, "axis"_a = at.trans_b ? 0 : 1);
    std::optional<py::array> new_c;
    if (c_axis) {
      const py::array cv = const_copy(ir, c, need(ir.shape(c)));
      if (cv.shape(*c_axis) != size) return std::nullopt;
      new_c = np().attr("take")(cv, indices, "axis"_a = *c_axis);
    }
    Node merged = gemm.deep_copy();
    const std::string w_name = ir.oper_name_join(b, "_after_gather");
    ir.set_const(w_name, new_w);
    merged.set_input(1, w_name);
    if (new_c) {
      const std::string c_name = ir.oper_name_join(c, "_after_gather");
      ir.set_const(c_name, *new_c);
      merged.set_input(2, c_name);
    }
    return merged;
  };
  const Node merged = need(_try_fuse_gemm_gather_to_gemm());
  const Node reshape = rs.deep_copy();
  merged.set_output(0, reshape.input(0));
  reshape.set_output(0, gather.output(0));
  py::list remove, add;
  for (const Node* n : {&gemm, &gather, &rs}) remove.append(n->py());
  add.append(merged.py());
  add.append(reshape.py());
  return answer(remove, add);
}

void register_gemm(py::module_& m) {
  def_rule(m, "_p_convert_gemm_by_trazzek", _p_convert_gemm_by_trazzek);
  def_rule(m, "_p_fuse_add_into_gemm", _p_fuse_add_into_gemm);
  def_rule(m, "_p_fuse_mul_into_gemm", _p_fuse_mul_into_gemm);
  def_rule(m, "_p_fuse_transpose_into_gemm", _p_fuse_transpose_into_gemm);
  def_rule(m, "_p_replace_gemm_reshape_gather_to_gemm_reshape", _p_replace_gemm_reshape_gather_to_gemm_reshape);
}

}  // namespace vx::matmul
