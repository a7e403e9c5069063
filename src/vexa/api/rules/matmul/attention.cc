// Attention fused into the attention operator Marvotte, from MatMul,
// [Add], [Mul or Div], Softmax, MatMul.
//
// With the query Q [a, b, n, k], the key K [ka, kb, k, m] (contraction third)
// and the value V [va, vb, m, c], the chain computes
//     softmax_m(s * (Q K) + mask) V        or  softmax_m(s * (Q K + mask)) V
// and Marvotte, feature first, per batch of a * b:
//     V^T [c, m] . softmax_over_m(scale * K^T [m, k] . Q^T [k, n] + mask [m, n])
// so the query and the value are transposed, the mask is laid out [m, n]
// (times s when the Add comes first), and the result [a*b, c, 1, n] is
// transposed back to [a, b, n, c] under the second MatMul's output name.
#include "attention.h"

#include <algorithm>

#include "matmul.h"

namespace vx::matmul {

namespace attention {

bool has_sdpa(const Ir& ir) {
  const std::string t = ir.npu_target();
  for (const char* code : {"k7", "m5", "m6", "j4", "j5"})
    if (t == code) return true;
  return false;
}

std::optional<Chain> walk(const Ir& ir, const Node& first, const ChainForm& form) {
  Strings middle{"Add", "Mul", "Div"};
  Strings final_op{"softmax", form.product};  // "softmax" stands for any of form.softmax
  if (!first.is(form.product.c_str())) return std::nullopt;
  Chain c;
  c.nodes.push_back(first);
  Node cur = first;
  for (;;) {
    Nodes next = ir.consumers(cur);
    if (next.size() != 1) return std::nullopt;
    cur = next[0];
    c.nodes.push_back(cur);
    std::string type = cur.op_type();
    if (std::find(form.softmax.begin(), form.softmax.end(), type) != form.softmax.end()) type = "softmax";
    if (auto it = std::find(middle.begin(), middle.end(), type); it != middle.end()) {
      if (type == "Mul" || type == "Div")
        middle.erase(std::remove_if(middle.begin(), middle.end(),
                                    [](const std::string& s) { return s == "Mul" || s == "Div"; }),
                     middle.end());
      else
        middle.erase(it);
    } else if (type == final_op.front()) {
      middle.clear();
      final_op.erase(final_op.begin());
    } else if (form.transpose_after_softmax && type == "Transpose" && final_op.size() == 1 && !c.middle_tp) {
      c.middle_tp = true;
    } else {
      return std::nullopt;
    }
    if (final_op.empty()) return c;
  }
}

bool linked(const Nodes& chain) {
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].n_outputs() < 1 || chain[i].output(0).empty()) return false;
    if (i == 0) continue;
    const Strings ins = chain[i].inputs();
    if (std::find(ins.begin(), ins.end(), chain[i - 1].output(0)) == ins.end()) return false;
  }
  return true;
}

bool written_by(const Nodes& chain, const std::string& name) {
  for (const Node& n : chain) {
    const Strings outs = n.outputs();
    if (std::find(outs.begin(), outs.end(), name) != outs.end()) return true;
  }
  return false;
}

double Scale::factor() const { return py::float_(value.attr("reshape")(1)[py::int_(0)]).cast<double>(); }

py::object float_type_for(const Ir& ir, const std::string& like) {
  py::object dt = ir.dtype(like);
  if (!dt.is_none()) {
    const std::string s = py::str(np().attr("dtype")(dt)).cast<std::string>();
    if (s == "float16" || s == "float64") return np().attr("dtype")(dt);
  }
  return np().attr("dtype")("float32");
}

Scale read_scale(const Ir& ir, const Node& mul, const std::string& scores) {
  need(mul.n_inputs() == 2 && mul.n_outputs() >= 1);
  Scale s;
  s.node = mul;
  if (mul.is("Div")) {
    // x / d = x * (1 / d) for a one-element constant d
    need(mul.input(0) == scores && mul.input(1) != scores);
    s.pos = 1;
    s.from_div = true;
  } else {
    need(mul.is("Mul"));
    s.pos = ir.is_const(mul.input(0)) ? 0 : 1;
    need(mul.input(1 - s.pos) == scores);
  }
  s.name = mul.input(s.pos);
  const py::array c = need(ir.get_const(s.name));
  need(c.size() == 1);
  s.value = s.from_div ? py::array(np().attr("true_divide")(1, c).attr("astype")(float_type_for(ir, scores))) : c;
  return s;
}

void store_reciprocal(const Ir& ir, Scale& scale) {
  const std::string name = ir.oper_name_join(scale.name, "_reciprocal");
  ir.set_const(name, scale.value);
  scale.name = name;
}

std::string mask_of(const Node& add, const std::string& scores) {
  need(add.is("Add") && add.n_inputs() == 2);
  const bool first = add.input(0) == scores, second = add.input(1) == scores;
  need(first != second);
  const std::string mask = first ? add.input(1) : add.input(0);
  need(!mask.empty());
  return mask;
}

std::string scale_mask(const Ir& ir, const Builder& g, const Scale& scale, const std::string& mask) {
  const std::string out = ir.oper_name_join(mask, "_mul");
  py::object node;
  if (scale.from_div) {
    node = import("onnx").attr("helper").attr("make_node")("Mul", "inputs"_a = py::make_tuple(mask, scale.name),
                                                            "outputs"_a = py::make_tuple(out), "name"_a = out);
  } else {
    Node copy = scale.node.deep_copy();
    copy.set_input(1 - scale.pos, mask);
    copy.set_output(0, out);
    node = copy.py();
    node.attr("name") = out;
  }
  g.nodes().append(node);
  return out;
}

bool adds_into(const Shape& mask, const Shape& scores) {
  if (mask.size() > scores.size()) return false;
  const Shape p = pad_left(mask, scores.size());
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != 1 && p[i] != scores[i]) return false;
  return true;
}

}  // namespace attention

using namespace attention;

// The roles of a chain MatMul, [Add], [Mul or Div], Softmax, MatMul.
struct Roles {
  Node matmul_1, softmax, matmul_2;
  std::optional<Node> add, mul;
  std::optional<Node> feeder;  // the chain node whose output the Add reads
  bool insert_mul = false;     // the Add comes before the scaling node
};

static Roles roles_of(const Nodes& c) {
  Roles r;
  auto ends = [&](size_t sm) {
    r.matmul_1 = c[0];
    r.softmax = c[sm];
    r.matmul_2 = c[sm + 1];
  };
  const bool add_second = c.size() > 3 && c[1].is("Add");
  switch (c.size()) {
    case 3:
      ends(1);
      break;
    case 4:
      ends(2);
      if (add_second) {
        r.add = c[1];
        r.feeder = c[0];
      } else {
        r.mul = c[1];
      }
      break;
    case 5:
      ends(3);
      if (add_second) {
        r.add = c[1];
        r.feeder = c[0];
        r.mul = c[2];
        r.insert_mul = true;
      } else {
        r.mul = c[1];
        r.add = c[2];
        r.feeder = c[1];
      }
      break;
    default:
      refuse_now();  // no form of the chain has this length
  }
  // a chain handed over by a caller is taken in the same forms
  need(r.matmul_1.is("MatMul") && r.matmul_2.is("MatMul"));
  need(r.softmax.is("Softmax") || r.softmax.is("exSoftmax13"));
  need(!r.add || r.add->is("Add"));
  need(!r.mul || r.mul->is("Mul") || r.mul->is("Div"));
  return r;
}

// When the first MatMul takes a constant (say a table of relative positions)
// and the Add's other input comes from a product of two computed tensors,
// perhaps through a scaling Mul, that other branch is the attention to fuse,
// with this one's result as its mask.
static bool this_branch_first(const Ir& ir, const Roles& r) {
  if (!r.add) return true;
  if (!ir.is_const(r.matmul_1.input(0)) && !ir.is_const(r.matmul_1.input(1))) return true;
  const Nodes before = ir.producers(*r.add);
  if (before.size() <= 1) return true;
  Node other = before[0].same(*r.feeder) ? before[1] : before[0];
  if (other.is("Mul") && other.n_inputs() == 2) {
    const Nodes up = ir.producers(other);
    const int c = ir.is_const(other.input(0)) ? 0 : ir.is_const(other.input(1)) ? 1 : -1;
    if (up.size() == 1 && c >= 0 && need(ir.get_const(other.input(c))).size() == 1) other = up[0];
  }
  return !(other.is("MatMul") && ir.producers(other).size() == 2);
}

static py::tuple _p_fuse_matmul_add_mul_softmax_matmul_to_sdpa(Ir& ir, py::list nodes, py::object quant_tab) {
  if (!has_sdpa(ir)) return refuse();
  Nodes chain;
  py::list removed = nodes;
  if (py::len(nodes) == 1) {
    const auto c = walk(ir, Node(nodes[py::int_(0)]), {{"Softmax", "exSoftmax13"}, "MatMul", false});
    if (!c) return refuse();
    chain = c->nodes;
    removed = to_list(chain);
  } else {
    chain = nodes_of(nodes);
    need(linked(chain));
  }
  const Roles r = roles_of(chain);
  const Node &mm1 = r.matmul_1, &sm = r.softmax, &mm2 = r.matmul_2;
  need(mm1.n_inputs() == 2 && mm2.n_inputs() == 2 && sm.n_inputs() >= 1);
  need(!over_empty(ir, mm1) && !over_empty(ir, mm2));

  // The scale (a Div read as a Mul by its reciprocal) and the mask.
  std::optional<Scale> scale;
  if (r.mul) {
    const Node& before_mul = r.insert_mul ? *r.add : mm1;
    scale = read_scale(ir, *r.mul, before_mul.output(0));
  }
  std::string mask_in;
  if (r.add) mask_in = mask_of(*r.add, r.feeder->output(0));

  const std::string src_q = mm1.input(0), src_k = mm1.input(1), src_v = mm2.input(1);
  for (const std::string& t : {src_q, src_k, src_v, mask_in})
    need(t.empty() || !written_by(chain, t));
  const Shape sq = need(ir.shape(src_q)), sk = need(ir.shape(src_k)), sv = need(ir.shape(src_v));
  need(sq.size() == 4 && sk.size() == 4 && sv.size() == 4);
  need(is_static(sq) && is_static(sk) && is_static(sv));
  const int64_t dim_a = sq[0], dim_b = sq[1], dim_n = sq[2], dim_k = sq[3];
  const int64_t dim_ka = sk[0], dim_kb = sk[1], dim_m = sk[3];
  const int64_t dim_va = sv[0], dim_vb = sv[1], dim_c = sv[3];
  // the operands meet as the chain's products broadcast them
  need(sk[2] == dim_k && sv[2] == dim_m);
  const Shape scores{dim_a, dim_b, dim_n, dim_m};

  // The mask may not enlarge the scores (the accelerator cannot expand them
  // inside the operator); its entries are 1 or the scores' own.
  Shape mask_shape;
  if (r.add) {
    mask_shape = need(ir.shape(mask_in));
    need(mask_shape.size() <= 4 && is_static(mask_shape));
    const Shape p = pad_left(mask_shape, 4);
    for (size_t i = 0; i < 4; ++i) need(p[i] <= scores[i]);
    need(adds_into(mask_shape, scores));
    // a computed mask scaled by a copy of the scaling Mul takes the rank of
    // the product (the scale holds one element)
    if (r.insert_mul && !ir.is_const(mask_in))
      mask_shape = pad_left(mask_shape, std::max<size_t>(mask_shape.size(), scale->value.ndim()));
  }

  // The softmax runs over the key positions, last; it feeds the second
  // MatMul's input 0; no chain node is read elsewhere or is a graph output.
  need(sm.output(0) == mm2.input(0));
  need(ir.shape(sm.input(0)) == scores);
  const int64_t dflt_axis = sm.is("exSoftmax13") || ir.opset() >= 13 ? -1 : 1;
  const int64_t axis = need(ir.attr_or<int64_t>(sm, "axis", dflt_axis));
  need(norm_axis(axis, 4) == int64_t{3});
  for (const Node& n : chain) {
    need(ir.consumers(n).size() <= 1);
    need(!ir.is_output(n.output(0)));
  }
  need(this_branch_first(ir, r));

  need(dim_k <= 8192);
  // The query's batch and heads are the largest; the key and the value are
  // broadcast to them.
  for (int64_t d : {dim_ka, dim_va}) need(d == 1 || d == dim_a);
  for (int64_t d : {dim_kb, dim_vb}) need(d == 1 || d == dim_b);
  const bool k_expand = dim_ka < dim_a || dim_kb < dim_b;
  const bool v_expand = dim_va < dim_a || dim_vb < dim_b;
  const int64_t ab = need(checked_prod(Shape{dim_a, dim_b}));
  const Shape y_shape{dim_a, dim_b, dim_n, dim_c};
  need(ir.shape(mm2.output(0)) == y_shape);

  // The mask in Marvotte's layout [a*b or 1, m, 1, n]: a constant rewritten
  // (scaled first when the Add comes before the scaling), a computed one
  // through glue.
  const bool mask_const = r.add && ir.is_const(mask_in);
  std::optional<py::array> mask_value;
  Shape mask4 = pad_left(mask_shape, 4);
  const bool mask_bcast = r.add && !(mask4[0] == 1 && mask4[1] == 1) && !(mask4[0] == dim_a && mask4[1] == dim_b);
  Shape expand_shape;
  if (r.add) {
    if (mask_const) {
      py::array v = reshaped(const_copy(ir, mask_in, mask_shape), mask4);
      if (r.insert_mul)
        v = np().attr("multiply")(v, scale->value).attr("astype")(v.dtype());
      if (mask_bcast)
        v = np().attr("multiply")(v, np().attr("ones")(py::make_tuple(dim_a, dim_b, 1, 1), "dtype"_a = v.dtype()));
      mask_value = v;
    } else if (mask_bcast) {
      // a three-dimensional mask [x, n, m] expands its first dimension to a*b
      if (mask_shape.size() == 3) need(mask_shape[0] == 1 || dim_a == 1);
      expand_shape = mask_shape.size() == 3 ? Shape{ab, mask4[2], mask4[3]} : Shape{dim_a, dim_b, mask4[2], mask4[3]};
    }
    if (mask_bcast) mask4[0] = dim_a, mask4[1] = dim_b;
  }
  const Shape new_mask_shape{need(checked_prod(Shape{mask4[0], mask4[1]})), mask4[3], 1, mask4[2]};
  if (mask_value) mask_value = reshaped(transposed(*mask_value, Perm{0, 1, 3, 2}), new_mask_shape);

  const Shape q_shape{ab, dim_k, 1, dim_n}, k_shape{ab, dim_k, 1, dim_m}, v_shape{ab, dim_c, 1, dim_m};
  const py::dict q_form = reshape_attrs(ir, q_shape), k_form = reshape_attrs(ir, k_shape),
                 v_form = reshape_attrs(ir, v_shape), y_form = reshape_attrs(ir, y_shape);
  const py::dict m_form = r.add && !mask_const ? reshape_attrs(ir, new_mask_shape) : py::dict();

  // Every check has passed: the rewrite.
  if (scale && scale->from_div) store_reciprocal(ir, *scale);
  Builder g(ir);
  const std::string q = g.op("Reshape", {g.op("Transpose", {src_q}, kw("perm", Perm{0, 1, 3, 2})), int64_array(q_shape)},
                             q_form);
  std::string key = src_k;
  if (k_expand) key = g.op("Expand", {key, int64_array(Shape{dim_a, dim_b, dim_k, dim_m})});
  const std::string k = g.op("Reshape", {key, int64_array(k_shape)}, k_form);
  std::string vt = g.op("Transpose", {src_v}, kw("perm", Perm{0, 1, 3, 2}));
  if (v_expand) vt = g.op("Expand", {vt, int64_array(Shape{dim_a, dim_b, dim_c, dim_m})});
  const std::string v = g.op("Reshape", {vt, int64_array(v_shape)}, v_form);
  std::vector<In> attn_inputs{q, k, v};
  if (r.add) {
    if (mask_const) {
      const std::string mask = ir.oper_name_join(mask_in, "_cvt4sdpa");
      ir.set_const(mask, *mask_value);
      attn_inputs.emplace_back(mask);
    } else {
      std::string mask = mask_in;
      if (r.insert_mul) mask = scale_mask(ir, g, *scale, mask);
      if (mask_bcast) mask = g.op("Expand", {mask, int64_array(expand_shape)});
      const size_t rank = mask_shape.size();
      if (rank >= 2) {
        const Perm tp = rank == 2 ? Perm{1, 0} : rank == 3 ? Perm{0, 2, 1} : Perm{0, 1, 3, 2};
        mask = g.op("Transpose", {mask}, kw("perm", tp));
      }
      attn_inputs.emplace_back(g.op("Reshape", {mask, int64_array(new_mask_shape)}, m_form));
    }
  }
  OpOpts sdpa;
  sdpa.name = py::str(ir.oper_name_join(mm2.name(), "_2sdpa"));
  sdpa.outputs_ref = py::str(mm2.output(0));
  const std::string attn = g.op("Marvotte", attn_inputs, kw("scale", scale ? scale->factor() : 1.0), sdpa);
  const std::string attn_tp = g.op("Transpose", {attn}, kw("perm", Perm{0, 2, 3, 1}));
  g.op("Reshape", {attn_tp, int64_array(y_shape)}, y_form, outputs(mm2.output(0)));
  return answer(removed, g.nodes());
}

void register_attention(py::module_& m) {
  def_rule(m, "_p_fuse_matmul_add_mul_softmax_matmul_to_sdpa", _p_fuse_matmul_add_mul_softmax_matmul_to_sdpa);
}

}  // namespace vx::matmul
