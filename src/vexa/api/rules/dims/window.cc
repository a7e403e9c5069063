// Dims rules: window partition and gather fusions.
//
// Source models write a window partition (cut H and W into windows and stack
// the windows), its reverse and patch embeddings as Reshape-Transpose-Reshape
// chains.  These rules turn them into the window operator Plinsk, which reads
// [B, C, H, W]:
//   "partition"            (b, c, i*wh + r, j*ww + s) -> (b, c, i*nw + j, r*ww + s)
//   "partition_num_first"  (b, c, r*nh + i, s*nw + j) -> (b, c, i*nw + j, r*ww + s)
//   "reverse"              the inverse of "partition"
// fold index-reordering Gathers in front of it into its mode, and turn a
// Reshape-Slice-Reshape chain that cuts one dimension into one Gather.
#include <algorithm>

#include "common.h"
#include "dims.h"
#include "pure/window.h"

namespace vx::dims {

namespace {

using window::Ints;

// The matched chain unpacked into exactly `n` nodes, as Python's unpacking would.
Nodes unpack_nodes(const py::list& nodes, size_t n) {
  if (py::len(nodes) != n) throw py::value_error(fmt("expected {} nodes to unpack, got {}", n, py::len(nodes)));
  return nodes_of(nodes);
}

// Shapes of the four tensors of a Reshape-Transpose-Reshape chain (chain input,
// first Reshape output, Transpose output, chain output), each of its rank and
// every extent positive: windows over no elements have no layout to fuse.
// Empty when one is not.
std::optional<std::vector<Shape>> chain_shapes(const Ir& ir, const Node& rs0, const Node& tp, const Node& rs1,
                                               const Ints& ranks) {
  std::vector<Shape> s;
  for (const std::string& name : {rs0.input(0), rs0.output(0), tp.output(0), rs1.output(0)}) {
    auto sh = ir.shape(name);
    if (!sh || sh->size() != static_cast<size_t>(ranks[s.size()])) return std::nullopt;
    if (!std::all_of(sh->begin(), sh->end(), [](int64_t d) { return d > 0; })) return std::nullopt;
    s.push_back(std::move(*sh));
  }
  return s;
}

}  // namespace

// Reshape -> Transpose (5 or more axes) -> Reshape, where the Transpose
// regroups four window axes: a Reshape to four axes, (channel-last: a
// Transpose to channel-first), one Plinsk, (channel-last: a Transpose back),
// and the kept second Reshape.  The first Reshape and the Transpose go.
static py::tuple _p_fuse_reshape_tp_reshape_to_Plinsk(Ir& ir, py::list nodes, py::object quant_tab) {
  Node reshape_1(nodes[0]), tp_1(nodes[1]), reshape_2(nodes[2]);
  need(of_types({reshape_1, tp_1, reshape_2}, {"Reshape", "Transpose", "Reshape"}));
  need(reshape_2.n_inputs() >= 1);
  need_shape(ir, tp_1.input(0));
  const Shape tp_out_shape = need_shape(ir, tp_1.output(0));
  const Perm tp_perm = need(ir.attr<Perm>(tp_1, "perm"));
  need(tp_perm.size() == tp_out_shape.size() && is_perm(tp_perm));
  const auto found = window::get_window_and_pos(tp_out_shape, tp_perm);
  if (!found) return refuse();
  const window::WindowBlock& block = *found;
  const int64_t pos = block.pos;
  // Only the four window axes may move; anything else would be lost.
  for (size_t k = 0; k < tp_perm.size(); ++k)
    if (static_cast<int64_t>(k) < pos || static_cast<int64_t>(k) >= pos + 4)
      need(tp_perm[k] == static_cast<int64_t>(k));

  const Ints o = sub_range(tp_out_shape, static_cast<size_t>(pos), static_cast<size_t>(pos) + 4);
  Ints window_sizes, num_windows, window_in_shape_4D;
  if (block.mode == window::kPartition) {
    window_sizes = {o[2], o[3]};
    num_windows = {o[0], o[1]};
    window_in_shape_4D = {o[0], o[2], o[1], o[3]};
  } else if (block.mode == window::kPartitionNumFirst) {
    window_sizes = {o[2], o[3]};
    num_windows = {o[0], o[1]};
    window_in_shape_4D = {o[2], o[0], o[3], o[1]};
  } else {
    window_sizes = {o[1], o[3]};
    num_windows = {o[0], o[2]};
    window_in_shape_4D = {o[0], o[2], o[1], o[3]};
  }

  const Shape reshape_1_in_shape = need_shape(ir, reshape_1.input(0));
  const Shape R = need_shape(ir, reshape_1.output(0));
  const auto [s, e] = need(window::find_shape_position(R, window_in_shape_4D));
  const int64_t n = static_cast<int64_t>(R.size());
  // The run must be the window block itself and end on an axis.
  need(s == pos && e >= s && e < n);

  const int64_t a = times(window_in_shape_4D[0], window_in_shape_4D[1]);
  const int64_t b = times(window_in_shape_4D[2], window_in_shape_4D[3]);
  const bool insert_tp = e != n - 1;
  // The window operator writes [B, C, o0*o1, o2*o3] in every mode.
  const int64_t rows = times(o[0], o[1]), cols = times(o[2], o[3]);
  Shape reshape_1_new_shape, reshape_2_new_in;
  if (!insert_tp) {
    const int64_t batch = s > 1 ? prod(R, 0, static_cast<size_t>(s - 1)) : 1;
    const int64_t channel = s >= 1 ? R[static_cast<size_t>(s - 1)] : 1;
    reshape_1_new_shape = {batch, channel, a, b};
    reshape_2_new_in = {batch, channel, rows, cols};
  } else {
    const int64_t ratio_before = R[static_cast<size_t>(s)] / window_in_shape_4D[0];
    const int64_t ratio_after = R[static_cast<size_t>(e)] / window_in_shape_4D[3];
    const int64_t size_before = times(prod(R, 0, static_cast<size_t>(s)), ratio_before);
    const int64_t size_after = times(prod(R, static_cast<size_t>(e) + 1), ratio_after);
    reshape_1_new_shape = {size_before, a, b, size_after};
    reshape_2_new_in = {size_before, rows, cols, size_after};
  }
  need(prod(reshape_1_new_shape) == prod(reshape_1_in_shape));
  // The kept second Reshape now reads a four-axis tensor: its target must not
  // copy a size from the old input that the new one lacks.
  need(reshape_keeps_output(ir, reshape_2, tp_out_shape, reshape_2_new_in));
  need(target_fits(ir, reshape_1_new_shape));

  Builder g(ir);
  std::string t = reshape_to(g, ir, reshape_1.input(0), reshape_1_new_shape);
  if (insert_tp) t = g.op("Transpose", {t}, kw("perm", Perm{0, 3, 1, 2}));
  t = g.op("Plinsk", {t}, kw("mode", block.mode, "window_sizes", window_sizes, "num_windows", num_windows),
           named(ir.node_name_join(tp_1.name(), "_2win")));
  if (insert_tp) t = g.op("Transpose", {t}, kw("perm", Perm{0, 2, 3, 1}));
  reshape_2.set_input(0, t);
  py::list del_ops;
  del_ops.append(reshape_1.py());
  del_ops.append(tp_1.py());
  return answer(del_ops, g.nodes());
}

// Reshape (4-D to 5-D) -> Transpose -> Reshape (to 4-D) on a channel-first
// [1, C, H, W]: the flattened-window partition, its reverse, and the partition
// with the window index first, as one Plinsk and one Transpose.
static py::tuple _p_fuse_reshape_tp_reshape_to_Plinsk2(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes m = unpack_nodes(nodes, 3);
  need(of_types(m, {"Reshape", "Transpose", "Reshape"}));
  const Node &rs0 = m[0], &tp = m[1], &rs1 = m[2];
  const auto shapes = chain_shapes(ir, rs0, tp, rs1, {4, 5, 5, 4});
  if (!shapes) return refuse();
  const std::vector<Shape>& sh = *shapes;
  const Shape &s1 = sh[0], &s2 = sh[1], &s3 = sh[2], &s4 = sh[3];
  const std::optional<Perm> perm = ir.attr<Perm>(tp, "perm");
  auto perm_is = [&](const Perm& p) { return perm && *perm == p; };

  const bool partition = s1[2] == times(s2[1], s2[2]) && s1[3] == times(s2[3], s2[4]) &&
                         s4[0] == times(s2[1], s2[3]) && s1[0] == 1 && perm_is({1, 3, 0, 2, 4}) && s1[1] == s4[1];
  const bool reversed = s4[2] == times(s3[1], s3[2]) && s4[3] == times(s3[3], s3[4]) &&
                        s1[0] == times(s3[1], s3[3]) && s4[0] == 1 && perm_is({2, 0, 3, 1, 4}) && s1[1] == s4[1];
  const bool num_first = s1[2] == times(s2[1], s2[2]) && s1[3] == times(s2[3], s2[4]) &&
                         s4[0] == times(s2[2], s2[4]) && s1[0] == 1 && perm_is({2, 4, 1, 3, 0});

  Builder g(ir);
  auto plinsk_attrs = [](const Ints& ws, const Ints& nw, const char* mode) {
    return kw("window_sizes", ws, "num_windows", nw, "mode", mode);
  };
  if (partition) {
    const Perm new_perm = s4[2] == 1 ? Perm{2, 1, 0, 3} : s4[3] == 1 ? Perm{2, 1, 3, 0} : Perm{};
    need(!new_perm.empty());
    std::string t = g.op("Plinsk", {rs0.input(0)}, plinsk_attrs(sub_range(s3, 3, 5), sub_range(s3, 0, 2), window::kPartition));
    g.op("Transpose", {t}, kw("perm", new_perm), outputs(Strings{rs1.output(0)}));
  } else if (reversed) {
    const Perm new_perm = s1[2] == 1 ? Perm{2, 1, 0, 3} : s1[3] == 1 ? Perm{3, 1, 0, 2} : Perm{};
    need(!new_perm.empty());
    std::string t = g.op("Transpose", {rs0.input(0)}, kw("perm", new_perm));
    g.op("Plinsk", {t}, plinsk_attrs(sub_range(s2, 3, 5), sub_range(s2, 0, 2), window::kReverse),
         outputs(Strings{rs1.output(0)}));
  } else if (num_first) {
    // The Plinsk output [1, C, nh*nw, wh*ww] goes to [nh*nw, wh*ww, 1, C] or
    // [nh*nw, wh*ww, C, 1]; the chain's output must be that layout.
    const Shape unit2 = {times(s3[0], s3[1]), times(s3[2], s3[3]), 1, s3[4]};
    const Shape unit3 = {times(s3[0], s3[1]), times(s3[2], s3[3]), s3[4], 1};
    const Perm new_perm = s4[2] == 1 ? Perm{2, 3, 0, 1} : s4[3] == 1 ? Perm{2, 3, 1, 0} : Perm{};
    need(!new_perm.empty());
    need(s4 == (new_perm[2] == 0 ? unit2 : unit3));
    std::string t =
        g.op("Plinsk", {rs0.input(0)}, plinsk_attrs(sub_range(s3, 2, 4), sub_range(s3, 0, 2), window::kPartitionNumFirst));
    g.op("Transpose", {t}, kw("perm", new_perm), outputs(Strings{rs1.output(0)}));
  } else {
    return refuse();
  }
  py::list added = g.nodes();
  if (py::len(added) == 0) return refuse();
  return answer(nodes, added);
}

// The patch embedding: Reshape [1, C, H, W] -> [C*nh, wh, nw, ww], Transpose
// [1, 3, 0, 2] -> [wh, ww, C*nh, nw], Reshape -> [1, C*wh*ww, p, q] with
// p*q = nh*nw.  Element (0, c, i*wh + r, j*ww + s) lands at row-major index
// (((r*ww + s)*C + c)*nh + i)*nw + j, which Plinsk "partition" followed by a
// Transpose [0, 3, 1, 2] and the same final Reshape also computes.
static py::tuple _p_fuse_reshape_tp_reshape_to_Plinsk3(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes m = unpack_nodes(nodes, 3);
  need(of_types(m, {"Reshape", "Transpose", "Reshape"}));
  const Node &rs0 = m[0], &tp = m[1], &rs1 = m[2];
  const auto shapes = chain_shapes(ir, rs0, tp, rs1, {4, 4, 4, 4});
  if (!shapes) return refuse();
  const std::vector<Shape>& sh = *shapes;
  const Shape &s1 = sh[0], &s2 = sh[1], &s3 = sh[2], &s4 = sh[3];
  need(!ir.is_output(rs0.output(0)) && !ir.is_output(tp.output(0)));
  const Perm perm = need(ir.attr<Perm>(tp, "perm"));
  need(perm == Perm{1, 3, 0, 2});
  need(s1[0] == 1);
  need(s1[1] > 0 && s2[0] % s1[1] == 0);
  const int64_t nh = s2[0] / s1[1], wh = s2[1], nw = s2[2], ww = s2[3];
  need(s1[2] == times(nh, wh) && s1[3] == times(nw, ww));
  need(s4[1] == times(s1[1], wh, ww));
  need(s4[0] == s1[0] && times(s4[2], s4[3]) == times(nh, nw));
  need(s3 == Shape{wh, ww, times(s1[1], nh), nw});

  Builder g(ir);
  std::string t = g.op("Plinsk", {rs0.input(0)},
                       kw("window_sizes", Ints{wh, ww}, "num_windows", Ints{nh, nw}, "mode", window::kPartition));
  t = g.op("Transpose", {t}, kw("perm", Perm{0, 3, 1, 2}));
  reshape_to(g, ir, t, s4, outputs(rs1.output(0)));
  return answer(nodes, g.nodes());
}

// Gather (axis 2) and Gather (axis 3), in either order, in front of Plinsk in
// a partition mode, whose indices exchange the window index and the position
// inside the window: the same as Plinsk in the other partition mode on the
// tensor before the Gathers.
static py::tuple _p_fuse_gather_gather_plinsk(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes m = unpack_nodes(nodes, 3);
  need(of_types(m, {"Gather", "Gather", "Plinsk"}));
  const Node &gather1 = m[0], &gather2 = m[1], &plinsk = m[2];
  py::object num_windows = ir.attr_raw(plinsk, "num_windows");
  py::object window_sizes = ir.attr_raw(plinsk, "window_sizes");
  const std::optional<std::string> mode = ir.attr<std::string>(plinsk, "mode");
  need(mode == window::kPartition || mode == window::kPartitionNumFirst);
  const Ints nw = need(as<Ints>(num_windows)), ws = need(as<Ints>(window_sizes));
  need(nw.size() >= 2 && ws.size() >= 2);
  for (int64_t v : {nw[0], nw[1], ws[0], ws[1]}) need(v >= 1);

  bool hw_match[2] = {false, false};
  for (const Node* gather : {&gather1, &gather2}) {
    const std::optional<int64_t> axis = ir.attr<int64_t>(*gather, "axis");
    const std::optional<py::array> indices = ir.const_input(*gather, 1);
    need(indices.has_value() && (axis == 2 || axis == 3));
    const Shape in_shape = need_shape(ir, gather->input(0));
    const Shape out_shape = need_shape(ir, gather->output(0));
    const size_t ax = static_cast<size_t>(*axis);
    need(in_shape.size() > ax && out_shape.size() > ax && in_shape[ax] == out_shape[ax]);
    // The pattern of n windows of w positions has n*w entries, as the indices
    // must; built only then, so absurd window counts cannot size it.
    const int64_t n = nw[ax - 2], w = ws[ax - 2], count = static_cast<int64_t>(indices->size());
    need(indices->ndim() == 1 && count % w == 0 && count / w == n);
    need(ir.const_ints(gather->input(1)) == window::window_gather_indices(*mode, n, w));
    hw_match[ax - 2] = true;
  }
  need(hw_match[0] && hw_match[1]);

  Builder g(ir);
  const char* new_mode = *mode == window::kPartition ? window::kPartitionNumFirst : window::kPartition;
  py::dict attrs;  // the window attributes as read, unchanged
  attrs["window_sizes"] = window_sizes;
  attrs["num_windows"] = num_windows;
  attrs["mode"] = new_mode;
  g.op("Plinsk", {gather1.input(0)}, attrs, outputs(plinsk.outputs()));
  return answer(nodes, g.nodes());
}

// Reshape (unfolds one dimension into several) -> Slice (cuts some of them)
// -> Reshape (folds them back): one Gather along that dimension whose
// constant indices are the positions the Slice keeps.
static py::tuple _p_fuse_reshape_slice_reshape_to_gather(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes m = unpack_nodes(nodes, 3);
  need(of_types(m, {"Reshape", "Slice", "Reshape"}));
  const Node &rs0 = m[0], &slice_1 = m[1], &rs1 = m[2];
  const Shape s0 = need_shape(ir, rs0.input(0));
  const Shape s1 = need_shape(ir, rs0.output(0));
  const Shape s2 = need_shape(ir, slice_1.output(0));
  const Shape s3 = need_shape(ir, rs1.output(0));
  // The Gather keeps the input's rank: the chain must too.
  need(s0.size() == s3.size());
  std::optional<size_t> diff;
  for (size_t k = 0; k < s0.size(); ++k)
    if (s0[k] != s3[k]) {
      need(!diff);
      diff = k;
    }
  const size_t diff_dim = need(diff);

  py::object blocks_of = host_attr("vexa.api.vexa_utils", "seperate_independent_part_for_reshape");
  // The blocks as index lists, each index checked against its shape.
  auto blocks = [&](const Shape& a, const Shape& b) {
    std::vector<std::pair<Ints, Ints>> out;
    for (py::handle part : blocks_of(py::cast(a), py::cast(b))) {
      need(py::len(part) == 2);
      Ints src = need(as<Ints>(part[py::int_(0)])), dst = need(as<Ints>(part[py::int_(1)]));
      for (int64_t v : src) need(v >= 0 && v < static_cast<int64_t>(a.size()));
      for (int64_t v : dst) need(v >= 0 && v < static_cast<int64_t>(b.size()));
      out.emplace_back(std::move(src), std::move(dst));
    }
    return out;
  };
  auto non_1 = [](const Ints& axes, const Shape& s) {
    Ints out;
    for (int64_t v : axes)
      if (s[static_cast<size_t>(v)] != 1) out.push_back(v);
    return out;
  };
  Ints refer_axes;
  for (const auto& [src, dst] : blocks(s0, s1))
    if (non_1(src, s0) == Ints{static_cast<int64_t>(diff_dim)}) {
      refer_axes = dst;
      break;
    }
  need(!refer_axes.empty());
  bool folded = false;
  for (const auto& [src, dst] : blocks(s2, s3))
    if (non_1(dst, s3) == Ints{static_cast<int64_t>(diff_dim)} && src == refer_axes) {
      folded = true;
      break;
    }
  need(folded);
  for (size_t i = 1; i < refer_axes.size(); ++i) need(refer_axes[i] == refer_axes[i - 1] + 1);

  Ints refer_dims;
  for (int64_t a : refer_axes) refer_dims.push_back(s1[static_cast<size_t>(a)]);
  need(prod(refer_dims) == s0[diff_dim]);

  // Starts, ends and axes must be constants; absent steps are steps of 1.
  auto ints_at = [&](int k) -> std::optional<Ints> {
    if (k >= slice_1.n_inputs() || slice_1.input(k).empty()) return std::nullopt;
    return need(ir.const_ints(slice_1.input(k)));
  };
  const Ints starts = need(ints_at(1)), ends = need(ints_at(2)), raw_axes = need(ints_at(3));
  const Ints steps = ints_at(4).value_or(Ints(raw_axes.size(), 1));
  need(starts.size() == raw_axes.size() && ends.size() == raw_axes.size() && steps.size() == raw_axes.size());
  const Ints axes = need(norm_axes(raw_axes, static_cast<int64_t>(s1.size()), false));

  const int64_t first = refer_axes.front(), last = refer_axes.back();
  std::vector<Ints> picks(refer_dims.size());
  std::vector<bool> named(refer_dims.size(), false);
  for (size_t k = 0; k < axes.size(); ++k) {
    const int64_t ax = axes[k];
    const int64_t dim = s1[static_cast<size_t>(ax)];
    const Ints kept = need(window::slice_positions(dim, starts[k], ends[k], steps[k]));
    if (ax < first || ax > last) {
      // An axis outside the block must come through whole and in order.
      Ints whole(static_cast<size_t>(dim));
      for (int64_t v = 0; v < dim; ++v) whole[static_cast<size_t>(v)] = v;
      need(kept == whole);
      continue;
    }
    const size_t i = static_cast<size_t>(ax - first);
    if (named[i]) continue;  // an axis named twice is read at its first position
    named[i] = true;
    picks[i] = kept;
  }
  for (size_t i = 0; i < refer_dims.size(); ++i)
    if (!named[i]) picks[i] = need(window::slice_positions(refer_dims[i], 0, refer_dims[i], 1));
  const Ints gather_indices = need(window::grid_select(refer_dims, picks));
  need(static_cast<int64_t>(gather_indices.size()) == s3[diff_dim]);

  Builder g(ir);
  g.op("Gather", {rs0.input(0), int64_array(gather_indices)}, kw("axis", static_cast<int64_t>(diff_dim)),
       outputs(rs1.outputs()));
  return answer(nodes, g.nodes());
}

void register_window(py::module_& m) {
  def_rule(m, "_p_fuse_reshape_tp_reshape_to_Plinsk", _p_fuse_reshape_tp_reshape_to_Plinsk);
  def_rule(m, "_p_fuse_reshape_tp_reshape_to_Plinsk2", _p_fuse_reshape_tp_reshape_to_Plinsk2);
  def_rule(m, "_p_fuse_reshape_tp_reshape_to_Plinsk3", _p_fuse_reshape_tp_reshape_to_Plinsk3);
  def_rule(m, "_p_fuse_gather_gather_plinsk", _p_fuse_gather_gather_plinsk);
  def_rule(m, "_p_fuse_reshape_slice_reshape_to_gather", _p_fuse_reshape_slice_reshape_to_gather);
}

}  // namespace vx::dims
