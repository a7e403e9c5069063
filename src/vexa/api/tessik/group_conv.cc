// Grouped convolutions, and the entry point of a pruning run.
//
// A grouped convolution ties its channels to whole groups.  A small one that
// would lose much of its weight is rewritten as an ordinary convolution whose
// dense weight holds the groups block by block (zeros elsewhere), so that its
// input and output channels can go independently; every other one keeps its
// groups, and the lists of its input and output are narrowed to whole groups,
// after which narrow passes carry that narrowing through the graph.
#include <cstring>

#include "tessik.h"

namespace vx::tessik {

namespace {

// The grouped weight laid out block-diagonally over all input channels, under
// the weight's name, or a fresh one when something else reads it too.
void densify(const Ir& ir, const Node& nod, const std::string& w_name, const py::array& w, const Dims& w_shape,
             const Dims& dense_shape, int64_t group) {
  py::array src = np().attr("ascontiguousarray")(w);
  py::array dense = np().attr("zeros")(py::cast(dense_shape), "dtype"_a = w.dtype());
  int64_t kernel = 1;
  for (size_t k = 2; k < w_shape.size(); ++k) kernel *= w_shape[k];
  dense_fill(static_cast<const unsigned char*>(src.data()), static_cast<unsigned char*>(dense.mutable_data()),
             w_shape[0], w_shape[1], group, kernel, static_cast<int64_t>(w.itemsize()));
  const std::string slot = constants::const_slot(ir, nod, 1, "_dense");
  ir.set_const(slot, dense);
  if (slot != w_name) nod.set_input(1, slot);
  ir.set_attr(nod, "group", int64_t{1});
  if (debug_on()) say(fmt("{}: convert from {} to {}!", w_name, py::cast(w_shape), py::cast(dense_shape)));
}

}  // namespace

void group_conv(py::object ir_obj, py::dict zero_chs) {
  Pass p(std::move(ir_obj), std::move(zero_chs), py::str("narrow"), py::bool_(true));
  const Ir& ir = p.ir;
  banner("_group_conv -> _forwards");
  py::list nodes(ir.raw().attr("node"));
  for (py::handle h : nodes) {
    Node nod(py::reinterpret_borrow<py::object>(h));
    const std::string type = nod.op_type();
    if (type != "Conv" && type != "ConvTranspose") continue;
    const Strings ins = nod.inputs(), outs = nod.outputs();
    if (ins.size() < 2 || outs.empty()) continue;
    const std::string &i_name = ins[0], &o_name = outs[0], &w_name = ins[1];
    auto group = group_of(ir, nod);
    if (!group || *group == 1) continue;
    auto i_shape = ir.shape(i_name), o_shape = ir.shape(o_name), w_shape = ir.shape(w_name);
    const bool is_conv = type == "Conv";
    // nothing to decide on without the shapes (the analysis has pinned such a node)
    if (!i_shape || !o_shape || !w_shape || i_shape->size() < 2 || o_shape->size() < 2) continue;
    py::object i_chs = p.at(i_name), o_chs = p.at(o_name);
    auto test = dense_test(*w_shape, *group, n_listed(i_chs), n_listed(o_chs), (*i_shape)[1], (*o_shape)[1], is_conv);
    if (!test) continue;
    auto w = ir.get_const(w_name);
    // the dense weight must hold the convolution's channels, [O, I, k...], filled from the weight as it is
    const bool fits = w && test->w_shape_new[0] == (*o_shape)[1] && test->w_shape_new[1] == (*i_shape)[1] &&
                      (*o_shape)[1] % *group == 0 && array_shape(*w) == *w_shape;
    const bool convert = test->can_convert && fits;
    const bool per_channel = *group == (*i_shape)[1] && *group == (*o_shape)[1];
    if (per_channel && i_chs.equal(o_chs)) continue;
    if (convert) {
      densify(ir, nod, w_name, *w, *w_shape, test->w_shape_new, *group);
      continue;
    }
    narrow_grouped(p, i_name, o_name, *group, per_channel, *w_shape, is_conv);   // keep: whole groups
  }
  bool updated = p.updated;
  debug_show_oper_chs(py::str("3"), p.zc);
  const py::str narrow("narrow");
  const py::bool_ on(true);
  while (updated) {
    banner("_group_conv -> _forwards narrow");
    updated = forwards(ir.raw(), p.zc, narrow, on);
    banner("_group_conv -> _backwards narrow");
    updated = backwards(ir.raw(), p.zc, narrow, on) || updated;
  }
  debug_show_oper_chs(py::str("4"), p.zc);
}

namespace {

std::pair<double, double> measures(const Ir& ir) {
  py::tuple m(ir.raw().attr("calc_params_tflops")());
  if (m.size() != 2)
    throw py::value_error(fmt("calc_params_tflops gave {} values, not the weight size and the compute", m.size()));
  return {m[0].cast<double>(), m[1].cast<double>()};
}

// A change in percent of the measure before; 0 where that measure was 0.
double percent(double change, double before) { return before == 0 ? 0.0 : change * 100 / before; }

}  // namespace

bool tessik(py::object ir_obj) {
  Ir ir(std::move(ir_obj));
  auto [params, tflops] = measures(ir);
  py::dict zc = create_zero_chs(ir.raw());
  group_conv(ir.raw(), zc);
  if (debug_on()) {
    say("--------------- final zero_chs --------------- ");
    for (auto kv : zc)
      if (n_listed(kv.second) > 0) say(fmt("{}: {} = {}", kv.first, kv.second, n_listed(kv.second)));
  }
  const bool pruned = pruning(ir.raw(), zc);
  if (!pruned) return pruned;
  auto [params_2, tflops_2] = measures(ir);
  const double pruned_params = params_2 - params, pruned_tflops = tflops_2 - tflops;
  py::object d = own_attr("vexaLog").attr("d");
  d("tessik results:");
  d(fmt("    Weight: {:.5f} MB ({:.1f}%)", pruned_params, percent(pruned_params, params)));
  d(fmt("    GFLOPs: {:.5f}    ({:.1f}%)", pruned_tflops * 1000, percent(pruned_tflops, tflops)));
  return pruned;
}

}  // namespace vx::tessik
