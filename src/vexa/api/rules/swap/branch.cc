// A Reshape feeding both branches of an Add, with a Reshape below the Add:
// the branches (chains of Mul and Gather) and the Add are moved to one side
// of the pair, so that the two Reshapes meet.  Swap-down: the region works
// in the top Reshape's input shape and a Reshape behind the Add restores its
// output.  Swap-up: the region works in the bottom Reshape's output shape,
// the top Reshape reshapes straight to it and the bottom Reshape goes.  The
// variant whose re-laid constants hold fewer elements wins (a tie goes down).
#include <algorithm>

#include "common.h"
#include "patterns.h"
#include "swap.h"

namespace vx::swap {

namespace {

// The chain of single-consumer nodes above a tensor, nearest first: each is
// the one producer of what the previous one reads, and has one consumer.
Nodes serial_prev_nodes(const Ir& ir, const std::string& tensor) {
  Nodes chain;
  Nodes pre = ir.producers(tensor);
  const size_t bound = py::len(ir.raw().attr("node"));
  while (pre.size() == 1 && ir.consumers(pre[0]).size() == 1 && chain.size() <= bound) {
    chain.push_back(pre[0]);
    pre = ir.producers(pre[0]);
  }
  return chain;
}

// The tensor a branch starts from: the Add's input for an empty branch, else
// the one non-constant input of its farthest node.
std::string branch_input(const Ir& ir, const Nodes& branch, const std::string& add_input) {
  if (branch.empty()) return add_input;
  std::vector<std::string> features;
  for (const std::string& name : branch.back().inputs())
    if (!name.empty() && !ir.is_const(name)) features.push_back(name);
  need(features.size() == 1);
  return features[0];
}

// One variant's adapted copies and the constants they need.
struct Variant {
  Nodes copies;
  py::dict consts;
  int64_t size() const {
    int64_t total = 0;
    for (auto item : consts) total += py::reinterpret_borrow<py::object>(item.second).attr("size").cast<int64_t>();
    return total;
  }
};

// A branch node adapted to `domain` (the shape the region works in) by its
// Reshape sub-rule: `rs_idx` 0 with the node's input as the middle shape, 1
// with its output.
Node adapted(const Ir& ir, const Node& n, int rs_idx, const Shape& domain, const py::dict& consts) {
  const Node copy = n.deep_copy();
  const Shape mid = need(ir.shape(rs_idx == 0 ? n.input(0) : n.output(0)));
  const Shape other = need(ir.shape(rs_idx == 0 ? n.output(0) : n.input(0)));
  py::object r = n.is("Gather")
                     ? own_attr("_swap_reshape_gather")(ir.raw(), copy.py(), rs_idx, py::cast(domain),
                                                           py::cast(mid), py::cast(other), consts)
                     : own_attr("_swap_reshape_elemwise")(ir.raw(), copy.py(), py::cast(domain), py::cast(mid),
                                                             py::cast(other), consts);
  need((py::isinstance<py::tuple>(r) || py::isinstance<py::list>(r)) && py::len(r) == 2);
  const py::object ret = r[py::int_(0)], shape = r[py::int_(1)];
  need(!ret.equal(py::bool_(false)) && as<Shape>(shape) == domain);
  return copy;
}

// Write a variant's constants: under their own names when only the region's
// nodes read them (all of them take the new value), else under a fresh name
// that the copies then read.
void store_consts(const Ir& ir, const Variant& v, const Nodes& originals) {
  for (auto item : v.consts) {
    const std::string name = item.first.cast<std::string>();
    bool outside = ir.is_output(name);
    for (const Node& c : ir.consumers(name))
      if (std::none_of(originals.begin(), originals.end(), [&](const Node& o) { return o.same(c); })) outside = true;
    const std::string slot = outside ? ir.node_name_join(name, "_sw") : name;
    ir.set_const(slot, item.second);
    if (slot == name) continue;
    for (const Node& copy : v.copies)
      for (int i = 0; i < copy.n_inputs(); ++i)
        if (copy.input(i) == name) copy.set_input(i, slot);
  }
}

}  // namespace

py::tuple _p_swap_reshape_branch_elements(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 1);
  const Node add(nodes[py::int_(0)]);
  need(add.is("Add") && add.n_inputs() == 2);
  for (const std::string& name : add.inputs())
    if (ir.is_const(name)) return refuse();

  const Nodes branch_0 = serial_prev_nodes(ir, add.input(0));
  const Nodes branch_1 = serial_prev_nodes(ir, add.input(1));
  const std::string branch_in = branch_input(ir, branch_0, add.input(0));
  need(branch_input(ir, branch_1, add.input(1)) == branch_in);
  const Node top = need(ir.sole_producer(branch_in));
  need(top.is("Reshape"));
  // The top Reshape feeds exactly the two branches, and nothing outside.
  const Nodes top_readers = ir.consumers(top);
  need(top_readers.size() == 2 && !ir.is_output(branch_in));
  const Node head_0 = branch_0.empty() ? add : branch_0.back();
  const Node head_1 = branch_1.empty() ? add : branch_1.back();
  need(!head_0.same(head_1));
  for (const Node& r : top_readers) need(r.same(head_0) || r.same(head_1));
  Nodes region = branch_0;
  region.insert(region.end(), branch_1.begin(), branch_1.end());
  for (const Node& n : region)
    for (const std::string& out : n.outputs()) need(!ir.is_output(out));

  py::list ops;
  ops.append("Reshape");
  py::tuple connected = own_attr("get_connected_node")(ir.raw(), add.py(), ops, "skip_mode"_a = "swap",
                                                           "exclude_ops"_a = py::list(), "skip_ops"_a = py::list());
  need(py::len(connected) == 2 && !connected[0].is_none());
  const Node bottom(connected[0]);
  need(bottom.is("Reshape"));

  const Shape top_in = need(ir.shape(top.input(0))), top_out = need(ir.shape(top.output(0)));
  if (is_bypass(ir, top_in, top_out))
    need(!is_bypass(ir, need(ir.shape(bottom.input(0))), need(ir.shape(bottom.output(0)))));
  const Shape& in_shape = top_in;
  const Shape out_shape = need(ir.shape(bottom.output(0)));
  need(is_static(in_shape) && is_static(out_shape) && prod(in_shape) == prod(out_shape));

  // Both variants adapted before either is chosen.
  Variant down, up;
  for (const Node& n : region) {
    need(is_one_of(n, {"Mul", "Gather"}));
    const Shape mid = need(ir.shape(n.input(0))), o = need(ir.shape(n.output(0)));
    need(prod(mid) == prod(in_shape) && prod(o) == prod(in_shape));
    down.copies.push_back(adapted(ir, n, 0, in_shape, down.consts));
  }
  for (const Node& n : region) up.copies.push_back(adapted(ir, n, 1, out_shape, up.consts));
  const bool swap_down = down.size() <= up.size();

  const Shape add_out_shape = need(ir.shape(add.output(0)));
  bool allowzero = false;
  py::array target;
  if (swap_down) {
    target = target_constant(ir, add_out_shape, allowzero);
  } else {
    // The Add then writes the bottom Reshape's output: that Reshape must be
    // the Add's one and direct reader, and the Add's output no graph output.
    need(!ir.is_output(add.output(0)) && bottom.input(0) == add.output(0));
    const Nodes readers = ir.consumers(add.output(0));
    need(readers.size() == 1 && readers[0].same(bottom));
    need(ir.is_const(top.input(1)));
    target = target_constant(ir, out_shape, allowzero);
  }

  // No refusal from here on.
  py::list rm;
  rm.append(top.py());
  for (const Node& n : region) rm.append(n.py());
  rm.append(add.py());
  py::list added;
  const Node new_add = add.deep_copy();
  if (swap_down) {
    for (const Node& copy : down.copies) {
      for (int i = 0; i < copy.n_inputs(); ++i)
        if (copy.input(i) == branch_in) copy.set_input(i, top.input(0));
      for (const std::string& out : copy.outputs()) ir.set_shape(out, in_shape, py::none(), false);
    }
    for (int i = 0; i < new_add.n_inputs(); ++i)
      if (new_add.input(i) == branch_in) new_add.set_input(i, top.input(0));  // an empty branch
    store_consts(ir, down, region);
    Builder g(ir);
    py::dict attrs;
    if (allowzero) attrs["allowzero"] = 1;
    const std::string add_out = g.op("Reshape", {In::open(), add_out_shape}, attrs, outputs(add.output(0)));
    new_add.set_output(0, add_out);
    for (const Node& copy : down.copies) added.append(copy.py());
    added.append(new_add.py());
    for (py::handle n : g.nodes()) added.append(n);
    return answer(rm, added);
  }
  const Node new_top = top.deep_copy();
  store_for_reader(ir, new_top, top, 1, target);
  if (allowzero) ir.set_attr(new_top, "allowzero", int64_t{1});
  ir.set_shape(new_top.output(0), out_shape, py::none(), false);
  for (const Node& copy : up.copies)
    for (const std::string& out : copy.outputs()) ir.set_shape(out, out_shape, py::none(), false);
  store_consts(ir, up, region);
  new_add.set_output(0, bottom.output(0));
  rm.append(bottom.py());
  added.append(new_top.py());
  for (const Node& copy : up.copies) added.append(copy.py());
  added.append(new_add.py());
  return answer(rm, added);
}

}  // namespace vx::swap
