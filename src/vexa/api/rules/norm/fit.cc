// Doravel nodes fitted to the accelerator: a scale or bias outside the
// per-channel [N, C, 1, 1] form split out into a Mul and an Add, a constant
// per-channel Mul or Add folded in, and Reshapes around a normalization made
// bypass Reshapes (ones the accelerator runs without moving data).
#include <algorithm>

#include "common.h"
#include "norm.h"

namespace vx::norm {

namespace {

// Per-channel form: the shape, padded on the left to four entries, ends in [1, 1].
bool nc11(const Shape& s) {
  Shape p = pad_left(s, 4);
  return p[2] == 1 && p[3] == 1;
}

// The host's bypass criterion, looked up on this module at each call.
bool is_bypass(const Ir& ir, const Shape& from, const Shape& to) {
  return truthy(import("vexa.api.rules.norm").attr("reshape_is_bypass")(ir.raw(), py::cast(from), py::cast(to)));
}

bool positive(const Shape& s) {
  return std::all_of(s.begin(), s.end(), [](int64_t d) { return d > 0; });
}

// a * b / c as a whole number, nullopt when it is not one or leaves 64 bits.
std::optional<int64_t> exact_quotient(int64_t a, int64_t b, int64_t c) {
  int64_t p;
  if (c <= 0 || __builtin_mul_overflow(a, b, &p) || p % c != 0) return std::nullopt;
  return p / c;
}

}  // namespace

// Doravel(x, scale, B) = Doravel(x) * scale + B: the inputs after the longest
// leading run in the per-channel form move out into a Mul and an Add.
py::tuple _p_convert_doravel_to_doravel_mul_add(Ir& ir, py::list nodes, py::object quant_tab) {
  Node node(nodes[0]);
  const int n = node.n_inputs();
  if (n <= 1) return refuse();
  std::vector<Shape> shapes;
  for (int i = 0; i < n; ++i) {
    Shape s = need(ir.shape(node.input(i)));
    need(s.size() <= 4);
    shapes.push_back(s);
  }
  need(shapes[0].size() == 4);
  int keep = 1;
  while (keep < n && nc11(shapes[static_cast<size_t>(keep)])) ++keep;
  need(keep < n);
  need(inner_only(ir, {node}, node.output(0)));

  Builder g(ir);
  Strings ins = node.inputs();
  std::vector<In> kept(ins.begin(), ins.begin() + keep);
  std::string cur = g.op("Doravel", kept, ir.attrs(node));
  const bool mul = keep == 1, add = n == 3;
  if (mul) cur = g.op("Mul", {cur, node.input(1)}, py::dict(), add ? OpOpts() : outputs(node.output(0)));
  if (add) cur = g.op("Add", {cur, node.input(2)}, py::dict(), outputs(node.output(0)));
  return answer(nodes, g.nodes());
}

// Doravel(x, s) * k = Doravel(x, s * k) and Doravel(x, s, B) + k =
// Doravel(x, s, B + k), with a constant k of [1, C, 1, 1]; a missing scale or
// B takes k itself.  A Mul does not fold where B stands (it would scale B
// too), an Add not where no scale stands (B cannot stand alone).
py::tuple _p_fuse_doravel_mul_add(Ir& ir, py::list nodes, py::object quant_tab) {
  Node norm(nodes[0]), follower(nodes[1]);
  const std::string out = norm.output(0);
  const bool mul = follower.is("Mul");
  const int c_pos = follower.input(0) == out ? 1 : 0;
  const std::string c_name = follower.input(c_pos);
  need(follower.input(1 - c_pos) == out);
  need(!ir.shared(out, follower));
  const int n = norm.n_inputs();
  need(!(mul && n > 2));
  need(!(!mul && n <= 1));
  Shape c_shape = need(ir.shape(c_name));
  need(c_shape.size() == 4 && c_shape[0] == 1 && c_shape[2] == 1 && c_shape[3] == 1);
  // The result keeps the normalized tensor's shape, which a Doravel gives.
  Shape norm_shape = need(ir.shape(out));
  need(ir.shape(follower.output(0)) == norm_shape);

  const int slot = mul ? 1 : 2;
  if (slot < n) {
    const std::string old = norm.input(slot);
    py::array existing = need(ir.get_const(old));
    py::array operand = need(ir.get_const(c_name));
    py::object combined = mul ? py::object(existing * operand) : py::object(existing + operand);
    store_for(ir, norm, slot, combined, quant_tab, "_fused");
  } else {
    need(ir.is_const(c_name));
    norm.add_input(c_name);
  }
  norm.set_output(0, follower.output(0));
  py::list remove;
  remove.append(follower.py());
  return answer(remove, py::list());
}

// Reshape [A, B, H, W] -> [N, C, 1, 1], Doravel over axis 1, Reshape back:
// the middle becomes [N, C1, 1, C2] with C1 = A·B / N and C2 = C / C1, the
// normalization over axes [1, 2, 3] takes the same C elements of each batch
// item, and the first Reshape becomes a bypass Reshape.
py::tuple _p_bypass_rs_doravel_rs(Ir& ir, py::list nodes, py::object quant_tab) {
  if (py::len(nodes) != 3) throw py::value_error("_p_bypass_rs_doravel_rs takes a Reshape, a Doravel and a Reshape");
  Node rs1(nodes[0]), norm(nodes[1]), rs2(nodes[2]);
  need(ir.attr<std::vector<int64_t>>(norm, "axes") == std::vector<int64_t>{1});
  // A scale or B of more than one value would no longer fit the new middle shape.
  for (int i = 1; i < norm.n_inputs(); ++i) need(ir.size(norm.input(i)) == int64_t{1});
  Shape in = need(ir.shape(rs1.input(0)));
  Shape mid = need(ir.shape(rs1.output(0)));
  Shape out = need(ir.shape(rs2.output(0)));
  need(!in.empty() && !mid.empty() && !out.empty());
  if (in.size() != 4 || in != out) return refuse();
  need(mid.size() == 4 && mid[2] == 1 && mid[3] == 1);
  need(positive(in) && positive(mid));
  need(checked_prod(in) && checked_prod(in) == checked_prod(mid));
  need(norm.input(0) == rs1.output(0) && rs2.input(0) == norm.output(0));
  need(!ir.shared(rs1.output(0), norm) && !ir.shared(norm.output(0), rs2));
  need(ir.is_const(rs1.input(1)));
  // The second Reshape must still read its target the same way.
  const Shape target = need(ir.const_ints(rs2.input(1)));
  const bool allowzero = need(ir.attr_or<int64_t>(rs2, "allowzero", 0)) != 0;
  need(!is_bypass(ir, in, mid));
  const int64_t c1 = need(exact_quotient(in[0], in[1], mid[0]));
  need(c1 > 0 && mid[1] % c1 == 0);
  const Shape new_mid{mid[0], c1, 1, mid[1] / c1};
  need(is_bypass(ir, in, new_mid));
  need(reshape_target(new_mid, target, allowzero) == out);

  Node copy = norm.deep_copy();
  ir.set_attr(copy, "axes", Shape{1, 2, 3});
  store_for(ir, rs1, 1, np().attr("array")(py::cast(new_mid), "dtype"_a = "int64"), quant_tab, "_bypass");
  ir.set_shape(copy.input(0), new_mid);
  ir.set_shape(copy.output(0), new_mid);
  py::list remove, add;
  remove.append(norm.py());
  add.append(copy.py());
  return answer(remove, add);
}

// Reshape [A, B, H, W] -> [N, ...] (a new batch, not a bypass), Doravel over
// every non-batch axis: the Reshape becomes the bypass [N, A·B / N, H, W], the
// Doravel normalizes that over [1, 2, 3] (the same elements of each batch
// item, in the same order), and a second Reshape does the rest; scale and B
// follow as a Mul and an Add where they met the same shape as before.
py::tuple _p_bypass_norm(Ir& ir, py::list nodes, py::object quant_tab) {
  Node rs(nodes[0]), norm(nodes[1]);
  const std::string x = rs.output(0);
  need(norm.input(0) == x && !ir.is_output(x) && !ir.is_output(norm.output(0)));
  need(inner_only(ir, {rs, norm}, norm.output(0)));
  Shape in = need(ir.shape(rs.input(0)));
  Shape out = need(ir.shape(x));
  if (in.size() != 4 || out.size() != 4 || in[0] == out[0]) return refuse();
  need(positive(in) && positive(out));
  need(checked_prod(in) && checked_prod(in) == checked_prod(out));
  need(!is_bypass(ir, in, out));
  std::vector<int64_t> axes = need(norm_axes(need(ir.attr<std::vector<int64_t>>(norm, "axes")), 4));
  // A normalization across batch items would become one within each.
  need(std::find(axes.begin(), axes.end(), 0) == axes.end());
  Shape sizes;
  for (int64_t a : axes) sizes.push_back(out[static_cast<size_t>(a)]);
  const int64_t normalized = prod(sizes);
  const int64_t c = need(exact_quotient(in[0], in[1], out[0]));
  const Shape mid{out[0], c, in[2], in[3]};
  need(prod(mid, 1) == normalized);
  need(is_bypass(ir, in, mid));

  Builder g(ir);
  std::string cur = g.op("Reshape", {rs.input(0), mid});
  py::dict attrs = ir.attrs(norm);
  attrs["axes"] = py::cast(Shape{1, 2, 3});
  cur = g.op("Doravel", {cur}, attrs);
  const int n = norm.n_inputs();
  const std::string y = norm.output(0);
  cur = g.op("Reshape", {cur, out}, py::dict(), n > 1 ? OpOpts() : outputs(y));
  py::list banned;
  banned.append(g.last().name());
  ir.raw().attr("ban_swap_up")(banned);
  if (n > 1) cur = g.op("Mul", {cur, norm.input(1)}, py::dict(), n > 2 ? OpOpts() : outputs(y));
  if (n > 2) g.op("Add", {cur, norm.input(2)}, py::dict(), outputs(y));
  return answer(nodes, g.nodes());
}

}  // namespace vx::norm
