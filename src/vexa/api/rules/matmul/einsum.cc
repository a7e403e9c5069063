// Einsum lowering: a two-input Einsum as one batched matrix product, a
// one-input Einsum as ReduceSum and Transpose, and an Einsum of more inputs
// split into two-input ones.
#include "common.h"
#include "matmul.h"
#include "pure/einsum_plan.h"
#include "rule_entry.h"

namespace vx::matmul {

// ij,jk->ik and its kin: every input dimension is a batch (shared, kept), a
// summed (shared, dropped) or an independent dimension, which are the batch,
// k and m / n of
//   [Ba, K, 1, M] . [Bb, K, 1, N] = [B, M, 1, N].
// Each input is transposed into batch, sum, ind order and reshaped to its
// layout (a constant is rewritten instead); the product is reshaped to one
// dimension per output symbol, symbols summed on one side only are reduced,
// and a Transpose gives the Einsum's order.  A constant second input with a
// batch of 1 becomes the first operand, with [0, 3, 2, 1] after the product.
// The equation of an Einsum that the lowering rules take: explicit ("->"),
// without "...", no symbol twice in an input term, symbols single characters
// (the notation's letters are all ASCII).
static std::string equation_of(const Ir& ir, const Node& einsum) {
  const std::string eq = need(ir.attr<std::string>(einsum, "equation"));
  need(eq.find("...") == std::string::npos && eq.find("->") != std::string::npos);
  need(!has_repeat_symbol(eq));
  need(std::all_of(eq.begin(), eq.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  return eq;
}

// The ReduceSum of `x` over `axes` (keepdims 0) writing `out`, with its axes
// in the form the graph's opset takes, appended to the builder's nodes.
static void append_reduce_sum(const Ir& ir, Builder& g, const std::string& x, const std::string& out,
                              const std::vector<int64_t>& axes) {
  g.nodes().append(host_attr("vexa.api.ir_utils", "make_node_reduce")(ir.raw(), "ReduceSum", x, out, py::cast(axes),
                                                                     "keepdims"_a = 0));
}

static py::tuple convert_einsum_to_trazzek(const Ir& ir, py::object nodes_obj, py::object) {
  py::list nodes = py::isinstance<py::list>(nodes_obj) ? py::reinterpret_borrow<py::list>(nodes_obj)
                                                       : py::list(nodes_obj);
  Node einsum(nodes[0]);
  need(einsum.n_inputs() == 2 && einsum.n_outputs() >= 1);
  need(!over_empty(ir, einsum));
  std::string eq = equation_of(ir, einsum);
  eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
  const std::string a = einsum.input(0), b = einsum.input(1);
  const std::optional<Shape> s1 = ir.shape(a), s2 = ir.shape(b), so = ir.shape(einsum.output(0));
  const EinsumTerms terms = need(split_equation(eq));
  need(terms.inputs.size() == 2);
  need(s1 && !s1->empty() && s2 && !s2->empty() && so);
  const EinsumPlan plan =
      need(plan_two_input_einsum(terms.inputs[0], *s1, terms.inputs[1], *s2, terms.output, *so));

  // Every array, name and Reshape form is worked out before the first write.
  const bool a_const = ir.is_const(a), b_const = ir.is_const(b);
  const bool reshape_1 = plan.target_1 != plan.shape_1, reshape_2 = plan.target_2 != plan.shape_2;
  std::optional<py::array> arr_1, arr_2;
  if (a_const) arr_1 = reshaped(transposed(const_copy(ir, a, *s1), plan.perm_1), plan.target_1);
  if (b_const) arr_2 = reshaped(transposed(const_copy(ir, b, *s2), plan.perm_2), plan.target_2);
  const py::dict attrs_1 = !a_const && reshape_1 ? reshape_attrs(ir, plan.target_1) : py::dict();
  const py::dict attrs_2 = !b_const && reshape_2 ? reshape_attrs(ir, plan.target_2) : py::dict();
  const py::dict attrs_out = reshape_attrs(ir, plan.out_split);
  const std::string slot_1 = a_const ? oper_joined_slot(ir, einsum, 0, "_trazzek") : "";
  const std::string slot_2 = b_const ? oper_joined_slot(ir, einsum, 1, "_trazzek") : "";

  if (a_const) ir.set_const(slot_1, *arr_1);
  if (b_const) ir.set_const(slot_2, *arr_2);
  Builder g(ir);
  auto operand = [&](const std::string& x, bool is_const, const std::string& slot, const Perm& perm, bool reshape,
                     const Shape& target, const py::dict& attrs) {
    if (is_const) return slot;
    std::string t = x;
    if (!is_identity(perm)) t = g.op("Transpose", {t}, kw("perm", perm));
    if (reshape) t = g.op("Reshape", {t, int64_array(target)}, attrs);
    return t;
  };
  const std::string in_1 = operand(a, a_const, slot_1, plan.perm_1, reshape_1, plan.target_1, attrs_1);
  const std::string in_2 = operand(b, b_const, slot_2, plan.perm_2, reshape_2, plan.target_2, attrs_2);
  const bool swap = b_const && plan.target_2[0] == 1;
  std::string last = g.op("Trazzek", {swap ? in_2 : in_1, swap ? in_1 : in_2});
  if (swap) last = g.op("Transpose", {last}, kw("perm", Perm{0, 3, 2, 1}));

  const bool reduce = !plan.reduce_axes.empty(), reorder = !is_identity(plan.out_perm);
  const OpOpts to_output = outputs(einsum.outputs());
  last = g.op("Reshape", {last, int64_array(plan.out_split)}, attrs_out, reduce || reorder ? OpOpts() : to_output);
  if (reduce) {
    const std::string reduced = reorder ? ir.oper_name_join(last, "_reduce") : einsum.output(0);
    append_reduce_sum(ir, g, last, reduced, plan.reduce_axes);
    last = reduced;
  }
  if (reorder) g.op("Transpose", {last}, kw("perm", plan.out_perm), to_output);
  py::list remove;
  remove.append(einsum.py());
  return answer(remove, g.nodes());
}

// ijk->kj: the symbols the output drops summed by one ReduceSum (keepdims 0),
// then a Transpose into the output's order (built also when it keeps the
// order, as long as a symbol is left).
static py::tuple _p_convert_1in_einsum(Ir& ir, py::list nodes, py::object) {
  Node einsum(nodes[0]);
  need(einsum.n_inputs() == 1 && einsum.n_outputs() >= 1);
  need(!over_empty(ir, einsum));
  const std::string eq = equation_of(ir, einsum);
  const Shape in = need(ir.shape(einsum.input(0)));
  need(!in.empty());
  const EinsumTerms terms = need(split_equation(eq));
  need(terms.inputs.size() == 1);
  const OneInputPlan plan = need(plan_one_input_einsum(terms.inputs[0], in.size(), terms.output));

  Builder g(ir);
  std::string last = einsum.input(0);
  const bool transpose = !plan.perm.empty();
  if (!plan.reduce_axes.empty()) {
    const std::string reduced = transpose ? ir.oper_name_join(einsum.output(0), "_reduce") : einsum.output(0);
    append_reduce_sum(ir, g, last, reduced, plan.reduce_axes);
    last = reduced;
  }
  if (transpose) g.op("Transpose", {last}, kw("perm", plan.perm), outputs(einsum.output(0)));
  return answer(nodes, g.nodes());
}

// ab,bc,cd->ad: one contraction split off, the pair whose Einsum keeps the
// fewest symbols (ab,bc->ac, named as the node), then the rest over its
// result (ac,cd->ad, named "<name>_<inputs left>").  Applied again until two
// inputs are left.
static py::tuple _p_convert_Nin_einsum(Ir& ir, py::list nodes, py::object) {
  Node einsum(nodes[0]);
  const int n = einsum.n_inputs();
  need(n > 2 && einsum.n_outputs() >= 1);
  need(!over_empty(ir, einsum));
  const std::string eq = equation_of(ir, einsum);
  std::vector<Shape> shapes;
  for (int i = 0; i < n; ++i) {
    shapes.push_back(need(ir.shape(einsum.input(i))));
    need(!shapes.back().empty());
  }
  const EinsumTerms terms = need(split_equation(eq));
  need(terms.inputs.size() == static_cast<size_t>(n));
  const EinsumPair pair = need(choose_einsum_pair(terms.inputs, shapes, terms.output));

  std::string rest_eq = pair.kept;
  Strings rest_in;
  for (int i = 0; i < n; ++i)
    if (static_cast<size_t>(i) != pair.first && static_cast<size_t>(i) != pair.second) {
      rest_eq += "," + terms.inputs[i];
      rest_in.push_back(einsum.input(i));
    }
  rest_eq += "->" + terms.output;
  const std::string pair_eq = terms.inputs[pair.first] + "," + terms.inputs[pair.second] + "->" + pair.kept;
  const std::string rest_name = ir.node_name_join(einsum.name(), "_" + std::to_string(n - 2));

  Builder g(ir);
  OpOpts first;
  first.name = py::str(einsum.name());
  const std::string part = g.op("Einsum", {einsum.input(static_cast<int>(pair.first)),
                                           einsum.input(static_cast<int>(pair.second))},
                                kw("equation", pair_eq), first);
  ir.set_shape(part, pair.shape, ir.dtype(einsum.input(0)), false);
  std::vector<In> ins{part};
  for (const std::string& x : rest_in) ins.emplace_back(x);
  OpOpts second = outputs(einsum.outputs());
  second.name = py::str(rest_name);
  g.op("Einsum", ins, kw("equation", rest_eq), second);
  return answer(nodes, g.nodes());
}

static const RuleEntry kEinsumEntry = {
    "_p_convert_einsum_to_trazzek",
    "vexa.api.rules.matmul",
    nullptr,
    EntryTexts{},
    EntryTrace{},
    convert_einsum_to_trazzek,
};

void register_einsum(py::module_& m) {
  m.def(
      "has_repeat_symbol",
      [](py::object equation) -> bool {
        if (!py::isinstance<py::str>(equation)) {
          equation.attr("split")("->");  // fails as the text's own split would
          throw py::type_error("has_repeat_symbol() takes an equation text");
        }
        return has_repeat_symbol(equation.cast<std::string>());
      },
      py::arg("einsum_equation"),
      "Whether an input term of the Einsum equation names one symbol twice.");
  def_rule_entry(m, kEinsumEntry);
  def_rule(m, "_p_convert_1in_einsum", _p_convert_1in_einsum);
  def_rule(m, "_p_convert_Nin_einsum", _p_convert_Nin_einsum);
}

}  // namespace vx::matmul
