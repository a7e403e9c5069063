// The bridge between the extension modules and the host's Python objects.
//
// Rules see the host through small typed faces: `Ir` for the graph object,
// `Node` for an ONNX node, `Builder` for the node builder, `log::` for the
// logger.  Every value that comes from the graph is checked on the way in:
// queries answer std::optional, and `need()` turns a failed check into a
// refusal that `rule()` catches at the boundary, so a rule reads as a ladder
// of checks followed by its rewrite.
//
// None of these types is bound into Python: every module links this library
// statically, and a type registered twice would collide.
//
// One pybind11 trap to keep in mind: `obj[0]` on a py::object (not a py::list)
// takes the literal 0 for a null `const char*` key and crashes; index with
// `obj[py::int_(i)]`, or turn the object into a py::list first.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "algebra.h"

namespace vx {

namespace py = pybind11;
using namespace pybind11::literals;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Imports.  A host attribute looked up by module path, resolved at each call so
// that a test may swap host pieces; imports themselves are cached by Python.
py::object import(const char* module);
py::object host_attr(const char* module, const char* name);
py::module_ np();

// The extension module this code is linked into, as Python sees it: set once
// when the module initialises and kept for the life of the process.  Its
// attributes are looked up at each use, so one a host or test swaps is followed.
void set_own_module(const py::module_& m);
py::module_& own_module();
py::object own_attr(const char* name);

// Python truth value of an object (raises what __bool__ raises).
bool truthy(py::handle h);
// `item in container`, as Python's `in` does it (also for views without __contains__).
bool contains(py::handle container, py::handle item);

// ---------------------------------------------------------------------------
// Refusal.  `need(x)` yields the value of an engaged optional (or passes a true
// condition) and otherwise throws `Refused`; `rule()` answers ([], []) for it.
// A throw costs a few microseconds of unwinding: the checks that refuse most
// of a rule's calls (the first rungs of its ladder, the hot helpers) return
// `refuse()` (or an empty optional) instead.
struct Refused {};

[[noreturn]] inline void refuse_now() { throw Refused{}; }
inline void need(bool ok) {
  if (!ok) refuse_now();
}
template <class T>
T need(std::optional<T> v) {
  if (!v) refuse_now();
  return std::move(*v);
}

// A fresh ([], []) pair: two new lists on every call.
py::tuple refuse();
py::tuple answer(py::list remove, py::list add);

// ---------------------------------------------------------------------------
// Plain values out of Python objects, checked: nullopt when the object is not
// of the asked kind (bool is not an integer here; an integer is a float).
template <class T>
std::optional<T> as(py::handle h);
template <> std::optional<int64_t> as<int64_t>(py::handle h);
template <> std::optional<int> as<int>(py::handle h);
template <> std::optional<bool> as<bool>(py::handle h);
template <> std::optional<double> as<double>(py::handle h);
template <> std::optional<std::string> as<std::string>(py::handle h);
template <> std::optional<std::vector<int64_t>> as<std::vector<int64_t>>(py::handle h);
template <> std::optional<std::vector<double>> as<std::vector<double>>(py::handle h);
template <> std::optional<Strings> as<Strings>(py::handle h);
template <> std::optional<py::array> as<py::array>(py::handle h);

// The extents of a numpy array.
Shape array_shape(const py::array& a);
template <> std::optional<py::object> as<py::object>(py::handle h);

// ---------------------------------------------------------------------------
// A node's operator type as rules read it: its `op_type` for a node of the
// standard domain ("" or "ai.onnx"; also an object without a domain), and
// `domain.op_type` for a node of any other domain.  Such a node (a call of a
// model-local function, which torch names after its module's class, a
// `Softmax` of its own domain) is no operator of its type's name, and that
// type matches no rule's form.  Every read of a type that decides what a node
// computes goes through here (`Node::op_type`, `is`, `is_any`, `need_types`).
std::string type_of(py::handle node);

class Node {
 public:
  Node() = default;
  explicit Node(py::object obj) : obj_(std::move(obj)) {}

  std::string name() const;
  std::string op_type() const;
  bool is(const char* type) const { return op_type() == type; }
  // Of one of the types written "Reshape|Flatten" (a single type alone).
  bool is_any(std::string_view types) const;

  int n_inputs() const;
  int n_outputs() const;
  // The name at position i, or "" when there is no such position.
  std::string input(int i) const;
  std::string output(int i) const;
  Strings inputs() const;
  Strings outputs() const;
  // Rename an existing position (throws std::out_of_range for a bad one: a bug
  // in the rule, never a value from the graph).
  void set_input(int i, const std::string& name) const;
  void set_output(int i, const std::string& name) const;
  void set_inputs(const Strings& names) const;
  void set_outputs(const Strings& names) const;
  void add_input(const std::string& name) const;

  Node deep_copy() const;
  bool same(const Node& o) const { return obj_.is(o.obj_); }
  bool operator==(const Node& o) const { return same(o); }
  explicit operator bool() const { return static_cast<bool>(obj_); }
  const py::object& py() const { return obj_; }

 private:
  py::object obj_;
};
using Nodes = std::vector<Node>;

Nodes nodes_of(py::handle list);
py::list to_list(const Nodes& nodes);

// ---------------------------------------------------------------------------
// Operator types a rule's form requires.  A rule a host calls directly, or one
// that walks from its first node to further nodes, checks every node it reads
// against its form before anything else can accept it.  `types` holds one
// entry per position, each a type or alternatives written "Reshape|Flatten".
//
// Exactly as many nodes as types, each of the type at its position.
bool of_types(const Nodes& nodes, std::initializer_list<std::string_view> types);
// The first entries of the caller's sequence, one per type, are nodes of these
// types (entries beyond are not read); refused otherwise, also for a shorter
// sequence or an entry that is not a node.  Gives those nodes.
Nodes need_types(py::handle nodes, std::initializer_list<std::string_view> types);

// ---------------------------------------------------------------------------
class Ir {
 public:
  explicit Ir(py::object ir) : ir_(std::move(ir)) {}

  // Shape as a list of integers; nullopt when unknown or not all integers.
  std::optional<Shape> shape(const std::string& name) const;
  std::optional<int64_t> rank(const std::string& name) const;
  py::object dtype(const std::string& name) const;  // numpy dtype or None
  std::optional<int64_t> size(const std::string& name) const;

  bool is_const(const std::string& name) const;
  std::optional<py::array> get_const(const std::string& name) const;
  std::optional<py::array> const_input(const Node& n, int index) const;
  // A constant as integers (flattened), nullopt when absent or not integral.
  std::optional<std::vector<int64_t>> const_ints(const std::string& name) const;
  std::optional<std::vector<double>> const_floats(const std::string& name) const;
  void set_const(const std::string& name, py::handle array) const;
  void set_const(const std::string& name, const std::vector<int64_t>& ints) const;
  void set_shape(const std::string& name, const Shape& s, py::handle dtype = py::none(),
                 bool check_size = true) const;

  // Attribute of the node: nullopt when absent or of another kind.
  template <class T>
  std::optional<T> attr(const Node& n, const char* key) const {
    return as<T>(attr_raw(n, key));
  }
  // Attribute with the ONNX default when absent (still nullopt for a wrong kind).
  template <class T>
  std::optional<T> attr_or(const Node& n, const char* key, T dflt) const {
    py::object v = attr_raw(n, key);
    if (v.is_none()) return dflt;
    return as<T>(v);
  }
  bool has_attr(const Node& n, const char* key) const { return !attr_raw(n, key).is_none(); }
  py::object attr_raw(const Node& n, const char* key) const;
  // Every attribute of the node, name to decoded value, in the node's order.
  py::dict attrs(const Node& n) const;
  void set_attr(const Node& n, const char* key, py::handle value) const;
  template <class T>
  void set_attr(const Node& n, const char* key, const T& value) const {
    py::object v = py::cast(value);
    set_attr(n, key, py::handle(v));
  }

  Nodes producers(const std::string& name) const;
  Nodes consumers(const std::string& name) const;
  Nodes producers(const Node& n) const;   // producers of the node's inputs
  Nodes consumers(const Node& n) const;   // consumers of the node's outputs
  // The one producer of the tensor, nullopt unless there is exactly one.
  std::optional<Node> sole_producer(const std::string& name) const;
  std::optional<Node> sole_consumer(const std::string& name) const;
  bool is_output(const std::string& name) const;
  bool is_input(const std::string& name) const;
  // Read by anything besides `reader` (other nodes, or a graph output).
  bool shared(const std::string& name, const Node& reader) const;

  int opset() const;
  int opt_level() const;
  std::string npu_target() const;
  bool dynamic_shapes() const;
  py::object setting(const char* name) const;

  // A name that no tensor or node has (the host's name joiners).
  std::string node_name_join(const std::string& base, const std::string& suffix) const;
  std::string oper_name_join(const std::string& base, const std::string& suffix) const;

  const py::object& raw() const { return ir_; }

 private:
  py::object ir_;
};

// ---------------------------------------------------------------------------
// Constants a rule rewrites under their own name only where nothing else reads
// them.  (A namespace of their own: modules with helpers of these names keep
// them without ambiguity.)
namespace constants {

// What a module's rules fix about the constants they store.
struct Slot {
  // The one reader whose reading does not count, besides `node` itself at the
  // positions it rewrites (a copy that replaces the matched node names that
  // node here); null: `node`.
  const Node* reader = nullptr;
  // Further input positions of `node` that the rewrite points at the new
  // value together with `pos` (their reading does not count either).
  std::vector<int> rewritten;
  // The fresh name from the host's oper_name_join instead of node_name_join.
  bool oper_join = false;
};

// Whether a constant that `node` reads at input `pos` is read by anything else:
// another node (other than `how.reader`), another input position of `node`
// itself (not among `how.rewritten`), or a graph output.
bool const_shared(const Ir& ir, const Node& node, int pos, const Slot& how = Slot());

// The name under which a rule stores a new value for the constant that `node`
// reads at input `pos`: the constant's own name when nothing else reads it,
// otherwise a fresh name joined from it and `suffix` (the caller then points
// `node` at that name).
std::string const_slot(const Ir& ir, const Node& node, int pos, const char* suffix, const Slot& how = Slot());

// Store `value` for the constant that `node` reads at input `pos` under the
// name const_slot gives; under a fresh name, the quantization entry goes with
// it (unless `quant_tab` is None: a module that keeps no table), and `node`
// (at `pos` and the rewritten positions that read the constant) reads it.
// Returns the name used.
std::string store_const(const Ir& ir, const Node& node, int pos, py::handle value, py::object quant_tab,
                        const char* suffix, const Slot& how = Slot());

}  // namespace constants

// ---------------------------------------------------------------------------
// Keyword attributes for Builder::op: kw("perm", perm, "axis", 1).
inline void kw_into(py::dict&) {}
template <class V, class... Rest>
void kw_into(py::dict& d, const char* key, V&& value, Rest&&... rest) {
  d[key] = py::cast(std::forward<V>(value));
  kw_into(d, std::forward<Rest>(rest)...);
}
template <class... Args>
py::dict kw(Args&&... args) {
  py::dict d;
  kw_into(d, std::forward<Args>(args)...);
  return d;
}

// One input of Builder::op: a tensor name, a constant value, or open (None).
struct In {
  py::object v;
  In(const std::string& s) : v(py::str(s)) {}
  In(const char* s) : v(py::str(s)) {}
  In(const Shape& ints) : v(py::cast(ints)) {}
  In(py::array a) : v(std::move(a)) {}
  static In open() { return In(py::none(), 0); }

 private:
  In(py::object o, int) : v(std::move(o)) {}
};

struct OpOpts {
  py::object outputs = py::none();      // a name, a list of names or a count
  py::object name = py::none();
  py::object outputs_ref = py::none();  // naming hint: a node's output list
};
OpOpts outputs(const std::string& name);
OpOpts outputs(const Strings& names);

// What Builder::op answers: the name the host's builder returns (the open
// input's, else the first output's), usable as that string, and in `names`
// every name it returns, in order: all new outputs for a count of outputs.
struct Built : std::string {
  Strings names;
};

class Builder {
 public:
  explicit Builder(const Ir& ir);
  Built op(const std::string& type, const std::vector<In>& inputs, py::dict attrs = py::dict(),
           const OpOpts& opts = OpOpts()) const;
  py::list nodes() const;
  Node last() const;

 private:
  py::object g_;
};

// ---------------------------------------------------------------------------
namespace log {
void e(const std::string& msg);
void w(const std::string& msg);
void i(const std::string& msg);
void d(const std::string& msg);
}  // namespace log

// A C++ value or a Python object (handle, accessor) as a Python object.
template <class T>
py::object to_py(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_base_of_v<py::handle, D>)
    return py::reinterpret_borrow<py::object>(v);
  else if constexpr (py::detail::is_pyobject<D>::value)  // accessors (item, attribute)
    return py::object(v);
  else
    return py::cast(std::forward<T>(v));
}

// Python's str.format: fmt("{} has {}", name, shape) renders lists as Python does.
template <class... Args>
std::string fmt(const char* format, Args&&... args) {
  py::object r = py::str(format).attr("format")(to_py(std::forward<Args>(args))...);
  return r.cast<std::string>();
}

// ---------------------------------------------------------------------------
// Rule functions.  A rule is written as
//     py::tuple my_rule(Ir& ir, py::list nodes, py::object quant_tab)
// and bound with def_rule(m, "_p_name", my_rule): parameters ir, nodes and
// quant_tab (one default dictionary made when the function is defined), and a
// `Refused` anywhere inside answers a fresh ([], []).
//
// Both are taken as plain objects: `nodes` may be any sequence of nodes (a
// list reaches the rule as the caller's own object; another sequence as a new
// list of the same nodes), and `quant_tab` any table or None, which a rule
// that does not use it leaves alone.  Helpers that write the table go through
// the host's own functions (copy_par, ...), which accept None.
using RuleFn = py::tuple (*)(Ir&, py::list, py::object);
void def_rule(py::module_& m, const char* name, RuleFn fn, const char* doc = nullptr);

// ---------------------------------------------------------------------------
// Rule tables: entries in insertion order, each its own dictionary with its
// own `ops` list; a key written twice keeps its first position and its last
// entry.  `proc` is looked up by name among the module's attributes.
struct Extra {
  std::optional<std::vector<int>> n_pre_nodes;
  bool q_equal = false;  // write `q_equal: False`
  bool limit = false;    // write `limit: True`
};

class Table {
 public:
  // skip_missing: leave out entries whose function the module does not define
  // (yet); otherwise a missing function is an error at import.
  // Where n_pre_nodes stands among an entry's keys: after proc (ops, proc,
  // n_pre_nodes, q_equal, limit) or before it (ops, n_pre_nodes, proc, ...).
  enum Order { kProcFirst, kPreNodesFirst };
  explicit Table(py::module_ m, bool skip_missing = false, Order order = kProcFirst)
      : m_(std::move(m)), skip_(skip_missing), order_(order) {}
  Table& add(const char* key, std::initializer_list<const char*> ops, const char* proc,
             const Extra& extra = Extra());
  py::dict dict() const { return d_; }

 private:
  py::module_ m_;
  bool skip_;
  Order order_;
  py::dict d_;
};

}  // namespace vx
