// Masked-softmax rules: attention masks folded into the masked softmax
// Halvrin(data, mask; axis, mask_value), which leaves out the positions where
// the mask equals mask_value.
//
//   Where(cond, -big, x) -> Softmax       becomes Halvrin(x, cond), mask_value 1
//   Add(x, Conv(M)) -> Softmax            becomes Where(Cast<bool>(M), x, -w) -> Softmax
//   Cast<bool>(M) -> Halvrin              reads M back as float (or M itself)
//   Reshape -> Halvrin -> Transpose       becomes Halvrin -> Transpose
//   Halvrin over axis 0 or 2              moved to axis 1 between Transposes
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "active.h"
#include "common.h"
#include "pure/axis.h"

namespace vx::active {

namespace {

constexpr const char* kDisableHint = "To disable this optimization, please set 'optimization_level = 2' in 'vexa.config'";

// A one-element constant below -10 stands for minus infinity.
bool suppression_value(const Ir& ir, const std::string& name) {
  auto v = ir.const_floats(name);
  return v && v->size() == 1 && (*v)[0] < -10.0;
}

}  // namespace

// Where(cond, S, x) with S a large negative constant, then a softmax: the
// softmax of x with the positions where cond is true left out (mask_value 1);
// Where(cond, x, S) leaves out those where it is false (mask_value 0).
py::tuple _p_fuse_where_softmax_to_halvrin(Ir& ir, py::list nodes, py::object quant_tab) {
  static const char* const kTargets[] = {"k7", "m5", "m6", "j4", "j5", "z8", "z9"};
  const std::string target = ir.npu_target();
  need(std::any_of(std::begin(kTargets), std::end(kTargets), [&](const char* t) { return target == t; }));
  Node where(nodes[0]), softmax(nodes[1]);
  // an absent axis takes the softmax's default, so the new node carries one
  const int64_t axis = need(softmax_axis(ir, softmax));
  need(where.n_inputs() == 3);
  const std::string cond = where.input(0), x = where.input(1), y = where.input(2);
  const Shape mask_shape = need(ir.shape(cond));
  need(mask_shape.size() == 4);
  // every mask dimension is 1 but the one on the axis, compared as read
  for (int64_t i = 0; i < 4; ++i) need(i == axis || mask_shape[static_cast<size_t>(i)] == 1);

  std::string data;
  int64_t mask_value;
  if (suppression_value(ir, x) && !ir.is_const(y)) {
    mask_value = 1;
    data = y;
  } else if (suppression_value(ir, y) && !ir.is_const(x)) {
    mask_value = 0;
    data = x;
  } else {
    return refuse();
  }
  // Halvrin keeps the data's shape, where the Where broadcast it against the mask
  // and takes a mask of the data's own rank (a lower-rank mask that the Where
  // broadcast is not its form)
  const Shape data_shape = need(ir.shape(data));
  need(data_shape.size() == mask_shape.size());
  need(data_shape == need(ir.shape(where.output(0))));
  if (softmax.is("Softmax") && ir.opset() < 13)
    need(axis::trailing_ones(data_shape, need(norm_axis(axis, static_cast<int64_t>(data_shape.size())))));

  Node h(make_node("Halvrin", {data, cond}, softmax.outputs(), softmax.name(),
                     kw("axis", axis, "mask_value", mask_value)));
  // the Where stays for any other reader of its output
  const bool where_goes = ir.consumers(where).size() == 1 && !ir.is_output(where.output(0));
  py::list remove = where_goes ? listed({where, softmax}) : listed({softmax});
  return answer(remove, listed({h}));
}

// softmax(x + Conv(M)) with a 1x1 Conv of weight w > 10 and bias ±w adds a
// large negative value where the mask M is 0, relative to where it is 1; the
// same as softmax(Where(M != 0, x, -w)).  Approximate, so from level 3 only.
py::tuple _p_fuse_conv_add_to_where_for_softmax(Ir& ir, py::list nodes, py::object quant_tab) {
  const bool with_tp = py::len(nodes) == 3;
  Node add(nodes[0]), softmax(nodes[with_tp ? 2 : 1]);
  std::optional<Node> tp;
  if (with_tp) tp = Node(nodes[1]);
  if (softmax.is("Softmax") && ir.opset() < 13) {
    const Shape s = need_shape(ir, softmax.input(0));
    const int64_t axis = need(norm_axis(need(softmax_axis(ir, softmax)), static_cast<int64_t>(s.size())));
    need(axis::trailing_ones(s, axis));
  }
  need(add.n_inputs() == 2);

  std::optional<Node> conv;
  std::vector<double> w;
  for (const Node& p : ir.producers(add)) {
    if (!p.is("Conv") || p.n_inputs() <= 2) continue;
    auto wv = ir.const_floats(p.input(1));
    auto bv = ir.const_floats(p.input(2));
    if (!wv || !bv || wv->size() != 1 || bv->size() != 1) continue;
    if (std::abs((*wv)[0]) != std::abs((*bv)[0]) || !(-(*wv)[0] < -10.0)) continue;
    conv = p;
    w = *wv;
    break;
  }
  need(conv.has_value());
  need(ir.opt_level() >= 3);
  // x is the Add operand that the Conv does not write
  const std::string c_out = conv->output(0);
  need((add.input(0) == c_out) != (add.input(1) == c_out));
  const std::string x0 = add.input(0) == c_out ? add.input(1) : add.input(0);
  // a strided or padded Conv no longer lines its output up with the mask
  const Shape m_shape = need_shape(ir, conv->input(0));
  need(m_shape == need_shape(ir, c_out));
  if (tp) {
    const Shape x_shape = need(ir.shape(x0));
    need(x_shape.size() == m_shape.size());
  }
  py::array wa = need(ir.get_const(conv->input(1)));

  // what goes keeps every kept node fed
  auto only_reader = [&](const Node& n, const Node& reader) {
    Nodes c = ir.consumers(n);
    return c.size() == 1 && c[0].same(reader) && !ir.is_output(n.output(0));
  };
  const bool tp_goes = tp && only_reader(*tp, softmax);
  const bool add_goes = tp ? tp_goes && only_reader(add, *tp) : only_reader(add, softmax);
  const bool conv_goes = add_goes && only_reader(*conv, add);

  log::w(fmt("Conv op [{}] is used to suppress softmax output. ", conv->name()) +
         "Convert it to halvrin op for inference speedup." + "\n" + kDisableHint);
  py::list remove;
  if (conv_goes) remove.append(conv->py());
  if (add_goes) remove.append(add.py());
  if (tp_goes) remove.append(tp->py());
  remove.append(softmax.py());

  Builder g(ir);
  const py::object to_tensor_type = host_attr("vexa.api.wendrel", "to_tensor_type");
  py::dict to_bool;
  to_bool["to"] = to_tensor_type(np().attr("dtype")("bool"));
  std::string m = g.op("Cast", {conv->input(0)}, to_bool);
  std::string x = x0;
  // -w in the element type of x, which the Where combines it with
  py::object dtype = ir.dtype(x);
  if (dtype.is_none() || !truthy(np().attr("issubdtype")(dtype, np().attr("floating")))) dtype = np().attr("float32");
  const std::string inf = ir.oper_name_join(add.name(), "_inf_in");
  ir.set_const(inf, (-wa).attr("astype")(dtype));
  py::list built = g.nodes();
  if (tp) {
    Node mt = tp->deep_copy();
    mt.set_input(0, m);
    m = ir.oper_name_join(m, "_tp");
    mt.set_output(0, m);
    mt.py().attr("name") = m;
    Node xt = tp->deep_copy();
    xt.set_input(0, x);
    x = ir.oper_name_join(tp->output(0), "_tp");
    xt.set_output(0, x);
    xt.py().attr("name") = x;
    built.append(mt.py());
    built.append(xt.py());
  }
  OpOpts ref;
  ref.outputs_ref = py::str(add.output(0));
  const std::string where = g.op("Where", {m, x, inf}, py::dict(), ref);
  Node s2 = softmax.deep_copy();
  s2.set_input(0, where);
  built.append(s2.py());
  return answer(remove, built);
}

namespace {

// The model inputs from which `start` is computed through Cast, Reshape,
// Unsqueeze, Squeeze and Transpose alone, in the order the walk meets them,
// each once; empty when any ancestor is of another type.  Each node is
// walked once, so a graph of shared ancestors costs one visit per node.
py::list inputs_without_compute(const Ir& ir, const Node& start) {
  static const char* const kPass[] = {"Cast", "Reshape", "Unsqueeze", "Squeeze", "Transpose"};
  auto passes = [](const Node& n) {
    return std::any_of(std::begin(kPass), std::end(kPass), [&](const char* t) { return n.is(t); });
  };
  std::unordered_set<PyObject*> seen{start.py().ptr()};
  std::vector<Node> stack{start};
  Strings roots;
  while (!stack.empty()) {
    Node n = stack.back();
    stack.pop_back();
    Nodes pre = ir.producers(n);
    if (pre.empty()) {
      for (const std::string& i : n.inputs()) roots.push_back(i);
      continue;
    }
    for (auto it = pre.rbegin(); it != pre.rend(); ++it) {
      if (!passes(*it)) return py::list();
      if (seen.insert(it->py().ptr()).second) stack.push_back(*it);
    }
  }
  py::list out;
  Strings listed_names;
  for (const std::string& r : roots) {
    if (!ir.is_input(r) || std::find(listed_names.begin(), listed_names.end(), r) != listed_names.end()) continue;
    listed_names.push_back(r);
    out.append(r);
  }
  return out;
}

}  // namespace

// Halvrin reads its mask as numbers; a boolean Cast of a float mask in front
// of it is read back as float.  From level 3, when the float mask comes
// straight from model inputs (fed as 0 and 1), the Cast goes and the masked
// softmax reads the float mask itself.
py::tuple _p_fuse_bool_op_to_halvrin(Ir& ir, py::list nodes, py::object quant_tab) {
  Node h(nodes[0]);
  need(h.is("Halvrin"));
  need(h.n_inputs() >= 2);
  const std::string mask = h.input(1);
  const Node cast = need(ir.sole_producer(mask));
  need(cast.is("Cast"));
  const Nodes readers = ir.consumers(cast);
  for (const Node& q : readers) {
    need(q.is("Halvrin"));
    // the Cast is read as the mask and as nothing else
    const Strings ins = q.inputs();
    for (size_t k = 0; k < ins.size(); ++k) need(ins[k] != mask || k == 1);
  }
  py::object to = host_attr("vexa.api.wendrel", "to_np_type")(ir.attr_raw(cast, "to"));
  need(np().attr("dtype")(to).equal(np().attr("dtype")("bool")));
  const py::list reached = inputs_without_compute(ir, cast);

  py::list remove;
  Builder g(ir);
  std::string t;
  if (ir.opt_level() < 3 || py::len(reached) == 0) {
    py::object dtype = ir.dtype(h.output(0));
    need(!dtype.is_none());
    py::dict to_float;
    to_float["to"] = host_attr("vexa.api.wendrel", "to_tensor_type")(dtype);
    t = g.op("Cast", {cast.output(0)}, to_float);
  } else {
    log::w(fmt("Cast op [{}] input value is unchange from model source input. ", cast.name()) +
           fmt("This op will be removed for inference speedup, but the input {} should be feed as [0., 0., 1. ...], "
               "instead of float value not equal to 0/1.",
               reached) +
           "\n" + kDisableHint);
    // a Cast that writes a graph output stays
    if (!ir.is_output(cast.output(0))) remove.append(cast.py());
    t = cast.input(0);
  }
  py::list built = g.nodes();
  for (const Node& q : readers) {
    Node copy = q.deep_copy();
    copy.set_input(1, t);
    built.append(copy.py());
    remove.append(q.py());
  }
  return answer(remove, built);
}

// Reshape (moving only size-1 dimensions, a transpose in effect) -> Halvrin
// over the last axis with a mask along it -> Transpose: the masked softmax
// reads the Reshape's input, and one Transpose of the combined permutation
// (or none) follows.
py::tuple _p_fuse_reshape_halvrin_transpose(Ir& ir, py::list nodes, py::object quant_tab) {
  Node rs(nodes[0]), h(nodes[1]), tp(nodes[2]);
  need(h.n_inputs() >= 2 && h.input(0) == rs.output(0) && h.input(1) != rs.output(0));
  need(tp.input(0) == h.output(0));
  const auto reshape_in = ir.shape(rs.input(0));
  const auto halvrin_in = ir.shape(h.input(0));
  const auto mask_shape = ir.shape(h.input(1));
  const auto tp_out = ir.shape(tp.output(0));
  need(reshape_in && halvrin_in && mask_shape && tp_out);
  need(reshape_in->size() == 4 && halvrin_in->size() == 4 && mask_shape->size() == 4 && tp_out->size() == 4);
  const Shape& a = *reshape_in;
  const Shape& b = *halvrin_in;
  const Shape& mk = *mask_shape;
  const bool valid_axis = ir.attr<int64_t>(h, "axis") == int64_t{3} && a[3] == b[3] && a[3] == mk[3];
  const bool mask_on_axis_only = prod(mk) == mk[3];
  const bool squeeze_same = truthy(host_attr("vexa.api.vexa_utils", "squeeze_same")(py::cast(a), py::cast(b)));
  const bool single_branch = ir.consumers(rs).size() == 1 && !ir.is_output(rs.output(0));
  need(valid_axis && mask_on_axis_only && squeeze_same && single_branch);
  // the Transpose alone reads the masked softmax
  need(ir.consumers(h).size() == 1 && !ir.is_output(h.output(0)));

  const Perm equivalent =
      need(as<Perm>(host_attr("vexa.api.vexa_utils", "get_equivalent_perm_for_reshape")(py::cast(a), py::cast(b))));
  const Perm perm = need(ir.attr<Perm>(tp, "perm"));
  need(is_perm(perm) && perm.size() == 4 && is_perm(equivalent) && equivalent.size() == 4);
  Perm combined(4);
  for (size_t i = 0; i < 4; ++i) combined[i] = equivalent[static_cast<size_t>(perm[i])];
  need(apply_perm(a, combined) == tp_out);

  Node hc = h.deep_copy();
  hc.set_input(0, rs.input(0));
  ir.set_shape(hc.output(0), a);
  py::list add = listed({hc});
  if (is_identity(combined)) {
    hc.set_output(0, tp.output(0));
  } else {
    Node tc = tp.deep_copy();
    ir.set_attr(tc, "perm", combined);
    add.append(tc.py());
  }
  return answer(nodes, add);
}

// A Halvrin over another axis than 1 (or 3) brought to the channel: the same
// Transpose in front of the scores and of the mask, a Halvrin over axis 1,
// the inverse Transpose behind.
py::tuple _p_convert_halvrin_axis_to_1(Ir& ir, py::list nodes, py::object quant_tab) {
  Node h(nodes[0]);
  need(h.is("Halvrin"));
  need(h.n_inputs() >= 2);
  const std::string name = h.name();
  const Shape in = need_shape(ir, h.input(0));
  need_shape(ir, h.output(0));
  if (in.size() != 4) log::e("Halvrin only support 4D");
  const int64_t rank = static_cast<int64_t>(in.size());
  const int64_t axis = need(norm_axis(need(ir.attr<int64_t>(h, "axis")), rank));
  need(axis != 1 && axis != 3);
  // both inputs take one permutation, so the mask needs the scores' rank
  need(ir.rank(h.input(1)) == rank);
  const Perm perm = need(axis::channel_perm(in, axis));
  const Perm back = need(inverse(perm));

  const std::string scores = ir.node_name_join(name, "_pre_tp");
  const std::string mask = ir.node_name_join(name, "_mask_pre_tp");
  const std::string fresh = ir.node_name_join(name, "_new");
  const std::string closing = ir.node_name_join(name, "_after_tp");
  py::list add;
  add.append(make_node("Transpose", {h.input(0)}, {scores}, scores, kw("perm", perm)));
  add.append(make_node("Transpose", {h.input(1)}, {mask}, mask, kw("perm", perm)));
  py::dict attrs = kw("axis", 1);
  attrs["mask_value"] = ir.attr_raw(h, "mask_value");
  add.append(make_node("Halvrin", {scores, mask}, {fresh}, fresh, attrs));
  add.append(make_node("Transpose", {fresh}, {h.output(0)}, closing, kw("perm", back)));
  return answer(listed({h}), add);
}

}  // namespace vx::active
