// Transposes in front of a ScatterND moved below it: when its data and
// updates arrive through one permutation p (a Transpose, or a Reshape that
// moves data as a Transpose does), the ScatterND runs on the untransposed
// tensors with its index vectors and index grid permuted back, and one
// Transpose by p follows it.  p must map the addressed leading axes among
// themselves.  The ScatterND is edited in place.
#include <algorithm>

#include "common.h"
#include "patterns.h"
#include "swap.h"

namespace vx::swap {

namespace {

// The permutation a producer applies: a Transpose's perm, or the one a
// Reshape moves its data by.
std::optional<Perm> producer_perm(const Ir& ir, const Node& p) {
  if (p.is("Transpose")) {
    auto perm = ir.attr<Perm>(p, "perm");
    if (!perm || !is_perm(*perm)) return std::nullopt;
    return perm;
  }
  const auto in = ir.shape(p.input(0)), out = ir.shape(p.output(0));
  if (!in || !out) return std::nullopt;
  py::object r = own_attr("get_equivalent_perm_for_reshape")(py::cast(*in), py::cast(*out));
  auto perm = as<Perm>(r);
  if (!perm || perm->empty() || !is_perm(*perm)) return std::nullopt;
  return perm;
}

// The one producer of a tensor, when it is a Reshape or a Transpose.
std::optional<Node> permuting_producer(const Ir& ir, const std::string& name) {
  const Nodes pre = ir.producers(name);
  if (pre.size() == 1 && is_one_of(pre[0], {"Reshape", "Transpose"})) return pre[0];
  return std::nullopt;
}

}  // namespace

py::tuple _p_swap_reshape_scatternd(Ir& ir, py::list nodes, py::object quant_tab) {
  const Nodes pair = matched(nodes, {"Reshape", "ScatterND"});
  const Node& in_reshape = pair[0];
  const Node& scatter = pair[1];
  need(scatter.n_inputs() == 3);
  const Nodes above = ir.producers(in_reshape);
  need(above.empty() || !above[0].is("Reshape"));
  for (const Node* n : {&scatter, &in_reshape})
    for (const std::string& name : n->inputs()) {
      const auto s = ir.shape(name);
      if (!s || s->empty()) return refuse();
    }

  const std::string data = scatter.input(0), indices = scatter.input(1), updates = scatter.input(2);
  const bool data_const = ir.is_const(data);
  need(ir.is_const(indices) && !ir.is_const(updates));
  const auto data_producer = data_const ? std::nullopt : permuting_producer(ir, data);
  const auto updates_producer = permuting_producer(ir, updates);
  need((data_const || data_producer) && updates_producer);

  std::vector<Perm> perms;
  if (data_producer) perms.push_back(need(producer_perm(ir, *data_producer)));
  perms.push_back(need(producer_perm(ir, *updates_producer)));
  const Perm& p = perms[0];
  for (const Perm& q : perms) need(q == p);
  const Perm reverse = *inverse(p);
  const size_t r = p.size();

  const py::array index = need(ir.get_const(indices));
  need(index.ndim() >= 1);
  const auto k = static_cast<size_t>(index.shape(index.ndim() - 1));
  need(k >= 1 && k <= r);
  // p maps the addressed leading axes among themselves.
  Perm lead(reverse.begin(), reverse.begin() + static_cast<std::ptrdiff_t>(k));
  std::sort(lead.begin(), lead.end());
  for (size_t i = 0; i < k; ++i) need(lead[i] == static_cast<int64_t>(i));
  // The ranks the rewrite transposes by: k + 1 axes of indices, r of updates and data.
  need(static_cast<size_t>(index.ndim()) == k + 1);
  need(need(ir.shape(updates)).size() == r && need(ir.shape(data)).size() == r);
  std::optional<py::array> data_value;
  if (data_const) {
    data_value = need(ir.get_const(data));
    need(static_cast<size_t>(data_value->ndim()) == r);
  }

  // Index vectors and the index grid in the untransposed layout.
  Perm coords(reverse.begin(), reverse.begin() + static_cast<std::ptrdiff_t>(k));
  Perm grid = coords;
  grid.push_back(static_cast<int64_t>(k));
  py::object picked = np().attr("take")(index, py::cast(coords), "axis"_a = -1);
  const py::array new_index = transposed(picked, grid);
  std::optional<py::object> new_data;
  if (data_value) new_data = transposed(*data_value, reverse);

  // No refusal from here on.
  store_for_reader(ir, scatter, scatter, 1, new_index);
  if (new_data) store_for_reader(ir, scatter, scatter, 0, *new_data);
  py::list remove_ops;
  for (int pos : {0, 2}) {
    const auto& producer = pos == 0 ? data_producer : updates_producer;
    if (!producer) continue;
    const std::string bypassed = scatter.input(pos);
    scatter.set_input(pos, producer->input(0));
    // A producer something else still reads stays; one feeding both inputs goes once.
    if (ir.shared(bypassed, scatter) || contains(remove_ops, producer->py())) continue;
    bool read_elsewhere = false;
    for (const std::string& out : producer->outputs())
      if (out != bypassed && (ir.is_output(out) || !ir.consumers(out).empty())) read_elsewhere = true;
    if (!read_elsewhere) remove_ops.append(producer->py());
  }
  const std::string out = scatter.output(0);
  const std::string moved = ir.oper_name_join(out, "-tp");
  py::object make_node = import("onnx").attr("helper").attr("make_node");
  py::object new_tp = make_node("Transpose", py::make_tuple(moved), py::make_tuple(out),
                                "name"_a = ir.node_name_join(scatter.name(), "_tp"), "perm"_a = py::cast(p));
  scatter.set_output(0, moved);
  py::list add;
  add.append(new_tp);
  return answer(remove_ops, add);
}

}  // namespace vx::swap
