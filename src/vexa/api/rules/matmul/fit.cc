// Products fitted to the accelerator: a batch broadcast moved into the width,
// and products whose output a Split cuts replaced by one product per piece.
//
// Product layout: A [batch, k, 1, m] . B [batch, k, 1, n] = [batch, m, 1, n],
// combined with an optional third input C as `c_type` says.
#include "common.h"
#include "matmul.h"

namespace vx::matmul {

static bool perm_is(const Ir& ir, const Node& tp, std::initializer_list<Perm> accepted) {
  auto perm = ir.attr<std::vector<int64_t>>(tp, "perm");
  if (!perm) return false;
  for (const Perm& p : accepted)
    if (*perm == p) return true;
  return false;
}

// A product whose operands meet by batch broadcast (one operand [b, k, 1, 1]
// with b > 1, the other of batch 1) runs with batch 1 once that operand's
// batch moves into its width by (3, 1, 2, 0): A moved gives [1, b, 1, n],
// which [1, 0, 2, 3] brings back to [b, 1, 1, n]; B moved gives [1, m, 1, b],
// brought back by [3, 1, 2, 0].  Both are their own inverses, so they also
// carry C into the new layout.
//
// The move is folded into a constant operand or into the operand's producer
// Transpose (input side, the restoring Transpose follows the product), or
// else into the result's consumer Transpose (output side, a Transpose is put
// in front of the operand).
static py::tuple _p_trazzek_bcast_batch2width(Ir& ir, py::list nodes, py::object quant_tab) {
  Node p(nodes[0]);
  need(p.n_inputs() >= 2 && p.n_outputs() >= 1);
  need(!over_empty(ir, p));
  const Shape a = need(ir.shape(p.input(0)));
  const Shape b = need(ir.shape(p.input(1)));
  need(a.size() == 4 && b.size() == 4);
  int moved;
  if (a[0] > 1 && a[3] == 1 && b[0] == 1)
    moved = 0;
  else if (b[0] > 1 && b[3] == 1 && a[0] == 1)
    moved = 1;
  else
    return refuse();
  const Perm move{3, 1, 2, 0};
  const Perm restore = moved == 0 ? Perm{1, 0, 2, 3} : Perm{3, 1, 2, 0};
  const std::string x = p.input(moved);
  const std::string c = third_input(p);
  const std::string result = p.output(0);

  // C in the new result layout: a constant transposed (first filled up to four
  // dimensions), a computed C of rank four behind a Transpose.
  std::optional<py::array> c_value;
  if (!c.empty()) {
    if (ir.is_const(c)) {
      py::array cv = const_copy(ir, c, need(ir.shape(c)));
      need(cv.ndim() <= 4);
      c_value = transposed(py::array(own_attr("const_shape_fillup")(cv, 4)), restore);
    } else {
      need(ir.rank(c) == int64_t{4});
    }
  }
  auto carry_c = [&](const Builder& g) {
    if (c.empty()) return;
    if (c_value)
      store_oper_joined(ir, p, 2, *c_value, "_b2w");
    else
      p.set_input(2, g.op("Transpose", {c}, kw("perm", restore)));
  };

  // Input side: the operand itself takes the move.
  std::optional<py::array> x_value;
  std::optional<Node> producer;
  if (ir.is_const(x)) {
    x_value = transposed(const_copy(ir, x, moved == 0 ? a : b), move);
  } else if (auto t = ir.sole_producer(x); t && t->is("Transpose") && t->n_inputs() >= 1 &&
                                             perm_is(ir, *t, {{3, 1, 2, 0}, {3, 1, 0, 2}})) {
    producer = t;
  }
  if (x_value || producer) {
    py::list remove;
    if (x_value) {
      store_oper_joined(ir, p, moved, *x_value, "_b2w");
    } else {
      p.set_input(moved, producer->input(0));
      // a Transpose that also feeds other nodes, or is a graph output, stays
      if (read_only_by(ir, producer->output(0), p)) remove.append(producer->py());
    }
    Builder g(ir);
    p.set_output(0, g.op("Transpose", {In::open()}, kw("perm", restore), outputs(result)));
    carry_c(g);
    return answer(remove, g.nodes());
  }

  // Output side: the result's one consumer Transpose takes the move.
  need(!ir.is_output(result));
  const Node u = need(ir.sole_consumer(result));
  need(u.is("Transpose") && u.n_outputs() >= 1 && u.input(0) == result);
  need(moved == 1 ? perm_is(ir, u, {{3, 1, 2, 0}, {2, 1, 3, 0}}) : perm_is(ir, u, {{2, 0, 1, 3}, {1, 0, 2, 3}}));
  p.set_output(0, u.output(0));
  Builder g(ir);
  p.set_input(moved, g.op("Transpose", {x}, kw("perm", move)));
  carry_c(g);
  py::list remove;
  remove.append(u.py());
  return answer(remove, g.nodes());
}

// The rows a Split piece takes from the product's output, as a view of the
// constant's last (row) axis: [K, S, r] with the split dimension outer for a
// split on axis 0, [K, r, S] with it inner otherwise.
struct RowCut {
  int64_t split_axis;  // 0, 1 or 2 of the Reshape's output
  int64_t total;       // S, the split dimension
  int64_t ratio;       // r = m / S
};

// Rows [lo, hi) of the split dimension, taken from an array whose axis 1 or 3
// (`row_axis`) is m, the other axes kept; the piece holds r * (hi - lo) rows.
static py::array cut_rows(const py::array& v, size_t row_axis, const RowCut& cut, int64_t lo, int64_t hi) {
  Shape s(v.shape(), v.shape() + v.ndim());
  Shape before(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(row_axis));
  Shape after(s.begin() + static_cast<std::ptrdiff_t>(row_axis) + 1, s.end());
  Shape view = before;
  const bool outer = cut.split_axis == 0;
  view.push_back(outer ? cut.total : cut.ratio);
  view.push_back(outer ? cut.ratio : cut.total);
  view.insert(view.end(), after.begin(), after.end());
  py::list index;
  for (size_t i = 0; i < view.size(); ++i) index.append(py::slice(py::none(), py::none(), py::none()));
  index[py::int_(row_axis + (outer ? 0 : 1))] = py::slice(lo, hi, 1);
  py::object piece = reshaped(v, view)[py::tuple(index)];
  Shape out = before;
  out.push_back(cut.ratio * (hi - lo));
  out.insert(out.end(), after.begin(), after.end());
  return np().attr("ascontiguousarray")(piece.attr("reshape")(py::cast(out)));
}

// Product (constant A [1, k, 1, m]), Reshape [B0, m, 1, n] -> [d0, d1, d2, n],
// Split of d0, d1 or d2: one product per piece, computing only the rows of m
// that its piece needs (A's columns and C's rows cut to them), each followed
// by a Reshape that writes the piece's output.  Applies when some piece's
// Reshape is a bypass Reshape.
//
// The rows run over (d0, d1, d2) in order; the cut selects exactly the rows of
// a piece for a split on axis 2, on axis 1 when d2 is 1, and on axis 0 when
// B0 is 1.  Other chains are refused.
static py::tuple _p_seperate_trazzek_rs_split(Ir& ir, py::list nodes, py::object quant_tab) {
  Node p(nodes[0]), rs(nodes[1]), sp(nodes[2]);
  need(p.n_inputs() >= 2 && p.n_outputs() == 1 && rs.n_inputs() >= 1 && sp.n_inputs() >= 1);
  need(rs.input(0) == p.output(0) && sp.input(0) == rs.output(0));
  need(!over_empty(ir, p));
  need(read_only_by(ir, p.output(0), rs) && read_only_by(ir, rs.output(0), sp));

  const Shape in = need(ir.shape(rs.input(0)));
  const Shape out = need(ir.shape(rs.output(0)));
  int64_t axis = need(ir.attr_or<int64_t>(sp, "axis", 0));
  std::vector<Shape> pieces;
  for (const std::string& o : sp.outputs()) {
    need(!o.empty());
    Shape s = need(ir.shape(o));
    need(s.size() == 4 && is_static(s));
    pieces.push_back(s);
  }
  need(in.size() == 4 && out.size() == 4 && is_static(in) && is_static(out));
  need(in[2] == 1);
  if (axis < 0) axis += 4;
  need(axis >= 0 && axis <= 2);
  need(in[3] == out[3]);
  const int64_t m = in[1], split_dim = out[static_cast<size_t>(axis)];
  need(split_dim > 0 && m % split_dim == 0);
  const std::vector<int64_t> sizes = split_sizes(ir, sp);
  const std::vector<int64_t> offsets = piece_offsets(sizes, pieces.size(), split_dim);
  const RowCut cut{axis, split_dim, m / split_dim};
  std::vector<Shape> products;
  for (size_t i = 0; i < pieces.size(); ++i) {
    products.push_back({in[0], cut.ratio * sizes[i], 1, in[3]});
    need(checked_prod(products[i]) == checked_prod(pieces[i]));
  }
  need(axis != 1 || out[2] == 1);
  need(axis != 0 || in[0] == 1);
  bool bypass = false;
  for (size_t i = 0; i < pieces.size() && !bypass; ++i)
    bypass = truthy(own_attr("reshape_is_bypass")(ir.raw(), py::cast(products[i]), py::cast(pieces[i])));
  need(bypass);

  const Shape bs = need(ir.shape(p.input(1)));
  const Shape ps = need(ir.shape(p.output(0)));
  need(bs.size() == 4 && ps.size() == 4);
  const py::array av = need(ir.get_const(p.input(0)));
  need(av.ndim() == 4 && av.shape(0) == 1 && av.shape(2) == 1);
  need(av.shape(1) == bs[1] && av.shape(3) == ps[1] && ps == in);
  std::optional<py::array> cv;
  if (!third_input(p).empty()) {
    cv = need(ir.get_const(third_input(p)));
    need(cv->ndim() == 4 && cv->shape(1) == m);
  }
  std::vector<py::dict> reshape_forms;
  for (const Shape& s : pieces) reshape_forms.push_back(reshape_attrs(ir, s));

  const py::dict attrs = ir.attrs(p);
  Builder g(ir);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<In> ins{cut_rows(av, 3, cut, offsets[i], offsets[i + 1]), p.input(1)};
    if (cv) ins.emplace_back(cut_rows(*cv, 1, cut, offsets[i], offsets[i + 1]));
    std::string t = g.op("Trazzek", ins, attrs);
    g.op("Reshape", {t, int64_array(pieces[i])}, reshape_forms[i], outputs(sp.output(static_cast<int>(i))));
  }
  return answer(nodes, g.nodes());
}

// Product (constant A [1, k, 1, m]) followed by a Split of its channel m: one
// product per piece, with A's columns of that piece and C's rows (or the
// whole C when it broadcasts over the channel), each writing its Split output.
static py::tuple _p_seperate_trazzek_channel_split(Ir& ir, py::list nodes, py::object quant_tab) {
  Node p(nodes[0]), sp(nodes[1]);
  need(p.n_inputs() >= 2 && p.n_outputs() == 1 && sp.n_inputs() >= 1 && sp.input(0) == p.output(0));
  need(!over_empty(ir, p));
  int64_t axis = need(ir.attr_or<int64_t>(sp, "axis", 0));
  if (axis < 0) axis += 4;
  need(axis == 1);
  need(read_only_by(ir, p.output(0), sp));
  const Shape out = need(ir.shape(p.output(0)));
  need(out.size() == 4 && is_static(out));
  const int64_t m = out[1];
  const Strings targets = sp.outputs();
  for (const std::string& o : targets) need(!o.empty());
  const std::vector<int64_t> offsets = piece_offsets(split_sizes(ir, sp), targets.size(), m);

  const Shape bs = need(ir.shape(p.input(1)));
  need(bs.size() == 4);
  const py::array av = need(ir.get_const(p.input(0)));
  need(av.ndim() == 4 && av.shape(1) == bs[1] && av.shape(3) == m);
  std::optional<py::array> cv;
  if (!third_input(p).empty()) {
    cv = need(ir.get_const(third_input(p)));
    need(cv->ndim() == 4 && (cv->shape(1) == 1 || cv->shape(1) == m));
  }

  auto block = [](const py::array& v, size_t axis_of, int64_t lo, int64_t hi) {
    py::list index;
    for (py::ssize_t i = 0; i < v.ndim(); ++i) index.append(py::slice(py::none(), py::none(), py::none()));
    index[py::int_(axis_of)] = py::slice(lo, hi, 1);
    return py::array(np().attr("ascontiguousarray")(v[py::tuple(index)]));
  };
  const py::dict attrs = ir.attrs(p);
  Builder g(ir);
  for (size_t j = 0; j < targets.size(); ++j) {
    std::vector<In> ins{block(av, 3, offsets[j], offsets[j + 1]), p.input(1)};
    if (cv) ins.emplace_back(cv->shape(1) == 1 ? *cv : block(*cv, 1, offsets[j], offsets[j + 1]));
    g.op("Trazzek", ins, attrs);
    g.last().set_output(0, targets[j]);
  }
  return answer(nodes, g.nodes());
}

void register_fit(py::module_& m) {
  def_rule(m, "_p_trazzek_bcast_batch2width", _p_trazzek_bcast_batch2width);
  def_rule(m, "_p_seperate_trazzek_rs_split", _p_seperate_trazzek_rs_split);
  def_rule(m, "_p_seperate_trazzek_channel_split", _p_seperate_trazzek_channel_split);
}

}  // namespace vx::matmul
