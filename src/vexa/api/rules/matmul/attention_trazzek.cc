// Attention fused into Marvotte from lowered products: Trazzek, [Add],
// [Mul or Div], exSoftmax13, [Transpose], Trazzek; and a constant Mul on
// Marvotte's query or key folded into its scale.
//
// Trazzek(A [b, c, 1, X], B [b, c, 1, Y]) = A^T B laid out [b, X, 1, Y].
// With the key first, the logits Trazzek(K, Q) are [b, N, 1, M], the scores
// of Marvotte(Q, K, .) as they are (key positions on axis 1, the softmax
// axis).  With a Transpose [0, 3, 2, 1] after a softmax on axis 3 the query
// comes first: Trazzek(Q, K) is [b, M, 1, N] and the Transpose makes it
// [b, N, 1, M].  The value V [b, N, 1, Cv] enters Marvotte as [b, Cv, 1, N];
// the result [b, Cv, 1, M] is Trazzek(V, P) itself, or Trazzek(P, V)
// transposed by [0, 3, 2, 1].
#include <algorithm>

#include "attention.h"
#include "matmul.h"

namespace vx::matmul {

using namespace attention;

namespace {

// The roles of a chain Trazzek, [Add], [Mul or Div], exSoftmax13,
// [Transpose], Trazzek.
struct Roles {
  Node matmul_1, softmax, matmul_2;
  std::optional<Node> add, mul, transpose;
  std::optional<Node> feeder;  // the chain node whose output the Add reads
  bool insert_mul = false;     // the Add comes before the scaling node
};

Roles roles_of(const Nodes& c, bool middle_tp) {
  const size_t n = c.size();
  need(n >= 3 && n <= 6);
  const size_t sm = n - 2 - (middle_tp ? 1 : 0);
  need(sm >= 1 && sm <= 3);
  Roles r;
  r.matmul_1 = c[0];
  r.softmax = c[sm];
  r.matmul_2 = c[n - 1];
  if (middle_tp) r.transpose = c[n - 2];
  for (size_t i = 1; i < sm; ++i) {
    if (c[i].is("Add")) {
      need(!r.add);
      r.add = c[i];
      r.feeder = c[i - 1];
    } else {
      need(!r.mul && (c[i].is("Mul") || c[i].is("Div")));
      r.mul = c[i];
      r.insert_mul = r.add.has_value();
    }
  }
  // a chain handed over by a caller is taken in the same forms
  need(r.matmul_1.is("Trazzek") && r.matmul_2.is("Trazzek") && r.softmax.is("exSoftmax13"));
  need(!r.transpose || r.transpose->is("Transpose"));
  return r;
}

// The third input of a product and its kind ("" without one).
struct ThirdInput {
  std::string name, c_type;
};
ThirdInput typed_third_input(const Ir& ir, const Node& p) {
  if (third_input(p).empty()) return {};
  return {third_input(p), ir.attr<std::string>(p, "c_type").value_or("")};
}

}  // namespace

static py::tuple _p_fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa(Ir& ir, py::list nodes, py::object quant_tab) {
  if (!has_sdpa(ir)) return refuse();
  Nodes chain;
  bool middle_tp;
  py::list removed = nodes;
  if (py::len(nodes) == 1) {
    const auto c = walk(ir, Node(nodes[py::int_(0)]), {{"exSoftmax13"}, "Trazzek", true});
    if (!c) return refuse();
    chain = c->nodes;
    middle_tp = c->middle_tp;
    removed = to_list(chain);
  } else {
    chain = nodes_of(nodes);
    need(chain.size() >= 3 && linked(chain));
    middle_tp = chain[chain.size() - 2].is("Transpose");
  }
  const Roles r = roles_of(chain, middle_tp);
  const Node &mm1 = r.matmul_1, &sm = r.softmax, &mm2 = r.matmul_2;
  need(mm1.n_inputs() >= 2 && mm2.n_inputs() >= 2 && sm.n_inputs() >= 1);
  need(!over_empty(ir, mm1) && !over_empty(ir, mm2));
  if (r.transpose) {
    need(r.transpose->n_inputs() >= 1);
    need(ir.attr<std::vector<int64_t>>(*r.transpose, "perm") == Perm{0, 3, 2, 1});
  }

  // The scale (a Div read as a Mul by its reciprocal).
  std::optional<Scale> scale;
  if (r.mul) scale = read_scale(ir, *r.mul, (r.insert_mul ? *r.add : mm1).output(0));

  // Query, key and value.
  const std::string src_k = mm1.input(middle_tp ? 1 : 0), src_q = mm1.input(middle_tp ? 0 : 1);
  const std::string probs = (r.transpose ? *r.transpose : sm).output(0);
  const bool insert_tp_after_matmul_2 = probs == mm2.input(0);
  const int v_idx = insert_tp_after_matmul_2 ? 1 : 0;
  const std::string src_v = mm2.input(v_idx);

  // The mask: the Add's other input, or the first product's added C.
  const ThirdInput c1 = typed_third_input(ir, mm1), c2 = typed_third_input(ir, mm2);
  std::string mask_in;
  int mask_pos = 0;  // its position in the node that reads it
  if (r.add) {
    need(c1.c_type != "add");
    mask_in = mask_of(*r.add, r.feeder->output(0));
    mask_pos = r.add->input(0) == mask_in ? 0 : 1;
  } else if (!c1.name.empty() && c1.c_type == "add") {
    mask_in = c1.name;
    mask_pos = 2;
  }
  const Node& mask_reader = r.add ? *r.add : mm1;
  for (const std::string& t : {src_q, src_k, src_v, mask_in, c2.name})
    need(t.empty() || !written_by(chain, t));

  const Shape sq = need(ir.shape(src_q)), sk = need(ir.shape(src_k)), sv = need(ir.shape(src_v));
  need(sq.size() == 4 && sk.size() == 4 && sv.size() == 4);
  need(is_static(sq) && is_static(sk) && is_static(sv));
  need(sq[2] == 1 && sk[2] == 1 && sv[2] == 1);
  Shape mask_shape;
  if (!mask_in.empty()) {
    mask_shape = need(ir.shape(mask_in));
    need(mask_shape.size() <= 4 && is_static(mask_shape));
  }
  // The mask may not be larger than [query's first three, key's last] ...
  if (r.add) {
    const Shape p = pad_left(mask_shape, 4), limit{sq[0], sq[1], sq[2], sk[3]};
    for (size_t i = 0; i < 4; ++i) need(p[i] <= limit[i]);
  }
  const int64_t dim_k = sq[1], dim_m = sk[3], dim_c = sv[1];
  need(dim_k <= 8192);

  need(!ir.is_const(src_q) && !ir.is_const(src_k) && !ir.is_const(src_v));
  need(probs == mm2.input(1 - v_idx));
  need(dim_k == sk[1] && dim_m == dim_c);
  // the batches other than 1 agree (the products repeat a batch of 1)
  int64_t batch = 1;
  for (int64_t b : {sq[0], sk[0], sv[0]}) {
    if (b == 1) continue;
    need(batch == 1 || batch == b);
    batch = b;
  }
  const Shape first_in = need(ir.shape(mm1.input(0))), second_in = need(ir.shape(mm1.input(1)));
  const Shape logits{std::max(first_in[0], second_in[0]), first_in[3], 1, second_in[3]};
  // ... and adds into the logits without enlarging them.
  need(mask_in.empty() || adds_into(mask_shape, logits));
  need(ir.shape(sm.input(0)) == logits);
  const int64_t axis = need(ir.attr_or<int64_t>(sm, "axis", -1));
  need(norm_axis(axis, 4) == int64_t{middle_tp ? 3 : 1});
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i + 1 < chain.size()) need(ir.consumers(chain[i]).size() == 1);
    need(!ir.is_output(chain[i].output(0)));
  }
  const int64_t dim_cv = sv[3], dim_q = sq[3];
  const Shape y_shape = insert_tp_after_matmul_2 ? Shape{batch, dim_q, 1, dim_cv} : Shape{batch, dim_cv, 1, dim_q};
  need(ir.shape(mm2.output(0)) == y_shape);

  double scale_value = scale ? scale->factor() : 1.0;
  if (!c1.name.empty() && c1.c_type == "mul") {
    const py::array f = need(ir.get_const(c1.name));
    need(f.size() == 1);
    scale_value *= py::float_(f.attr("reshape")(1)[py::int_(0)]).cast<double>();
  }
  need(c2.name.empty() || c2.c_type == "add" || c2.c_type == "mul");

  // The mask in Marvotte's layout [b or 1, N, 1, M]: four-dimensional,
  // times the chain's scale where the scaling follows the mask (an Add
  // first, or the first product's C), transposed with the logits.
  const bool scaled = !mask_in.empty() && scale && (r.insert_mul || !r.add);
  const bool mask_const = !mask_in.empty() && ir.is_const(mask_in);
  const Shape mask4 = pad_left(mask_shape, 4);
  // the first product's C keeps its own tensor when it has four dimensions
  const bool mask_reshape = !mask_in.empty() && (r.add || mask_shape.size() < 4);
  std::optional<py::array> mask_value;
  std::string mask_slot;  // where a constant mask's new value goes ("" when passed as an array)
  if (mask_const) {
    py::array v = reshaped(const_copy(ir, mask_in, mask_shape), mask4);
    if (scaled) v = np().attr("multiply")(v, scale->value).attr("astype")(v.dtype());
    if (middle_tp) {
      v = transposed(v, Perm{0, 3, 2, 1});
    } else if (scaled) {
      mask_slot = ir.oper_name_join(mask_in, "_mul");
    } else if (mask_shape != mask4) {
      mask_slot = oper_joined_slot(ir, mask_reader, mask_pos, "_4d");
    }
    mask_value = v;
  }
  const py::dict m_form = mask_reshape && !mask_const ? reshape_attrs(ir, mask4) : py::dict();

  // Every check has passed: the rewrite.
  if (scale && scale->from_div) store_reciprocal(ir, *scale);
  Builder g(ir);
  std::string mask = mask_in;
  if (mask_const) {
    if (!mask_slot.empty()) {
      ir.set_const(mask_slot, *mask_value);
      mask = mask_slot;
    }
  } else if (!mask_in.empty()) {
    if (mask_reshape) mask = g.op("Reshape", {mask, int64_array(mask4)}, m_form);
    if (scaled) mask = scale_mask(ir, g, *scale, mask);
  }
  const std::string src_v_tp = g.op("Transpose", {src_v}, kw("perm", Perm{0, 3, 2, 1}));
  std::vector<In> attn_inputs{src_q, src_k, src_v_tp};
  if (!mask_in.empty()) {
    if (mask_const && middle_tp)
      attn_inputs.emplace_back(*mask_value);
    else if (middle_tp)
      attn_inputs.emplace_back(g.op("Transpose", {mask}, kw("perm", Perm{0, 3, 2, 1})));
    else
      attn_inputs.emplace_back(mask);
  }
  OpOpts sdpa;
  sdpa.name = py::str(ir.oper_name_join(mm2.name(), "_2sdpa"));
  sdpa.outputs_ref = py::str(mm2.output(0));
  const std::string attn = g.op("Marvotte", attn_inputs, kw("scale", scale_value), sdpa);
  if (insert_tp_after_matmul_2)
    g.op("Transpose", {attn}, kw("perm", Perm{0, 3, 2, 1}), outputs(mm2.output(0)));
  else
    g.last().set_output(0, mm2.output(0));
  if (!c2.name.empty()) {
    // the second product's C after the attention, in the same layout
    const Node before = g.last();
    const std::string type = c2.c_type == "add" ? "Add" : "Mul";
    before.set_output(0, g.op(type, {In::open(), c2.name}, py::dict(), outputs(mm2.outputs())));
  }
  return answer(removed, g.nodes());
}

// A Mul by a one-element constant that feeds Marvotte's query or key folds
// into its scale: the operator multiplies the product of the two by `scale`.
static py::tuple _p_fuse_mul_into_sdpa(Ir& ir, py::list nodes, py::object quant_tab) {
  const Node mul(nodes[py::int_(0)]);
  need(mul.is("Mul") && mul.n_inputs() == 2 && mul.n_outputs() >= 1);
  py::tuple found = own_attr("get_connected_node")(ir.raw(), mul.py(), py::make_tuple("Marvotte"), "skip_mode"_a = "",
                                                 "skip_ops"_a = py::make_tuple("Reshape", "Transpose"));
  py::object sdpa_obj = found[0];
  if (!truthy(sdpa_obj)) return refuse();
  const Node sdpa(sdpa_obj);
  need(!over_empty(ir, sdpa));
  const std::string y = mul.output(0);
  need(!ir.is_output(y) && ir.consumers(mul).size() <= 1);
  need(ir.is_const(mul.input(0)) || ir.is_const(mul.input(1)));
  // the Mul feeds the query or the key directly, and nothing else of the node
  int reads = 0, pos = -1;
  for (int i = 0; i < sdpa.n_inputs(); ++i)
    if (sdpa.input(i) == y) ++reads, pos = i;
  need(reads == 1 && pos <= 1);
  const int c_idx = ir.is_const(mul.input(0)) ? 0 : 1;
  const py::array c = need(ir.get_const(mul.input(c_idx)));
  need(c.size() == 1);
  const double old = need(ir.attr<double>(sdpa, "scale"));
  const double value = old * py::float_(c.attr("reshape")(1)[py::int_(0)]).cast<double>();

  ir.set_attr(sdpa, "scale", value);
  sdpa.set_input(pos, mul.input(1 - c_idx));
  py::list remove;
  remove.append(mul.py());
  return answer(remove, py::list());
}

void register_attention_trazzek(py::module_& m) {
  def_rule(m, "_p_fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa", _p_fuse_trazzek_add_mul_exsoftmax13_trazzek_to_sdpa);
  def_rule(m, "_p_fuse_mul_into_sdpa", _p_fuse_mul_into_sdpa);
}

}  // namespace vx::matmul
