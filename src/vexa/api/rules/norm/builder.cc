// The Doravel builder: the normalized axes brought onto axis 1 of a 4-D
// tensor by a Transpose and a Reshape, one Doravel with axes [1], the Reshape
// and the Transpose undone; scale and bias re-laid as the data is.
#include <algorithm>

#include "common.h"
#include "doravel.h"

namespace vx::norm {

namespace {

// NumPy's all is true for an array without elements, so an empty constant equals any value.
bool all_equal(py::handle array, int value) {
  return truthy(np().attr("all")(np().attr("equal")(array, py::int_(value))));
}

bool holds_zero(const Shape& s) { return std::find(s.begin(), s.end(), 0) != s.end(); }

}  // namespace

// Settles the layout, the constants to write and the inputs of the Doravel without storing
// anything. Every refusal happens here, so a caller that gets nullopt still has its graph
// unchanged; build_doravel does the writing afterwards.
std::optional<DoravelPlan> plan_doravel(const Ir& ir, const Shape& i_shape, const std::vector<int64_t>& axes,
                                        const std::vector<ScaleBias>& scale_bias, const Nodes* removed) {
  // The bound also protects identity below, which has room for two entries.
  if (scale_bias.size() > 2) return std::nullopt;
  auto lay = layout::plan(i_shape, axes, ir.dynamic_shapes());
  if (!lay) return std::nullopt;
  DoravelPlan p;
  p.lay = *lay;
  p.ins_tp = layout::needs_transpose(p.lay);
  p.ins_rs = layout::needs_reshape(p.lay, !ir.setting("dynamic_idx").is_none());
  if (p.ins_rs && (holds_zero(p.lay.rs1) || holds_zero(p.lay.rs2))) {
    // Reshape reads a 0 as "copy this size" unless allowzero, which opset 14 brings.
    if (ir.opset() < 14) return std::nullopt;
    // One flag serves both Reshapes, even when only one of the two target shapes holds a 0.
    p.allowzero = true;
  }

  bool identity[2] = {false, false};
  for (size_t i = 0; i < scale_bias.size(); ++i) {
    const ScaleBias& sb = scale_bias[i];
    auto stored = ir.get_const(sb.name);
    if (!stored) return std::nullopt;
    // A value handed in by the caller takes precedence over the stored one, but the name must
    // still belong to a constant of the graph.
    py::array c = sb.value ? *sb.value : *stored;
    // Index 0 is compared with 1 and index 1 with 0: a scale of ones and a bias of zeros change
    // nothing.
    identity[i] = all_equal(c, 1 - static_cast<int>(i));
    DoravelPlan::Const entry{sb.name, sb.name, py::none()};
    // A constant of rank 0 has no axes to re-lay, so its entry keeps the value None and the loop
    // below passes over it.
    if (c.ndim() > 0) {
      Shape c_shape(c.shape(), c.shape() + c.ndim());
      auto cl = layout::relayout_const(p.lay, i_shape, c_shape);
      if (!cl) return std::nullopt;
      // The constant follows the data's path: first a shape with one axis per entry of tp1, then
      // the same transposition, then the merged shape. Merging before transposing would put the
      // elements in another order.
      entry.value = c.attr("reshape")(py::cast(cl->padded))
                        .attr("transpose")(py::cast(p.lay.tp1))
                        .attr("reshape")(py::cast(cl->merged));
    }
    p.consts.push_back(entry);
  }
  // Both must be neutral. A scale of ones beside a bias that is not zero stays, as does a scale
  // given alone, because the inputs are positional.
  const bool drop = p.consts.size() == 2 && identity[0] && identity[1];
  for (DoravelPlan::Const& c : p.consts) {
    if (c.value.is_none()) continue;
    const bool shared = const_shared(ir, c.name, removed);
    // The documented rewrite stores the value even when the constant is then
    // dropped; a fresh copy nobody would read is not made.
    if (drop && shared) continue;
    // The empty slot makes build_doravel store the value under a fresh name, so the other readers
    // keep the constant in its old layout.
    if (shared) c.slot = "";  // named when written
    p.writes.push_back(c);
  }
  // Only the inputs of the Doravel go away; values already queued in writes are still stored.
  if (drop) p.consts.clear();
  return p;
}

// Stores the planned constants, then emits up to five nodes: Transpose, Reshape, Doravel, Reshape,
// Transpose. Whichever node comes last must produce o_name, so each step checks whether another
// follows it.
py::list build_doravel(const Ir& ir, const DoravelPlan& plan, const std::string& name, const std::string& i_name,
                       const std::string& o_name, py::object eps, const std::string& mode, py::object quant_tab) {
  std::vector<std::pair<std::string, std::string>> renamed;
  for (const DoravelPlan::Const& c : plan.writes) {
    std::string slot = c.slot;
    if (slot.empty()) {
      slot = ir.oper_name_join(c.name, "_2doravel");
      // The quantization entry is copied along, since the constant is now read under another name.
      host_attr("vexa.api.rules.utils", "copy_par")(quant_tab, slot, c.name);
      renamed.emplace_back(c.name, slot);
    }
    ir.set_const(slot, c.value);
  }
  // Constants written in place, or not written at all, are missing from renamed and keep their own
  // name.
  auto slot_of = [&](const std::string& n) {
    for (const auto& [from, to] : renamed)
      if (from == n) return to;
    return n;
  };

  Builder g(ir);
  const bool tp = plan.ins_tp, rs = plan.ins_rs;
  auto reshape_attrs = [&]() { return plan.allowzero ? kw("allowzero", 1) : py::dict(); };
  std::string cur = i_name;
  if (tp) cur = g.op("Transpose", {cur}, kw("perm", plan.lay.tp1));
  if (rs) cur = g.op("Reshape", {cur, plan.lay.rs1}, reshape_attrs());
  std::vector<In> ins{cur};
  for (const DoravelPlan::Const& c : plan.consts) ins.emplace_back(slot_of(c.name));
  OpOpts opts;
  opts.name = py::str(name);
  // Without glue the Doravel is itself the last node. With a Reshape but no Transpose the second
  // Reshape takes o_name, otherwise the closing Transpose does.
  if (!tp && !rs) opts.outputs = py::str(o_name);
  py::dict attrs = kw("mode", mode);
  attrs["eps"] = eps;
  attrs["axes"] = py::cast(Shape{1});
  cur = g.op("Doravel", ins, attrs, opts);
  if (rs) cur = g.op("Reshape", {cur, plan.lay.rs2}, reshape_attrs(), tp ? OpOpts() : outputs(o_name));
  if (tp) g.op("Transpose", {cur}, kw("perm", plan.lay.tp2), outputs(o_name));
  return g.nodes();
}

py::list make_doravel(const Ir& ir, const std::string& name, const std::string& i_name, const std::string& o_name,
                      const Shape& i_shape, const std::vector<int64_t>& axes, double eps,
                      const std::vector<ScaleBias>& scale_bias, const std::string& mode, const Nodes& removed,
                      py::object quant_tab) {
  // Passing the removed nodes lets a constant read only by them be overwritten in place instead of
  // copied.
  DoravelPlan plan = need(plan_doravel(ir, i_shape, axes, scale_bias, &removed));
  return build_doravel(ir, plan, name, i_name, o_name, py::float_(eps), mode, std::move(quant_tab));
}

// Rewrites a matched group of nodes into one Doravel with its glue. Both need calls come before
// build_doravel, so a match that fails them has stored no constant.
py::tuple replace_matched(const Ir& ir, py::list nodes, const std::string& name, const std::string& x,
                          const std::string& o_name, const Shape& x_shape, const std::vector<int64_t>& axes, double eps,
                          const std::vector<ScaleBias>& scale_bias, const std::string& mode, py::object quant_tab) {
  const Nodes matched = nodes_of(nodes);
  need(inner_only(ir, matched, o_name));
  // The matched nodes count as removed: a constant read by three of them and nothing else is not
  // shared.
  DoravelPlan plan = need(plan_doravel(ir, x_shape, axes, scale_bias, &matched));
  return answer(nodes, build_doravel(ir, plan, ir.node_name_join(name, ""), x, o_name, py::float_(eps), mode,
                                     std::move(quant_tab)));
}

// _make_tp_rs_doravel(ir, name, i_name, o_name, i_shape, axes, eps, scale_bias, mode): the
// built nodes.  Arguments without a layout raise ValueError before anything is written.
static py::list _make_tp_rs_doravel(py::object ir_obj, py::object name, py::object i_name, py::object o_name,
                                    py::object i_shape, py::object axes, py::object eps, py::object scale_bias,
                                    py::object mode) {
  Ir ir(std::move(ir_obj));
  auto names = as<Strings>(py::list(scale_bias));
  auto shape = as<Shape>(py::list(i_shape));
  auto ax = as<std::vector<int64_t>>(py::list(axes));
  auto n = as<std::string>(name), in = as<std::string>(i_name), out = as<std::string>(o_name);
  auto md = as<std::string>(mode);
  if (!names || !shape || !ax || !n || !in || !out || !md)
    throw py::value_error("_make_tp_rs_doravel: names must be strings, i_shape and axes lists of integers");
  std::vector<ScaleBias> sb;
  // Only the name is given, so plan_doravel works from the stored value.
  for (const std::string& s : *names) sb.push_back({s});
  // Without a list of removed nodes one reader is tolerated, and a constant with two or more is
  // copied under a new name.
  auto plan = plan_doravel(ir, *shape, *ax, sb, nullptr);
  if (!plan)
    throw py::value_error(fmt("_make_tp_rs_doravel: no Doravel layout for {} over axes {} with scale and bias {}",
                              *shape, *ax, *names));
  // eps goes on as the Python object it came as, without a conversion to double.
  return build_doravel(ir, *plan, *n, *in, *out, std::move(eps), *md, py::none());
}

void register_builder(py::module_& m) {
  m.def("_make_tp_rs_doravel", &_make_tp_rs_doravel, py::arg("ir"), py::arg("name"), py::arg("i_name"),
        py::arg("o_name"), py::arg("i_shape"), py::arg("axes"), py::arg("eps"), py::arg("scale_bias"),
        py::arg("mode"),
        "Build Transpose/Reshape glue and one Doravel normalizing i_name over axes into o_name; "
        "returns the built nodes.");
}

}  // namespace vx::norm
