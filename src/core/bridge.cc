#include "bridge.h"

#include <algorithm>
#include <stdexcept>

namespace vx {

py::object import(const char* module) { return py::module_::import(module); }

py::object host_attr(const char* module, const char* name) { return import(module).attr(name); }

py::module_ np() { return py::module_::import("numpy"); }

bool truthy(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::tuple refuse() { return py::make_tuple(py::list(), py::list()); }

py::tuple answer(py::list remove, py::list add) { return py::make_tuple(remove, add); }

// ---------------------------------------------------------------------------
template <>
std::optional<int64_t> as<int64_t>(py::handle h) {
  if (!h || h.is_none() || py::isinstance<py::bool_>(h)) return std::nullopt;
  if (py::isinstance<py::int_>(h)) return h.cast<int64_t>();
  // numpy integer scalars
  if (py::hasattr(h, "dtype") && py::hasattr(h, "item") && !py::isinstance<py::array>(h)) {
    py::object kind = h.attr("dtype").attr("kind");
    std::string k = kind.cast<std::string>();
    if (k == "i" || k == "u") return h.attr("item")().cast<int64_t>();
  }
  return std::nullopt;
}

template <>
std::optional<int> as<int>(py::handle h) {
  auto v = as<int64_t>(h);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

template <>
std::optional<bool> as<bool>(py::handle h) {
  if (!h || h.is_none()) return std::nullopt;
  if (py::isinstance<py::bool_>(h)) return h.cast<bool>();
  if (auto v = as<int64_t>(h)) return *v != 0;
  return std::nullopt;
}

template <>
std::optional<double> as<double>(py::handle h) {
  if (!h || h.is_none() || py::isinstance<py::bool_>(h)) return std::nullopt;
  if (py::isinstance<py::float_>(h) || py::isinstance<py::int_>(h)) return h.cast<double>();
  if (py::hasattr(h, "dtype") && py::hasattr(h, "item") && !py::isinstance<py::array>(h)) {
    std::string k = h.attr("dtype").attr("kind").cast<std::string>();
    if (k == "i" || k == "u" || k == "f") return h.attr("item")().cast<double>();
  }
  return std::nullopt;
}

template <>
std::optional<std::string> as<std::string>(py::handle h) {
  if (!h || h.is_none()) return std::nullopt;
  if (py::isinstance<py::str>(h)) return h.cast<std::string>();
  if (py::isinstance<py::bytes>(h)) return h.cast<std::string>();
  return std::nullopt;
}

template <class E>
static std::optional<std::vector<E>> cast_seq(py::handle h) {
  if (!h || h.is_none()) return std::nullopt;
  if (!(py::isinstance<py::list>(h) || py::isinstance<py::tuple>(h))) return std::nullopt;
  std::vector<E> out;
  for (py::handle item : h) {
    auto v = as<E>(item);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

template <>
std::optional<std::vector<int64_t>> as<std::vector<int64_t>>(py::handle h) {
  return cast_seq<int64_t>(h);
}
template <>
std::optional<std::vector<double>> as<std::vector<double>>(py::handle h) {
  return cast_seq<double>(h);
}
template <>
std::optional<Strings> as<Strings>(py::handle h) {
  return cast_seq<std::string>(h);
}
template <>
std::optional<py::array> as<py::array>(py::handle h) {
  if (!h || h.is_none() || !py::isinstance<py::array>(h)) return std::nullopt;
  return py::reinterpret_borrow<py::array>(h);
}
template <>
std::optional<py::object> as<py::object>(py::handle h) {
  if (!h || h.is_none()) return std::nullopt;
  return py::reinterpret_borrow<py::object>(h);
}

// ---------------------------------------------------------------------------
std::string Node::name() const { return obj_.attr("name").cast<std::string>(); }
std::string Node::op_type() const { return obj_.attr("op_type").cast<std::string>(); }
int Node::n_inputs() const { return static_cast<int>(py::len(obj_.attr("input"))); }
int Node::n_outputs() const { return static_cast<int>(py::len(obj_.attr("output"))); }

std::string Node::input(int i) const {
  if (i < 0 || i >= n_inputs()) return "";
  return obj_.attr("input")[py::int_(i)].cast<std::string>();
}
std::string Node::output(int i) const {
  if (i < 0 || i >= n_outputs()) return "";
  return obj_.attr("output")[py::int_(i)].cast<std::string>();
}
Strings Node::inputs() const { return obj_.attr("input").cast<Strings>(); }
Strings Node::outputs() const { return obj_.attr("output").cast<Strings>(); }

void Node::set_input(int i, const std::string& name) const {
  if (i < 0 || i >= n_inputs()) throw std::out_of_range("node input position out of range");
  obj_.attr("input")[py::int_(i)] = py::str(name);
}
void Node::set_output(int i, const std::string& name) const {
  if (i < 0 || i >= n_outputs()) throw std::out_of_range("node output position out of range");
  obj_.attr("output")[py::int_(i)] = py::str(name);
}
void Node::set_inputs(const Strings& names) const {
  py::object f = obj_.attr("input");
  f.attr("__delitem__")(py::slice(py::none(), py::none(), py::none()));
  f.attr("extend")(py::cast(names));
}
void Node::set_outputs(const Strings& names) const {
  py::object f = obj_.attr("output");
  f.attr("__delitem__")(py::slice(py::none(), py::none(), py::none()));
  f.attr("extend")(py::cast(names));
}
void Node::add_input(const std::string& name) const { obj_.attr("input").attr("append")(name); }

Node Node::deep_copy() const { return Node(import("copy").attr("deepcopy")(obj_)); }

Nodes nodes_of(py::handle list) {
  Nodes out;
  for (py::handle h : list) out.emplace_back(py::reinterpret_borrow<py::object>(h));
  return out;
}

// The operator type of a node object, nullopt for anything else.
static std::optional<std::string> type_of(py::handle h) {
  if (!h || h.is_none()) return std::nullopt;
  py::object t = py::getattr(h, "op_type", py::none());
  return as<std::string>(t);
}

static bool type_in(const std::string& type, std::string_view alternatives) {
  while (true) {
    const size_t bar = alternatives.find('|');
    if (alternatives.substr(0, bar) == type) return true;
    if (bar == std::string_view::npos) return false;
    alternatives.remove_prefix(bar + 1);
  }
}

bool Node::is_any(std::string_view types) const {
  auto t = type_of(obj_);
  return t && type_in(*t, types);
}

bool of_types(const Nodes& nodes, std::initializer_list<std::string_view> types) {
  if (nodes.size() != types.size()) return false;
  size_t k = 0;
  for (std::string_view t : types)
    if (!nodes[k++].is_any(t)) return false;
  return true;
}

Nodes need_types(py::handle nodes, std::initializer_list<std::string_view> types) {
  need(nodes && !nodes.is_none() && py::hasattr(nodes, "__getitem__") && py::hasattr(nodes, "__len__"));
  need(py::len(nodes) >= types.size());
  Nodes out;
  size_t k = 0;
  for (std::string_view t : types) {
    py::object h = nodes[py::int_(k++)];
    auto type = type_of(h);
    need(type && type_in(*type, t));
    out.emplace_back(std::move(h));
  }
  return out;
}

py::list to_list(const Nodes& nodes) {
  py::list l;
  for (const Node& n : nodes) l.append(n.py());
  return l;
}

// ---------------------------------------------------------------------------
std::optional<Shape> Ir::shape(const std::string& name) const {
  return as<Shape>(ir_.attr("get_shape")(name));
}

std::optional<int64_t> Ir::rank(const std::string& name) const {
  auto s = shape(name);
  if (!s) return std::nullopt;
  return static_cast<int64_t>(s->size());
}

py::object Ir::dtype(const std::string& name) const { return ir_.attr("get_dtype")(name); }

std::optional<int64_t> Ir::size(const std::string& name) const {
  auto s = shape(name);
  if (!s || !is_static(*s)) return std::nullopt;
  return prod(*s);
}

bool Ir::is_const(const std::string& name) const {
  return !name.empty() && ir_.attr("consts").contains(py::str(name));
}

std::optional<py::array> Ir::get_const(const std::string& name) const {
  if (name.empty()) return std::nullopt;
  return as<py::array>(ir_.attr("get_const")(name));
}

std::optional<py::array> Ir::const_input(const Node& n, int index) const {
  if (index < 0 || index >= n.n_inputs()) return std::nullopt;
  return get_const(n.input(index));
}

std::optional<std::vector<int64_t>> Ir::const_ints(const std::string& name) const {
  auto a = get_const(name);
  if (!a) return std::nullopt;
  std::string kind = a->dtype().attr("kind").cast<std::string>();
  if (kind != "i" && kind != "u" && kind != "b") return std::nullopt;
  return a->attr("reshape")(-1).attr("tolist")().cast<std::vector<int64_t>>();
}

std::optional<std::vector<double>> Ir::const_floats(const std::string& name) const {
  auto a = get_const(name);
  if (!a) return std::nullopt;
  std::string kind = a->dtype().attr("kind").cast<std::string>();
  if (kind != "i" && kind != "u" && kind != "b" && kind != "f") return std::nullopt;
  return a->attr("reshape")(-1).attr("astype")("float64").attr("tolist")().cast<std::vector<double>>();
}

void Ir::set_const(const std::string& name, py::handle array) const { ir_.attr("set_const")(name, array); }

void Ir::set_const(const std::string& name, const std::vector<int64_t>& ints) const {
  ir_.attr("set_const")(name, np().attr("array")(py::cast(ints), "dtype"_a = "int64"));
}

void Ir::set_shape(const std::string& name, const Shape& s, py::handle dtype, bool check_size) const {
  if (dtype.is_none())
    ir_.attr("set_shape")(name, py::cast(s), "check_size"_a = check_size);
  else
    ir_.attr("set_shape")(name, py::cast(s), "dtype"_a = dtype, "check_size"_a = check_size);
}

py::object Ir::attr_raw(const Node& n, const char* key) const { return ir_.attr("get_attr")(n.py(), key); }

py::dict Ir::attrs(const Node& n) const {
  py::dict out;
  for (py::handle a : n.py().attr("attribute")) {
    std::string key = a.attr("name").cast<std::string>();
    out[py::str(key)] = attr_raw(n, key.c_str());
  }
  return out;
}

void Ir::set_attr(const Node& n, const char* key, py::handle value) const {
  ir_.attr("set_attr")(n.py(), key, value);
}

Nodes Ir::producers(const std::string& name) const { return nodes_of(ir_.attr("pre_nodes")(name)); }
Nodes Ir::consumers(const std::string& name) const { return nodes_of(ir_.attr("next_nodes")(name)); }
Nodes Ir::producers(const Node& n) const { return nodes_of(ir_.attr("pre_nodes")(n.py())); }
Nodes Ir::consumers(const Node& n) const { return nodes_of(ir_.attr("next_nodes")(n.py())); }

std::optional<Node> Ir::sole_producer(const std::string& name) const {
  Nodes p = producers(name);
  if (p.size() != 1) return std::nullopt;
  return p[0];
}
std::optional<Node> Ir::sole_consumer(const std::string& name) const {
  Nodes c = consumers(name);
  if (c.size() != 1) return std::nullopt;
  return c[0];
}

bool Ir::is_output(const std::string& name) const { return ir_.attr("outputs").contains(py::str(name)); }
bool Ir::is_input(const std::string& name) const { return ir_.attr("inputs").contains(py::str(name)); }

bool Ir::shared(const std::string& name, const Node& reader) const {
  if (is_output(name)) return true;
  for (const Node& c : consumers(name))
    if (!c.same(reader)) return true;
  // the reader itself reading the tensor at two positions counts as one reader
  return false;
}

py::object Ir::setting(const char* name) const { return py::getattr(ir_, name, py::none()); }
int Ir::opset() const { return as<int>(setting("opset")).value_or(13); }
int Ir::opt_level() const { return as<int>(setting("opt_level")).value_or(3); }
std::string Ir::npu_target() const { return as<std::string>(setting("npu_target")).value_or(""); }
bool Ir::dynamic_shapes() const {
  py::object v = setting("dynamic_shapes");
  return !v.is_none() && truthy(v);
}

std::string Ir::node_name_join(const std::string& base, const std::string& suffix) const {
  return host_attr("vexa.api.ir_utils", "node_name_join")(ir_, base, suffix).cast<std::string>();
}
std::string Ir::oper_name_join(const std::string& base, const std::string& suffix) const {
  return host_attr("vexa.api.rules.utils", "oper_name_join")(ir_, base, suffix).cast<std::string>();
}

// ---------------------------------------------------------------------------
namespace constants {

static bool listed(const std::vector<int>& positions, int i) {
  return std::find(positions.begin(), positions.end(), i) != positions.end();
}

bool const_shared(const Ir& ir, const Node& node, int pos, const Slot& how) {
  const std::string name = node.input(pos);
  if (ir.shared(name, how.reader ? *how.reader : node)) return true;
  for (int i = 0; i < node.n_inputs(); ++i)
    if (i != pos && !listed(how.rewritten, i) && node.input(i) == name) return true;
  return false;
}

std::string const_slot(const Ir& ir, const Node& node, int pos, const char* suffix, const Slot& how) {
  const std::string name = node.input(pos);
  if (!const_shared(ir, node, pos, how)) return name;
  return how.oper_join ? ir.oper_name_join(name, suffix) : ir.node_name_join(name, suffix);
}

std::string store_const(const Ir& ir, const Node& node, int pos, py::handle value, py::object quant_tab,
                        const char* suffix, const Slot& how) {
  const std::string name = node.input(pos);
  const std::string slot = const_slot(ir, node, pos, suffix, how);
  ir.set_const(slot, value);
  if (slot == name) return slot;
  if (!quant_tab.is_none()) host_attr("vexa.api.rules.utils", "copy_par")(quant_tab, slot, name);
  node.set_input(pos, slot);
  for (int i : how.rewritten)
    if (i != pos && node.input(i) == name) node.set_input(i, slot);
  return slot;
}

}  // namespace constants

// ---------------------------------------------------------------------------
OpOpts outputs(const std::string& name) {
  OpOpts o;
  o.outputs = py::str(name);
  return o;
}
OpOpts outputs(const Strings& names) {
  OpOpts o;
  o.outputs = py::cast(names);
  return o;
}

Builder::Builder(const Ir& ir) : g_(host_attr("vexa.api.rules.utils", "Graph")(ir.raw())) {}

Built Builder::op(const std::string& type, const std::vector<In>& inputs, py::dict attrs,
                  const OpOpts& opts) const {
  py::tuple args(inputs.size() + 1);
  args[0] = py::str(type);
  for (size_t i = 0; i < inputs.size(); ++i) args[i + 1] = inputs[i].v;
  py::dict kwargs;  // a copy: the caller's attributes may serve several nodes
  for (auto item : attrs) kwargs[item.first] = item.second;
  if (!opts.outputs.is_none()) kwargs["outputs"] = opts.outputs;
  if (!opts.name.is_none()) kwargs["name"] = opts.name;
  if (!opts.outputs_ref.is_none()) kwargs["outputs_ref"] = opts.outputs_ref;
  py::object r = g_.attr("op")(*args, **kwargs);
  Built b;
  if (py::isinstance<py::list>(r) || py::isinstance<py::tuple>(r)) {
    for (py::handle n : r) b.names.push_back(n.cast<std::string>());
  } else if (!r.is_none()) {
    b.names.push_back(r.cast<std::string>());
  }
  if (!b.names.empty()) b.assign(b.names.front());
  return b;
}

py::list Builder::nodes() const { return g_.attr("nodes"); }

Node Builder::last() const {
  py::list l = nodes();
  if (py::len(l) == 0) throw std::logic_error("builder has no nodes");
  return Node(l[py::len(l) - 1]);
}

// ---------------------------------------------------------------------------
namespace log {
static void emit(const char* level, const std::string& msg) {
  host_attr("vexa.api.vexa_log", "VEXALog").attr(level)(msg);
}
void e(const std::string& msg) { emit("e", msg); }
void w(const std::string& msg) { emit("w", msg); }
void i(const std::string& msg) { emit("i", msg); }
void d(const std::string& msg) { emit("d", msg); }
}  // namespace log

// ---------------------------------------------------------------------------
void def_rule(py::module_& m, const char* name, RuleFn fn, const char* doc) {
  m.def(
      name,
      [fn](py::object ir, py::object nodes, py::object quant_tab) -> py::tuple {
        Ir g(std::move(ir));
        py::list matched = py::isinstance<py::list>(nodes) ? py::reinterpret_borrow<py::list>(nodes)
                                                           : py::list(nodes);
        try {
          return fn(g, std::move(matched), std::move(quant_tab));
        } catch (const Refused&) {
          return refuse();
        }
      },
      py::arg("ir"), py::arg("nodes"), py::arg("quant_tab") = py::dict(), doc ? doc : "");
}

// ---------------------------------------------------------------------------
Table& Table::add(const char* key, std::initializer_list<const char*> ops, const char* proc,
                  const Extra& extra) {
  if (!py::hasattr(m_, proc)) {
    if (skip_) return *this;
    throw std::runtime_error(std::string("rule table names an undefined function ") + proc);
  }
  py::dict entry;
  py::list op_list;
  for (const char* o : ops) op_list.append(py::str(o));
  entry["ops"] = op_list;
  if (order_ == kPreNodesFirst && extra.n_pre_nodes) entry["n_pre_nodes"] = py::cast(*extra.n_pre_nodes);
  entry["proc"] = m_.attr(proc);
  if (order_ == kProcFirst && extra.n_pre_nodes) entry["n_pre_nodes"] = py::cast(*extra.n_pre_nodes);
  if (extra.q_equal) entry["q_equal"] = py::bool_(false);
  if (extra.limit) entry["limit"] = py::bool_(true);
  d_[key] = entry;
  return *this;
}

}  // namespace vx
