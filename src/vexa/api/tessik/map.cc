// The zero-channel map: entries, the guarded store, pinning, the channel-list
// operations and the debug printers.
#include "tessik.h"

namespace vx::tessik {

// Looked up on the module at each call, so a switch flipped from Python while a pass runs takes
// effect at the next change of an entry.
bool debug_on() { return truthy(own_module().attr("debug_chs_change")); }

// Reads the named operator lists at the moment of the call, so edits made to them from Python
// count. Items that are not strings are skipped, and a type named in several lists is held once.
std::unordered_set<std::string> type_set(std::initializer_list<const char*> lists) {
  std::unordered_set<std::string> out;
  for (const char* l : lists)
    for (py::handle t : own_attr(l))
      if (py::isinstance<py::str>(t)) out.insert(t.cast<std::string>());
  return out;
}

void say(const std::string& line) { import("builtins").attr("print")(line); }

void banner(const char* text) {
  if (debug_on()) say(std::string("--------------- ") + text + " --------------- ");
}

// ---------------------------------------------------------------------------
Entry entry_of(py::handle obj) {
  // None turns into nullopt, the pinned state. An empty list stays an empty list: it has no zero
  // channels yet but may still gain some, so the two must not be merged.
  if (obj.is_none()) return std::nullopt;
  if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
    Chs out;
    out.reserve(py::len(obj));
    for (py::handle c : obj) {
      auto v = as<int64_t>(c);
      if (!v) throw py::type_error(fmt("a channel list holds integers, not {!r}", c));
      out.push_back(*v);
    }
    return out;
  }
  throw py::type_error(fmt("a zero-channel entry is None or a list of channels, not {!r}", obj));
}

py::list py_list(const Chs& c) {
  py::list l(c.size());
  for (size_t k = 0; k < c.size(); ++k) l[k] = py::int_(c[k]);
  return l;
}

py::object py_entry(const Entry& e) { return e ? py::object(py_list(*e)) : py::object(py::none()); }

// For printing: a pinned tensor counts 0 here, the same as an empty list, and the entry printed
// beside the count tells them apart.
int64_t n_listed(py::handle entry) { return entry.is_none() ? 0 : static_cast<int64_t>(py::len(entry)); }

// ---------------------------------------------------------------------------
py::list list_merge(py::object l1, py::object l2) { return py_list(vx::tessik::list_merge(entry_of(l1), entry_of(l2))); }

py::object list_same(py::object l1, py::object l2) { return py_entry(vx::tessik::list_same(entry_of(l1), entry_of(l2))); }

// Folds the three-way answer into a bool. Lists such as [1] and [2] have no larger side, so that
// case leaves the switch and raises instead of picking an answer.
bool list_large(py::object l1, py::object l2) {
  switch (vx::tessik::list_large(entry_of(l1), entry_of(l2))) {
    case Weigh::larger:
      return true;
    case Weigh::not_larger:
      return false;
    case Weigh::not_nested:
      break;
  }
  throw std::runtime_error(fmt("_list_large: the channel lists {} and {} are not nested", l1, l2));
}

py::tuple list_same_group(py::object i_chs, py::object o_chs, py::object group, py::object w_shape,
                          py::object is_conv) {
  Entry i = entry_of(i_chs), o = entry_of(o_chs);
  // Comes ahead of the checks below, so a pinned side gives (None, None) even when the group count
  // or weight shape is unusable.
  if (!i || !o) return py::make_tuple(py::none(), py::none());
  auto g = as<int64_t>(group);
  auto w = as<Dims>(w_shape);
  if (!g || *g < 1) throw py::value_error(fmt("_list_same_group: the group count {!r} is not a positive integer", group));
  if (!w || w->size() < 2)
    throw py::value_error(fmt("_list_same_group: the weight shape {!r} has fewer than two dimensions", w_shape));
  // The pair can be dereferenced unchecked: the tests above have ruled out a pinned side, a group
  // count below 1 and a weight of fewer than two dimensions, the cases that give nullopt.
  auto pair = vx::tessik::list_same_group(i, o, *g, *w, truthy(is_conv));
  return py::make_tuple(py_list(pair->first), py_list(pair->second));
}

// ---------------------------------------------------------------------------
void debug_chs_change(py::object oper, py::object chs, py::object chs_new) {
  if (!debug_on() || chs.equal(chs_new)) return;
  // None counts as empty on either side, so a first store prints as an addition and pinning a
  // tensor prints as the removal of its whole list.
  py::list before = chs.is_none() ? py::list() : py::list(chs);
  py::list after = chs_new.is_none() ? py::list() : py::list(chs_new);
  py::set in_before(before), in_after(after);
  py::list added, removed;
  for (py::handle c : after)
    if (!in_before.contains(c)) added.append(c);
  for (py::handle c : before)
    if (!in_after.contains(c)) removed.append(c);
  // One step may grow a list or shrink it. From [1, 2] to [1, 2, 5] reports 2 + [5] = 3, while
  // from [1, 2] to [2, 3] adds 3 and removes 1, and raises.
  if (py::len(added) && py::len(removed)) {
    std::string msg = fmt("{}: chs_add & chs_rm has value together!", oper);
    say(msg);
    throw std::runtime_error(msg);
  }
  if (py::len(added)) say(fmt("{}: {} + {} = {}", oper, py::len(before), added, py::len(after)));
  if (py::len(removed)) say(fmt("{}: {} - {} = {}", oper, py::len(before), removed, py::len(after)));
}

void debug_show_oper_chs(py::object step, py::dict zero_chs) {
  py::object names = own_attr("debug_show_oper_chs");
  if (!truthy(names)) return;
  for (py::handle n : names) {
    if (zero_chs.contains(n)) {
      py::object e = zero_chs[n];
      say(fmt("{}  {}[{}]: {}", step, n, n_listed(e), e));
    } else {
      say(fmt("{}  {} not in zero_chs!", step, n));
    }
  }
}

// The guard behind Pass::store and set_none: once an entry is None it stays None. Storing an equal
// value returns false, which is what lets a loop over the passes see that the map has settled.
bool set_zero_chs(py::dict zero_chs, py::object name, py::object chs_new) {
  py::object old = py::none();
  if (zero_chs.contains(name)) {
    old = zero_chs[name];
    if (old.is_none() || old.equal(chs_new)) return false;
  }
  // Runs before the assignment, so when the debug check raises, the map still holds the old entry.
  debug_chs_change(name, old, chs_new);
  zero_chs[name] = chs_new;
  return true;
}

bool set_none(py::object nod, py::dict zero_chs) {
  // The store stands to the left of || so that it still runs once the flag is true; swapped,
  // pinning would stop after the first changed tensor.
  bool updated = false;
  for (const char* side : {"input", "output"})
    for (py::handle n : nod.attr(side))
      updated = set_zero_chs(zero_chs, py::reinterpret_borrow<py::object>(n), py::none()) || updated;
  return updated;
}

// ---------------------------------------------------------------------------
// The shapes as the caller gives them: dimensions compared by value, a
// dimension that is not a number differing from 1.
int which_broadcast(py::object shape_1, py::object shape_2) {
  const py::ssize_t n1 = py::len(shape_1), n2 = py::len(shape_2);
  // Items are fetched and compared as Python objects, so a symbolic dimension such as a string
  // works and simply differs from 1.
  auto dim = [](py::handle s, py::ssize_t k) { return py::object(py::reinterpret_borrow<py::object>(s)[py::int_(k)]); };
  auto is_one = [&](py::handle s, py::ssize_t k) { return dim(s, k).equal(py::int_(1)); };
  int ret = 0;
  if (n1 > n2) {
    ret = 2;
    // Axis 1 of the longer shape, counted in the shorter one when both are aligned at their ends.
    // For (1, 8, 4, 4) against (8, 1, 1) it is 3 - 4 + 1 = 0, and the 8 found there means no
    // broadcast. A negative index means the shorter shape lacks the axis, so it is broadcast.
    const py::ssize_t idx_ch = n2 - n1 + 1;
    if (idx_ch >= 0 && n2 > idx_ch && !is_one(shape_2, idx_ch)) ret = 0;
  } else if (n1 < n2) {
    ret = 1;
    const py::ssize_t idx_ch = n1 - n2 + 1;
    if (idx_ch >= 0 && n1 > idx_ch && !is_one(shape_1, idx_ch)) ret = 0;
  } else if (n1 >= 2 && dim(shape_1, 1).not_equal(dim(shape_2, 1))) {
    if (is_one(shape_1, 1)) ret = 1;
    if (is_one(shape_2, 1)) ret = 2;
  }
  return ret;
}

bool can_broadcast_node(const Ir& ir, const Node& nod, const std::unordered_set<std::string>& limit) {
  const std::string type = nod.op_type();
  // A type outside the given set passes without its shapes being read.
  if (!limit.count(type)) return true;
  auto i = ir.shape(nod.input(0)), o = ir.shape(nod.output(0));
  // An unknown shape says nothing about the channel axis: nothing passes.
  if (!i || !o || i->size() < 2 || o->size() < 2) return false;
  const bool same_ch = (*i)[1] == (*o)[1];
  static const std::unordered_set<std::string> by_count = {
      "Pad", "Slice", "Compress", "Gather", "GatherElements", "ScatterElements", "ScatterND", "Tile"};
  static const std::unordered_set<std::string> reductions = {"ReduceMax", "ReduceMean", "ReduceMin",
                                                              "ReduceProd", "ReduceSum", "ReduceL1",
                                                              "ReduceL2", "ReduceSumSquare"};
  if (by_count.count(type)) return same_ch;
  if (reductions.count(type)) return same_ch && i->size() == o->size();
  // The channel count alone does not settle a reshape: [2, 6, 2] to [1, 6, 4] keeps 6 but mixes
  // channels. An equal axis 0 as well rules that out.
  if (type == "Reshape" || type == "Unsqueeze") return (*i)[0] == (*o)[0] && same_ch;
  if (type == "Transpose") {
    py::object raw = ir.attr_raw(nod, "perm");
    Dims perm;
    if (raw.is_none()) {
      // ONNX's default: the axes reversed
      for (int64_t k = static_cast<int64_t>(i->size()) - 1; k >= 0; --k) perm.push_back(k);
    } else if (auto p = as<Dims>(raw)) {
      perm = *p;
    }
    // Output axis 1 must be taken from input axis 1; equal sizes would not prove it. The reversed
    // default passes at rank 3, [2, 1, 0], and fails at rank 4, [3, 2, 1, 0]. An unreadable perm
    // stays empty and fails too.
    return perm.size() >= 2 && perm[1] == 1;
  }
  // A type that is in the set but has no rule above is refused, so adding one to
  // broadcast_op_limit takes a rule here as well.
  return false;
}

bool can_broadcast(py::object ir, py::object nod) {
  return can_broadcast_node(Ir(ir), Node(nod), type_set({"broadcast_op_limit"}));
}

}  // namespace vx::tessik
