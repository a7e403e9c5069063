// The channel removal: the settled map turned into edits of the graph.
// Convolution weights, biases and group counts, per-channel constants of
// element-wise nodes, PRelu slopes, BatchNormalization parameters, constant
// Concat inputs and Split sizes lose the listed channels; Concat nodes left
// with one input are bypassed; the graph infers its shapes again.
//
// The pass first works out every new value and checks every listed channel
// against the dimension it cuts, so that a map that does not fit the graph
// raises before anything is written.  A constant is cut once: readers that
// need the same cut share it under its name, a reader that needs another cut
// (or that must keep the whole value) gets a value of its own under a fresh name.
#include <map>

#include "tessik.h"

namespace vx::tessik {

namespace {

const char* const kInvalid =
    "The new const shape {} of '{}' is invalid!\n"
    "                   Please confirm the correctness of the model, or turn off the tessik function!";

// A constant input's new value, for one reader at one position.
struct Cut {
  Node node;
  int pos;
  std::string name;
  py::object value;
};

struct Plan {
  Ir ir;
  py::dict zc;
  std::vector<Cut> cuts;
  std::vector<std::pair<Node, int64_t>> groups;
  std::vector<std::pair<Node, Dims>> splits;
  std::vector<std::pair<Node, std::vector<int>>> drops;  // Concat inputs emptied by their cut
  std::vector<Node> bypass;                               // Concat nodes left with one input
  bool pruned = false;

  // The listed channels of a tensor; nullopt for None, an empty list or no entry.
  std::optional<Chs> listed(const std::string& name) const {
    py::str key(name);
    if (!zc.contains(key)) return std::nullopt;
    Entry e = entry_of(zc[key]);
    if (!e || e->empty()) return std::nullopt;
    return e;
  }
  py::array constant(const Node& nod, const std::string& name, const char* what) const {
    auto a = ir.get_const(name);
    if (!a) throw py::value_error(fmt("{}: its {} '{}' is not a constant, so no channel can be cut from it",
                                      nod.name(), what, name));
    return *a;
  }
  void cut(const Node& nod, int pos, const std::string& name, py::object value) {
    cuts.push_back({nod, pos, name, std::move(value)});
  }
};

// `a` without the listed positions along `axis`; the positions are checked first.
py::array removed(const py::array& a, const Chs& idx, int axis, const std::string& name) {
  if (axis < 0 || axis >= a.ndim())
    throw py::value_error(fmt("'{}' has no axis {} to cut channels from", name, axis));
  const int64_t extent = a.shape(axis);
  for (size_t k = 1; k < idx.size(); ++k)
    if (idx[k] <= idx[k - 1])
      throw py::value_error(fmt("the channels to cut from '{}' are not ascending: {}", name, py_list(idx)));
  if (!indices_fit(idx, extent))
    throw py::index_error(fmt("the channels {} to cut from '{}' do not all lie among its {} along axis {}",
                              py_list(idx), name, extent, axis));
  return np().attr("delete")(a, py_list(idx), axis);
}

void plan_conv(Plan& P, const Node& nod, const Strings& ins, const Strings& outs) {
  const std::string &i_name = ins[0], &o_name = outs[0];
  const std::string w_name = ins.size() > 1 ? ins[1] : "", b_name = ins.size() > 2 ? ins[2] : "";
  const bool is_conv = nod.is("Conv");
  auto ic = P.listed(i_name), oc = P.listed(o_name);
  if (!ic && !oc) return;
  auto group = group_of(P.ir, nod);
  if (!group || *group < 1) throw py::value_error(fmt("{}: the group count is not a positive integer", nod.name()));
  const int64_t g = *group;
  py::array w = P.constant(nod, w_name, "weight");
  auto bias = [&](const Chs& o) {
    if (!b_name.empty()) P.cut(nod, 2, b_name, removed(P.constant(nod, b_name, "bias"), o, 0, b_name));
  };
  if (g == 1) {
    py::object w_new = py::none();
    if (ic) w_new = removed(w, *ic, is_conv ? 1 : 0, w_name);
    if (oc) {
      w_new = removed(w_new.is_none() ? w : py::array(w_new), *oc, is_conv ? 0 : 1, w_name);
      bias(*oc);
      P.pruned = true;
    }
    if (!w_new.is_none()) {
      P.cut(nod, 1, w_name, w_new);
      P.pruned = true;
    }
    return;
  }
  auto i_shape = P.ir.shape(i_name), o_shape = P.ir.shape(o_name);
  if (!i_shape || !o_shape || i_shape->size() < 2 || o_shape->size() < 2)
    throw py::value_error(fmt("{}: the channel counts of its input and output are unknown", nod.name()));
  if (g == (*i_shape)[1] && g == (*o_shape)[1]) {
    // one channel per group: the same channels go on both sides
    if (!ic || !oc || *ic != *oc) return;
    py::array w_new = removed(w, *oc, 0, w_name);
    P.cut(nod, 1, w_name, w_new);
    bias(*oc);
    P.groups.emplace_back(nod, w_new.shape(0));
    P.pruned = true;
    return;
  }
  if (!ic || !oc) return;
  // whole groups: a Conv weight [O, I/g, k...] loses the groups' output rows;
  // a ConvTranspose weight [I, O/g, k...] the groups' input rows
  const double per_group = is_conv ? static_cast<double>(w.shape(1)) : static_cast<double>(w.shape(0)) / g;
  if (per_group <= 0) throw py::value_error(fmt("{}: its weight '{}' holds no channels", nod.name(), w_name));
  P.cut(nod, 1, w_name, removed(w, is_conv ? *oc : *ic, 0, w_name));
  bias(*oc);
  const int64_t g_new = g - static_cast<int64_t>(static_cast<double>(ic->size()) / per_group);
  if (g_new != g) P.groups.emplace_back(nod, g_new);
  P.pruned = true;
}

void plan_elemwise(Plan& P, const Node& nod, const Strings& ins, const Strings& outs) {
  if (ins.size() < 2) return;
  int c_pos = -1;
  if (P.ir.is_const(ins[0]))
    c_pos = 0;
  else if (P.ir.is_const(ins[1]))
    c_pos = 1;
  if (c_pos < 0) return;
  auto oc = P.listed(outs[0]);
  if (!oc) return;
  const std::string &c_name = ins[c_pos], &v_name = ins[1 - c_pos];
  auto c_shape = P.ir.shape(c_name), v_shape = P.ir.shape(v_name);
  if (!c_shape || !v_shape) throw py::value_error(fmt("{}: the shapes of its inputs are unknown", nod.name()));
  if (which_broadcast(*c_shape, *v_shape) == 1 || c_shape->size() < 2) return;
  const int idx_ch = c_shape->size() >= v_shape->size() ? 1 : 0;
  P.cut(nod, c_pos, c_name, removed(P.constant(nod, c_name, "constant"), *oc, idx_ch, c_name));
  P.pruned = true;
}

void plan_prelu(Plan& P, const Node& nod, const Strings& ins) {
  const std::string& i_name = ins[0];
  if (ins.size() < 2) return;
  py::str key(i_name);
  Entry e = P.zc.contains(key) ? entry_of(P.zc[key]) : Entry();
  const std::string& slope_name = ins[1];
  if (!e || !P.ir.is_const(slope_name)) return;
  py::array slope = P.constant(nod, slope_name, "slope");
  auto i_shape = P.ir.shape(i_name);
  if (!i_shape) {
    if (e->empty()) return;
    throw py::value_error(fmt("{}: the shape of its input is unknown", nod.name()));
  }
  const Dims s_shape = array_shape(slope);
  if (which_broadcast(s_shape, *i_shape) == 1) return;
  const int idx_ch = s_shape.size() >= i_shape->size() ? 1 : 0;
  P.cut(nod, 1, slope_name, removed(slope, *e, idx_ch, slope_name));
  P.pruned = true;
}

void plan_concat(Plan& P, const Node& nod, const Strings& ins) {
  std::vector<int> emptied;
  for (size_t i = 0; i < ins.size(); ++i) {
    auto oc = P.listed(ins[i]);
    if (!oc || !P.ir.is_const(ins[i])) continue;
    py::array v = removed(P.constant(nod, ins[i], "input"), *oc, 1, ins[i]);
    P.cut(nod, static_cast<int>(i), ins[i], v);
    P.pruned = true;
    if (v.size() == 0) emptied.push_back(static_cast<int>(i));
  }
  if (!emptied.empty()) P.drops.emplace_back(nod, emptied);
  if (ins.size() - emptied.size() == 1) P.bypass.push_back(nod);
}

void plan_split(Plan& P, const Node& nod, const Strings& ins, const Strings& outs) {
  py::object got = from_import("vexa.api.ir_utils", "get_split_split")(P.ir.raw(), nod.py(), "ret_equal"_a = true);
  // sizes along another axis do not hold channels
  auto on = along_channels(P.ir, nod, P.ir.rank(ins[0]));
  if (!on || !*on) return;
  bool changed = false;
  std::optional<Dims> split = got.is_none() ? std::nullopt : as<Dims>(py::list(got));
  for (size_t i = 0; i < outs.size(); ++i) {
    auto oc = P.listed(outs[i]);
    if (!oc) continue;
    if (!split) split = channel_counts(P.ir, outs);
    if (!split || split->size() != outs.size())
      throw py::value_error(fmt("{}: the sizes of its outputs are unknown", nod.name()));
    if (!indices_fit(*oc, (*split)[i]))
      throw py::index_error(fmt("the channels {} to cut from '{}' do not all lie among its {}", py_list(*oc), outs[i],
                                (*split)[i]));
    (*split)[i] -= static_cast<int64_t>(oc->size());
    changed = true;
  }
  if (changed) P.splits.emplace_back(nod, *split);
}

void plan_bn(Plan& P, const Node& nod, const Strings& ins, const Strings& outs) {
  auto oc = P.listed(outs[0]);
  if (!oc) return;
  if (ins.size() < 5) throw py::value_error(fmt("{}: a BatchNormalization of {} inputs", nod.name(), ins.size()));
  for (int k = 1; k <= 4; ++k) P.cut(nod, k, ins[k], removed(P.constant(nod, ins[k], "parameter"), *oc, 0, ins[k]));
}

bool same_array(py::handle a, py::handle b) {
  py::object da = a.attr("dtype"), db = b.attr("dtype");
  return da.equal(db) && truthy(np().attr("array_equal")(a, b));
}

// Every (node, position) that reads the constant, and whether a graph output names it.
std::vector<std::pair<Node, int>> readers_of(const Ir& ir, const std::string& name) {
  std::vector<std::pair<Node, int>> out;
  for (const Node& r : ir.consumers(name)) {
    const Strings ins = r.inputs();
    for (size_t k = 0; k < ins.size(); ++k)
      if (ins[k] == name) out.emplace_back(r, static_cast<int>(k));
  }
  return out;
}

void write(Plan& P) {
  py::object log_e = own_attr("vexaLog").attr("e");
  auto set_const_check = [&](const std::string& n, py::handle arr) {
    py::tuple shape = py::tuple(arr.attr("shape"));
    int64_t prod = 1;
    for (py::handle d : shape) prod *= d.cast<int64_t>();
    if (prod <= 0) log_e(fmt(kInvalid, shape, n));
    P.ir.set_const(n, arr);
  };
  // where each cut goes: the constant's own name, or a fresh one
  std::vector<std::string> target(P.cuts.size());
  std::map<std::string, std::vector<size_t>> by_name;
  for (size_t k = 0; k < P.cuts.size(); ++k) by_name[P.cuts[k].name].push_back(k);
  for (auto& [cname, ks] : by_name) {
    bool whole_needed = P.ir.is_output(cname);
    for (auto& [r, pos] : readers_of(P.ir, cname)) {
      bool cut = false;
      for (size_t k : ks) cut = cut || (P.cuts[k].node.same(r) && P.cuts[k].pos == pos);
      whole_needed = whole_needed || !cut;
    }
    std::vector<std::pair<py::object, std::string>> values;  // distinct new values and their names
    for (size_t k : ks) {
      std::string* found = nullptr;
      for (auto& v : values)
        if (same_array(v.first, P.cuts[k].value)) found = &v.second;
      if (found) {
        target[k] = *found;
        continue;
      }
      std::string n = values.empty() && !whole_needed ? cname : P.ir.node_name_join(cname, "_pruned");
      values.emplace_back(P.cuts[k].value, n);
      target[k] = n;
    }
  }
  std::unordered_set<std::string> written;
  for (size_t k = 0; k < P.cuts.size(); ++k) {
    const Cut& c = P.cuts[k];
    if (target[k] != c.name) c.node.set_input(c.pos, target[k]);
    if (written.insert(target[k]).second) set_const_check(target[k], c.value);
  }
  for (auto& [nod, g] : P.groups) P.ir.set_attr(nod, "group", g);
  for (auto& [nod, emptied] : P.drops)
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it)
      nod.py().attr("input").attr("__delitem__")(*it);
  for (auto& [nod, split] : P.splits)
    from_import("vexa.api.ir_utils", "set_split_split")(P.ir.raw(), nod.py(), py::cast(split));
}

// A Concat left with one input is an identity: its readers read the input
// instead; when its output is a graph output, the input's producer writes
// that name instead (only where nothing else reads or names the input).
// Otherwise the Concat stays.
void bypass(Plan& P) {
  const Ir& ir = P.ir;
  for (const Node& c : P.bypass) {
    const std::string in0 = c.input(0), out = c.output(0);
    if (!ir.is_output(out)) {
      for (const Node& r : ir.consumers(out)) {
        const Strings ins = r.inputs();
        for (size_t k = 0; k < ins.size(); ++k)
          if (ins[k] == out) r.set_input(static_cast<int>(k), in0);
      }
    } else {
      Nodes prods = ir.producers(in0), readers = ir.consumers(in0);
      if (prods.size() != 1 || ir.is_output(in0) || readers.size() != 1 || !readers[0].same(c)) continue;
      const Strings outs = prods[0].outputs();
      for (size_t k = 0; k < outs.size(); ++k)
        if (outs[k] == in0) prods[0].set_output(static_cast<int>(k), out);
    }
    ir.raw().attr("remove_node")(c.py());
  }
}

}  // namespace

bool pruning(py::object ir, py::dict zero_chs) {
  Plan P{Ir(std::move(ir)), std::move(zero_chs), {}, {}, {}, {}, {}};
  const auto elemwise = type_set({"elemwise_op"});
  py::list nodes(P.ir.raw().attr("node"));
  for (py::handle h : nodes) {
    Node nod(py::reinterpret_borrow<py::object>(h));
    const Strings ins = nod.inputs(), outs = nod.outputs();
    if (ins.empty() || outs.empty()) continue;
    const std::string type = nod.op_type();
    if (type == "Conv" || type == "ConvTranspose")
      plan_conv(P, nod, ins, outs);
    else if (elemwise.count(type))
      plan_elemwise(P, nod, ins, outs);
    else if (type == "PRelu")
      plan_prelu(P, nod, ins);
    else if (type == "Concat")
      plan_concat(P, nod, ins);
    else if (type == "Split")
      plan_split(P, nod, ins, outs);
    else if (type == "BatchNormalization")
      plan_bn(P, nod, ins, outs);
  }
  write(P);
  if (!P.pruned) return false;
  bypass(P);
  P.ir.raw().attr("rebuild")("clean_shape"_a = true);
  return true;
}

}  // namespace vx::tessik
