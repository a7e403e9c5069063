/*
 * Lets C++ graph rules read and edit a graph that lives in Python objects. A rule registered
 * through def_rule gets the graph wrapped as an Ir and reads nodes, shapes and constants through
 * it; the as<T> readers turn loose Python values into typed optionals. New nodes are made by a
 * Builder, which drives the host's own Graph class, and constants go back through the constants
 * helpers, which avoid overwriting a value that another reader needs. All of it calls the Python C
 * API, so the interpreter lock must be held throughout.
 */
#include "bridge.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vx {

// ---------------------------------------------------------------------------
// The Python side of the hot paths.  Attribute and module names read on every
// call are Python strings made once per module and never freed: a static that
// held them by py::object would be destroyed after the interpreter has gone.
namespace {

// The new reference is handed to the caller and not released here. A failure throws, and a static
// being initialised by this call is then tried again the next time control reaches it.
PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw py::error_already_set();
  return s;
}

}  // namespace

// The lambda gives each place the macro is written its own static, so one line can use it several
// times. Interning makes equal texts share one string object, which keeps attribute lookups cheap.
#define VX_NAME(text)                                     \
  ([]() -> PyObject* {                                    \
    static PyObject* const vx_name_ = interned(text);     \
    return vx_name_;                                      \
  }())

namespace {

// obj.<name>, raising what Python raises.
py::object get(py::handle obj, PyObject* name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name);
  if (!r) throw py::error_already_set();
  // PyObject_GetAttr returns a new reference, so it is stolen here; borrowing it would leak one
  // count per read.
  return py::reinterpret_steal<py::object>(r);
}

// getattr(obj, name, None): any failure reads as None.
py::object get_or_none(py::handle obj, PyObject* name) {
  if (PyObject* r = PyObject_GetAttr(obj.ptr(), name)) return py::reinterpret_steal<py::object>(r);
  // The pending error has to be cleared, or a later, unrelated API call would seem to have failed
  // with it.
  PyErr_Clear();
  return py::none();
}

// fn(args...), the arguments already Python objects (a null one refused as
// pybind11 refuses it).
template <class... A>
py::object call(const py::object& fn, const A&... args) {
  if (!(args.ptr() && ...)) return fn(args...);
  // Slot 0 is left spare on purpose. The offset flag tells the callee that it may overwrite the
  // entry before the arguments for the duration of the call, which lets a bound method put its
  // self there without copying the array.
  PyObject* argv[] = {nullptr, args.ptr()...};
  PyObject* r = PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// obj.<name>(args...): the attribute looked up, then called, as Python does.
template <class... A>
py::object call_attr(py::handle obj, PyObject* name, const A&... args) {
  // A null argument takes pybind11's own route, so it fails there before a null pointer could
  // reach the vectorcall.
  if (!(args.ptr() && ...)) return obj.attr(py::handle(name))(args...);
  return call(get(obj, name), args...);
}

// A C++ string as the argument of a call, converted as pybind11 converts it.
py::object arg(const std::string& s) {
  // The size is passed along, so embedded zero bytes survive. Bytes that are not valid UTF-8 raise
  // UnicodeDecodeError, since a null errors argument means strict decoding.
  PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
py::object arg(const char* s) {
  // A null pointer becomes None rather than an empty string.
  if (!s) return py::none();
  PyObject* r = PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The UTF-8 text of an exact str, nullopt for anything else (and for a str
// without UTF-8 form), with no error left set.
std::optional<std::string_view> exact_text(PyObject* o) {
  if (!o || !PyUnicode_CheckExact(o)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The view points into the UTF-8 buffer cached inside the str object, so a caller must keep that
  // object alive for as long as it uses the view.
  return std::string_view(s, static_cast<size_t>(n));
}

// h.cast<std::string>(), an exact str read directly.
std::string str_of(py::handle h) {
  if (auto t = exact_text(h.ptr())) return std::string(*t);
  return h.cast<std::string>();
}

// `item in container` as the container's own __contains__ answers it (an error for one
// without it); the built-in containers, which answer the same, asked directly.
bool own_contains(const py::object& container, const py::object& item) {
  PyObject* c = container.ptr();
  if (PyDict_CheckExact(c) || PyList_CheckExact(c) || PyTuple_CheckExact(c) || PySet_CheckExact(c) ||
      PyFrozenSet_CheckExact(c))
    return contains(container, item);
  // A subclass of a built-in container lands here too, since it may define its own __contains__.
  return container.contains(item);
}

// The module as an import gives it: the one in sys.modules when it is there.
py::object module_named(PyObject* name) {
  PyObject* m = PyImport_GetModule(name);
  // None stored in sys.modules marks a module whose import is blocked. It is dropped here and the
  // real import below then raises the usual error.
  if (m && m != Py_None) return py::reinterpret_steal<py::object>(m);
  Py_XDECREF(m);
  PyErr_Clear();
  // For a dotted name this gives the innermost module, not the top-level package.
  m = PyImport_Import(name);
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

}  // namespace

py::object import(const char* module) {
  PyObject* name = PyUnicode_FromString(module);
  if (!name) throw py::error_already_set();
  return module_named(py::reinterpret_steal<py::object>(name).ptr());
}

// Looked up afresh at each call, so an attribute replaced on the Python side takes effect at once.
py::object host_attr(const char* module, const char* name) { return import(module).attr(name); }

py::module_ np() { return py::reinterpret_borrow<py::module_>(module_named(VX_NAME("numpy"))); }

namespace {
py::module_* g_own_module = nullptr;  // each extension module links its own copy of the core
}  // namespace

// The first call wins; later calls leave the stored module as it is.
void set_own_module(const py::module_& m) {
  if (g_own_module == nullptr) g_own_module = new py::module_(m);  // kept for the life of the process
}
// set_own_module must have run before this, and own_attr depends on it in the same way.
py::module_& own_module() {
  if (g_own_module == nullptr) throw std::logic_error("the extension module has not been initialised");
  return *g_own_module;
}
py::object own_attr(const char* name) { return own_module().attr(name); }

namespace {
// A host function named by interned strings, resolved at each call.
py::object host_fn(PyObject* module, PyObject* name) { return get(module_named(module), name); }
}  // namespace

// Runs the object's own truth test, which may raise: a numpy array of several elements does, and
// that error is passed on as an exception.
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

// A zero-dimensional array gives an empty shape, whose product is 1.
Shape array_shape(const py::array& a) { return Shape(a.shape(), a.shape() + a.ndim()); }

// The same pair that answer builds, with nothing to remove and nothing to add. def_rule returns it
// when a rule throws Refused.
py::tuple refuse() { return py::make_tuple(py::list(), py::list()); }

py::tuple answer(py::list remove, py::list add) { return py::make_tuple(remove, add); }

// ---------------------------------------------------------------------------
// Each reader first answers the exact built-in types directly (an exact int,
// float or str; a bool, None, or a built-in container that has no `dtype`),
// then reads anything else as before: int and float subclasses, numpy
// scalars, values out of range.
namespace {

// None, a bool or an exact built-in that is no number: no `dtype` to read.
bool plainly_no_number(PyObject* o) {
  return o == Py_None || PyBool_Check(o) || PyUnicode_CheckExact(o) || PyList_CheckExact(o) ||
         PyTuple_CheckExact(o) || PyDict_CheckExact(o) || PyBytes_CheckExact(o);
}

// hasattr(h, "dtype") and hasattr(h, "item") and not a numpy array: a numpy
// scalar, whose dtype kind is asked then.
bool scalar_like(py::handle h) {
  // Arrays have both attributes as well, so they are ruled out explicitly; otherwise a one-element
  // array would read as a number.
  return PyObject_HasAttr(h.ptr(), VX_NAME("dtype")) == 1 && PyObject_HasAttr(h.ptr(), VX_NAME("item")) == 1 &&
         !py::isinstance<py::array>(h);
}
std::string dtype_kind(py::handle h) { return str_of(get(get(h, VX_NAME("dtype")), VX_NAME("kind"))); }
py::object item_of(py::handle h) { return call_attr(h, VX_NAME("item")); }

}  // namespace

template <>
std::optional<int64_t> as<int64_t>(py::handle h) {
  if (PyObject* o = h.ptr(); o && PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // -1 is both a valid value and the error mark, so the error state decides. An int beyond 64
    // bits falls through to the pybind11 cast below, which throws instead of answering nullopt.
    if (!overflow && !(v == -1 && PyErr_Occurred())) return static_cast<int64_t>(v);
    PyErr_Clear();
  } else if (o && (plainly_no_number(o) || PyFloat_CheckExact(o))) {
    // Floats are refused even when whole: 1.0 does not read as the integer 1.
    return std::nullopt;
  }
  if (!h || h.is_none() || py::isinstance<py::bool_>(h)) return std::nullopt;
  if (py::isinstance<py::int_>(h)) return h.cast<int64_t>();
  // numpy integer scalars
  if (scalar_like(h)) {
    std::string k = dtype_kind(h);
    // Signed and unsigned numpy scalars pass through item() to become Python ints. Numpy bools and
    // floats have other kinds and read as nullopt.
    if (k == "i" || k == "u") return item_of(h).cast<int64_t>();
  }
  return std::nullopt;
}

template <>
std::optional<int> as<int>(py::handle h) {
  auto v = as<int64_t>(h);
  // Out-of-range values are refused instead of being cut to 32 bits: 2147483648 gives nullopt.
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

template <>
std::optional<bool> as<bool>(py::handle h) {
  if (!h || h.is_none()) return std::nullopt;
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  // Any other integer counts as a flag, so 2 reads as true and 0 as false. A float such as 1.0
  // gives nullopt, because the integer reader refuses it.
  if (auto v = as<int64_t>(h)) return *v != 0;
  return std::nullopt;
}

template <>
std::optional<double> as<double>(py::handle h) {
  if (PyObject* o = h.ptr(); o && PyFloat_CheckExact(o)) {
    return PyFloat_AS_DOUBLE(o);
  } else if (o && PyLong_CheckExact(o)) {
    // An exact int is widened, so 3 reads as 3.0. One too large for a double sets an error, which
    // is cleared before the general path tries again.
    const double v = PyLong_AsDouble(o);
    if (!(v == -1.0 && PyErr_Occurred())) return v;
    PyErr_Clear();
  } else if (o && plainly_no_number(o)) {
    return std::nullopt;
  }
  if (!h || h.is_none() || py::isinstance<py::bool_>(h)) return std::nullopt;
  // Subclasses of float arrive here, numpy's float64 among them; float32 is no subclass and goes
  // through scalar_like below.
  if (py::isinstance<py::float_>(h) || py::isinstance<py::int_>(h)) return h.cast<double>();
  if (scalar_like(h)) {
    std::string k = dtype_kind(h);
    if (k == "i" || k == "u" || k == "f") return item_of(h).cast<double>();
  }
  return std::nullopt;
}

template <>
std::optional<std::string> as<std::string>(py::handle h) {
  if (auto t = exact_text(h.ptr())) return std::string(*t);
  if (!h || h.is_none()) return std::nullopt;
  if (py::isinstance<py::str>(h)) return h.cast<std::string>();
  // Bytes are taken as they are, without a check that they form UTF-8.
  if (py::isinstance<py::bytes>(h)) return h.cast<std::string>();
  return std::nullopt;
}

namespace {

// The items of a list or tuple read one by one as `for item in h` reads them:
// a list's length read again at each step.
template <class E>
std::optional<std::vector<E>> cast_seq(py::handle h) {
  if (!h || h.is_none()) return std::nullopt;
  PyObject* o = h.ptr();
  std::vector<E> out;
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const bool list = PyList_CheckExact(o);
    out.reserve(static_cast<size_t>(Py_SIZE(o)));
    for (Py_ssize_t i = 0; i < Py_SIZE(o); ++i) {
      // An owned reference is taken because as<E> may run Python code, which could remove the item
      // from the list while it is being read.
      const auto item = py::reinterpret_borrow<py::object>(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
      auto v = as<E>(item);
      // One unreadable item refuses the whole sequence, so a caller does not get a shortened
      // vector. An empty list still gives an empty vector, not nullopt.
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return out;
  }
  // Subclasses of list and tuple go on to the generic loop. Other iterables, numpy arrays and
  // generators included, are refused.
  if (!(py::isinstance<py::list>(h) || py::isinstance<py::tuple>(h))) return std::nullopt;
  for (py::handle item : h) {
    auto v = as<E>(item);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

}  // namespace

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
  // Nothing is converted here: a Python list of numbers is not turned into an array.
  if (!h || h.is_none() || !py::isinstance<py::array>(h)) return std::nullopt;
  return py::reinterpret_borrow<py::array>(h);
}
template <>
std::optional<py::object> as<py::object>(py::handle h) {
  if (!h || h.is_none()) return std::nullopt;
  return py::reinterpret_borrow<py::object>(h);
}

// ---------------------------------------------------------------------------
namespace {

// len(field), raising what Python raises.
Py_ssize_t length(const py::object& field) {
  const Py_ssize_t n = PyObject_Length(field.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

// field[i] as a string, i already checked.
std::string text_at(const py::object& field, int i) {
  if (PyList_CheckExact(field.ptr())) {
    const auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(field.ptr(), i));
    return str_of(item);
  }
  // Anything but an exact list goes through its own __getitem__, so other sequence types work as
  // well.
  return str_of(py::object(field[py::int_(i)]));
}

// A node's repeated field of names (`input`, `output`) as strings, each item
// of an exact str read directly; anything else converted as pybind11 does.
Strings names_of(const py::object& field) {
  PyObject* f = field.ptr();
  // str and bytes are sequences too; without this test a single name would be split into its
  // characters.
  if (PySequence_Check(f) && !PyBytes_Check(f) && !PyUnicode_Check(f)) {
    const Py_ssize_t n = PySequence_Size(f);
    if (n >= 0) {
      Strings out;
      out.reserve(static_cast<size_t>(n));
      bool plain = true;
      for (Py_ssize_t i = 0; i < n && plain; ++i) {
        // A failed read gives a null item, which exact_text turns into nullopt. The loop then
        // stops and the pending error is cleared before the general cast.
        const auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(f, i));
        auto t = exact_text(item.ptr());
        if (!t) {
          plain = false;
          break;
        }
        out.emplace_back(*t);
      }
      // One item that is not an exact str discards the partial result, and the whole field is
      // converted again in the general way.
      if (plain) return out;
    }
    PyErr_Clear();
  }
  return field.cast<Strings>();
}

}  // namespace

std::string Node::name() const { return str_of(get(obj_, VX_NAME("name"))); }
namespace {

// The domain of a node of a domain other than the standard one ("" or "ai.onnx"); empty for a
// node of the standard domain and for an object without a domain of text.
std::string foreign_domain(py::handle node) {
  // d must stay in scope while text is used, since text is a view into it.
  const py::object d = get_or_none(node, VX_NAME("domain"));
  const auto text = exact_text(d.ptr());
  if (!text || text->empty() || *text == "ai.onnx") return {};
  return std::string(*text);
}

// `domain.type` for a node of another domain: no operator type of a rule's form holds a dot.
std::string qualified(std::string_view domain, std::string_view type) {
  std::string out;
  // Domain "custom" with type "Conv" gives "custom.Conv", so a rule that looks for "Conv" does not
  // match a foreign operator of the same name.
  out.reserve(domain.size() + 1 + type.size());
  out.append(domain).append(1, '.').append(type);
  return out;
}

}  // namespace

std::string type_of(py::handle node) {
  // A missing op_type raises here, whereas of_type treats an object without one as no match.
  std::string type = str_of(get(node, VX_NAME("op_type")));
  const std::string domain = foreign_domain(node);
  return domain.empty() ? type : qualified(domain, type);
}

std::string Node::op_type() const { return type_of(obj_); }
int Node::n_inputs() const { return static_cast<int>(length(get(obj_, VX_NAME("input")))); }
int Node::n_outputs() const { return static_cast<int>(length(get(obj_, VX_NAME("output")))); }

std::string Node::input(int i) const {
  // A position outside the field reads as "", the same text ONNX uses for an omitted optional
  // input, so callers can test both cases at once.
  if (i < 0) return "";
  const py::object f = get(obj_, VX_NAME("input"));
  if (i >= static_cast<int>(length(f))) return "";
  return text_at(f, i);
}
std::string Node::output(int i) const {
  if (i < 0) return "";
  const py::object f = get(obj_, VX_NAME("output"));
  if (i >= static_cast<int>(length(f))) return "";
  return text_at(f, i);
}
Strings Node::inputs() const { return names_of(get(obj_, VX_NAME("input"))); }
Strings Node::outputs() const { return names_of(get(obj_, VX_NAME("output"))); }

void Node::set_input(int i, const std::string& name) const {
  // Writing is stricter than reading: input(i) answers "" for a bad position, but a write there
  // throws, as the name would have no place to go.
  if (i < 0) throw std::out_of_range("node input position out of range");
  const py::object f = get(obj_, VX_NAME("input"));
  if (i >= static_cast<int>(length(f))) throw std::out_of_range("node input position out of range");
  f[py::int_(i)] = py::str(name);
}
void Node::set_output(int i, const std::string& name) const {
  if (i < 0) throw std::out_of_range("node output position out of range");
  const py::object f = get(obj_, VX_NAME("output"));
  if (i >= static_cast<int>(length(f))) throw std::out_of_range("node output position out of range");
  f[py::int_(i)] = py::str(name);
}
void Node::set_inputs(const Strings& names) const {
  py::object f = get(obj_, VX_NAME("input"));
  // The field is emptied and refilled in place, so the object stays the same one. names is a
  // separate C++ vector, so a list read earlier with inputs() can be edited and passed back.
  f.attr("__delitem__")(py::slice(py::none(), py::none(), py::none()));
  f.attr("extend")(py::cast(names));
}
void Node::set_outputs(const Strings& names) const {
  py::object f = get(obj_, VX_NAME("output"));
  f.attr("__delitem__")(py::slice(py::none(), py::none(), py::none()));
  f.attr("extend")(py::cast(names));
}
void Node::add_input(const std::string& name) const {
  call_attr(get(obj_, VX_NAME("input")), VX_NAME("append"), arg(name));
}

// Python's deepcopy also copies the name fields, so set_input on the copy does not reach this
// node.
Node Node::deep_copy() const { return Node(call(host_fn(VX_NAME("copy"), VX_NAME("deepcopy")), obj_)); }

Nodes nodes_of(py::handle list) {
  Nodes out;
  // Exact lists are walked directly. The items are wrapped without any check that they are nodes;
  // of_type does that later.
  if (PyObject* l = list.ptr(); l && PyList_CheckExact(l)) {
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(l)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i)
      out.emplace_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(l, i)));
    return out;
  }
  for (py::handle h : list) out.emplace_back(py::reinterpret_borrow<py::object>(h));
  return out;
}

namespace {

bool type_in(std::string_view type, std::string_view alternatives) {
  while (true) {
    const size_t bar = alternatives.find('|');
    // Whole names are compared: with "Conv|MatMul" the first piece is "Conv" and the next
    // "MatMul", so "ConvTranspose" does not match. For the last piece bar is npos, and substr
    // takes all that remains.
    if (alternatives.substr(0, bar) == type) return true;
    if (bar == std::string_view::npos) return false;
    alternatives.remove_prefix(bar + 1);
  }
}

// Whether the object is a node (anything with a string `op_type`) of one of
// the alternatives; false for anything else.
bool of_type(py::handle h, std::string_view alternatives) {
  if (!h || h.is_none()) return false;
  const py::object t = get_or_none(h, VX_NAME("op_type"));
  std::optional<std::string> owned;
  std::optional<std::string_view> text = exact_text(t.ptr());
  if (!text) {
    // A str subclass or bytes is copied into owned. text then views that copy, so owned has to
    // outlive the comparison below.
    owned = as<std::string>(t);
    if (!owned) return false;
    text = *owned;
  }
  const std::string domain = foreign_domain(h);
  return domain.empty() ? type_in(*text, alternatives) : type_in(qualified(domain, *text), alternatives);
}

}  // namespace

bool Node::is_any(std::string_view types) const { return of_type(obj_, types); }

bool of_types(const Nodes& nodes, std::initializer_list<std::string_view> types) {
  // The count must match exactly, while need_types accepts a longer list and looks at its leading
  // entries.
  if (nodes.size() != types.size()) return false;
  size_t k = 0;
  for (std::string_view t : types)
    if (!nodes[k++].is_any(t)) return false;
  return true;
}

Nodes need_types(py::handle nodes, std::initializer_list<std::string_view> types) {
  Nodes out;
  if (PyObject* l = nodes.ptr(); l && PyList_CheckExact(l)) {
    // The length is checked before any item is read, and nodes beyond the listed types are left
    // out of the result.
    need(static_cast<size_t>(PyList_GET_SIZE(l)) >= types.size());
    out.reserve(types.size());
    size_t k = 0;
    for (std::string_view t : types) {
      // an op_type read may have run Python code that shortened the list
      const auto at = static_cast<Py_ssize_t>(k++);
      // If the list did shrink, ordinary indexing raises IndexError, where a direct read would run
      // past the end.
      py::object h = at < PyList_GET_SIZE(l) ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(l, at))
                                             : py::object(nodes[py::int_(at)]);
      need(of_type(h, t));
      out.emplace_back(std::move(h));
    }
    return out;
  }
  // The order matters: null and None are ruled out before attributes are asked for, and __len__ is
  // known to exist before len is called.
  need(nodes && !nodes.is_none() && py::hasattr(nodes, "__getitem__") && py::hasattr(nodes, "__len__"));
  need(py::len(nodes) >= types.size());
  size_t k = 0;
  for (std::string_view t : types) {
    py::object h = nodes[py::int_(k++)];
    need(of_type(h, t));
    out.emplace_back(std::move(h));
  }
  return out;
}

py::list to_list(const Nodes& nodes) {
  py::list l(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // a null node (made by Node()) goes in as the list's append would refuse it
    if (!nodes[i].py()) {
      py::list slow;
      for (const Node& n : nodes) slow.append(n.py());
      return slow;
    }
    // SET_ITEM takes over a reference, so one is added first for the list to own. The slots of a
    // list made by size are null until filled this way.
    PyList_SET_ITEM(l.ptr(), static_cast<Py_ssize_t>(i), nodes[i].py().inc_ref().ptr());
  }
  return l;
}

// ---------------------------------------------------------------------------
std::optional<Shape> Ir::shape(const std::string& name) const {
  const py::object n = arg(name);
  // A dimension that is not an integer, such as a symbolic name, makes the whole shape unknown,
  // because as<Shape> refuses the sequence. rank and size then answer nullopt as well.
  return as<Shape>(call_attr(ir_, VX_NAME("get_shape"), n));
}

std::optional<int64_t> Ir::rank(const std::string& name) const {
  auto s = shape(name);
  if (!s) return std::nullopt;
  return static_cast<int64_t>(s->size());
}

py::object Ir::dtype(const std::string& name) const {
  const py::object n = arg(name);
  return call_attr(ir_, VX_NAME("get_dtype"), n);
}

std::optional<int64_t> Ir::size(const std::string& name) const {
  auto s = shape(name);
  // A negative dimension means the element count is unknown. An empty shape is a scalar and gives
  // 1, and a count beyond 64 bits saturates through prod.
  if (!s || !is_static(*s)) return std::nullopt;
  return prod(*s);
}

bool Ir::is_const(const std::string& name) const {
  // An empty name stands for an omitted input, so it is answered without asking the graph.
  if (name.empty()) return false;
  const py::object key = py::str(name);
  return own_contains(get(ir_, VX_NAME("consts")), key);
}

std::optional<py::array> Ir::get_const(const std::string& name) const {
  if (name.empty()) return std::nullopt;
  const py::object n = arg(name);
  // Whatever the host returns that is not a numpy array reads as no constant.
  return as<py::array>(call_attr(ir_, VX_NAME("get_const"), n));
}

std::optional<py::array> Ir::const_input(const Node& n, int index) const {
  if (index < 0 || index >= n.n_inputs()) return std::nullopt;
  return get_const(n.input(index));
}

namespace {

// The flattened array as a Python list (its tolist()).
py::object flat_list(const py::array& a) {
  // Flattening first matters for a zero-dimensional array, whose tolist() would be a bare number;
  // reshaped to -1 it becomes a list of one item.
  return call_attr(call_attr(a, VX_NAME("reshape"), py::int_(-1)), VX_NAME("tolist"));
}

// list.cast<std::vector<E>>(), the items that `read` knows read directly (it answers nullopt
// for any other item, and the whole list then goes the general way).
template <class E, class Read>
std::vector<E> list_of(const py::object& list, Read read) {
  PyObject* l = list.ptr();
  if (PyList_CheckExact(l)) {
    std::vector<E> out;
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(l)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) {
      std::optional<E> v = read(PyList_GET_ITEM(l, i));
      // The items read so far are dropped and the whole list is cast, so the result comes from one
      // route or the other, not from a mixture.
      if (!v) return list.cast<std::vector<E>>();
      out.push_back(*v);
    }
    return out;
  }
  return list.cast<std::vector<E>>();
}

// Ints (bools among them) that fit.
std::vector<int64_t> ints_of(const py::object& list) {
  return list_of<int64_t>(list, [](PyObject* o) -> std::optional<int64_t> {
    // bool is a subclass of int, so an array of booleans reads as 0s and 1s.
    if (!PyLong_Check(o)) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return std::nullopt;
    }
    return static_cast<int64_t>(v);
  });
}

// Exact floats.
std::vector<double> floats_of(const py::object& list) {
  return list_of<double>(list, [](PyObject* o) -> std::optional<double> {
    if (!PyFloat_CheckExact(o)) return std::nullopt;
    return PyFloat_AS_DOUBLE(o);
  });
}

}  // namespace

std::optional<std::vector<int64_t>> Ir::const_ints(const std::string& name) const {
  auto a = get_const(name);
  if (!a) return std::nullopt;
  std::string kind = str_of(get(a->dtype(), VX_NAME("kind")));
  // Float constants are refused, not rounded: [1.0, 2.0] gives nullopt here, and const_floats has
  // to be used for it.
  if (kind != "i" && kind != "u" && kind != "b") return std::nullopt;
  return ints_of(flat_list(*a));
}

std::optional<std::vector<double>> Ir::const_floats(const std::string& name) const {
  auto a = get_const(name);
  if (!a) return std::nullopt;
  std::string kind = str_of(get(a->dtype(), VX_NAME("kind")));
  if (kind != "i" && kind != "u" && kind != "b" && kind != "f") return std::nullopt;
  const py::object flat = call_attr(*a, VX_NAME("reshape"), py::int_(-1));
  // Converting to float64 before tolist() makes each item an exact float, which floats_of can read
  // directly, even when the array held integers or booleans.
  return floats_of(call_attr(call_attr(flat, VX_NAME("astype"), arg("float64")), VX_NAME("tolist")));
}

void Ir::set_const(const std::string& name, py::handle array) const {
  const py::object n = arg(name);
  call_attr(ir_, VX_NAME("set_const"), n, py::reinterpret_borrow<py::object>(array));
}

void Ir::set_const(const std::string& name, const std::vector<int64_t>& ints) const {
  // The dtype is stated because numpy would otherwise pick float64 for an empty list.
  ir_.attr("set_const")(name, np().attr("array")(py::cast(ints), "dtype"_a = "int64"));
}

void Ir::set_shape(const std::string& name, const Shape& s, py::handle dtype, bool check_size) const {
  // A None dtype is left out of the call rather than passed, so the host's own default for it
  // applies.
  if (dtype.is_none())
    ir_.attr("set_shape")(name, py::cast(s), "check_size"_a = check_size);
  else
    ir_.attr("set_shape")(name, py::cast(s), "dtype"_a = dtype, "check_size"_a = check_size);
}

py::object Ir::attr_raw(const Node& n, const char* key) const {
  const py::object k = arg(key);
  return call_attr(ir_, VX_NAME("get_attr"), n.py(), k);
}

py::dict Ir::attrs(const Node& n) const {
  py::dict out;
  // The names come from the node, but the values come through get_attr, so they have the same form
  // as a single attr_raw read.
  for (py::handle a : get(n.py(), VX_NAME("attribute"))) {
    std::string key = str_of(get(a, VX_NAME("name")));
    out[py::str(key)] = attr_raw(n, key.c_str());
  }
  return out;
}

void Ir::set_attr(const Node& n, const char* key, py::handle value) const {
  const py::object k = arg(key);
  call_attr(ir_, VX_NAME("set_attr"), n.py(), k, py::reinterpret_borrow<py::object>(value));
}

Nodes Ir::producers(const std::string& name) const {
  const py::object n = arg(name);
  return nodes_of(call_attr(ir_, VX_NAME("pre_nodes"), n));
}
Nodes Ir::consumers(const std::string& name) const {
  const py::object n = arg(name);
  return nodes_of(call_attr(ir_, VX_NAME("next_nodes"), n));
}
Nodes Ir::producers(const Node& n) const { return nodes_of(call_attr(ir_, VX_NAME("pre_nodes"), n.py())); }
Nodes Ir::consumers(const Node& n) const { return nodes_of(call_attr(ir_, VX_NAME("next_nodes"), n.py())); }

std::optional<Node> Ir::sole_producer(const std::string& name) const {
  Nodes p = producers(name);
  // No producer and several producers both give nullopt; a caller that must tell them apart needs
  // producers().
  if (p.size() != 1) return std::nullopt;
  return p[0];
}
std::optional<Node> Ir::sole_consumer(const std::string& name) const {
  Nodes c = consumers(name);
  // Graph outputs are not considered: a tensor with one consumer may also be an output of the
  // graph. shared() is the test that covers both.
  if (c.size() != 1) return std::nullopt;
  return c[0];
}

bool Ir::is_output(const std::string& name) const {
  const py::object key = py::str(name);
  return own_contains(get(ir_, VX_NAME("outputs")), key);
}
bool Ir::is_input(const std::string& name) const {
  const py::object key = py::str(name);
  return own_contains(get(ir_, VX_NAME("inputs")), key);
}

bool Ir::shared(const std::string& name, const Node& reader) const {
  // An output is visible outside the graph, so it counts as shared even when reader is its one
  // consumer.
  if (is_output(name)) return true;
  for (const Node& c : consumers(name))
    if (!c.same(reader)) return true;
  // the reader itself reading the tensor at two positions counts as one reader
  return false;
}

py::object Ir::setting(const char* name) const { return py::getattr(ir_, name, py::none()); }
// A missing attribute, None or a value that is no 32-bit integer gives the fallback 13; opt_level
// falls back on 3 in the same way.
int Ir::opset() const { return as<int>(get_or_none(ir_, VX_NAME("opset"))).value_or(13); }
int Ir::opt_level() const { return as<int>(get_or_none(ir_, VX_NAME("opt_level"))).value_or(3); }
std::string Ir::npu_target() const { return as<std::string>(get_or_none(ir_, VX_NAME("npu_target"))).value_or(""); }
bool Ir::dynamic_shapes() const {
  py::object v = get_or_none(ir_, VX_NAME("dynamic_shapes"));
  // The None test spares the truth test for an absent setting, which reads as false.
  return !v.is_none() && truthy(v);
}

std::string Ir::node_name_join(const std::string& base, const std::string& suffix) const {
  const py::object fn = host_fn(VX_NAME("vexa.api.ir_utils"), VX_NAME("node_name_join"));
  const py::object b = arg(base), s = arg(suffix);
  return str_of(call(fn, ir_, b, s));
}
std::string Ir::oper_name_join(const std::string& base, const std::string& suffix) const {
  const py::object fn = host_fn(VX_NAME("vexa.api.rules.utils"), VX_NAME("oper_name_join"));
  const py::object b = arg(base), s = arg(suffix);
  return str_of(call(fn, ir_, b, s));
}

// ---------------------------------------------------------------------------
namespace constants {

static bool listed(const std::vector<int>& positions, int i) {
  return std::find(positions.begin(), positions.end(), i) != positions.end();
}

bool const_shared(const Ir& ir, const Node& node, int pos, const Slot& how) {
  const std::string name = node.input(pos);
  // how.reader, when set, takes the place of node as the one reader that does not count.
  if (ir.shared(name, how.reader ? *how.reader : node)) return true;
  for (int i = 0; i < node.n_inputs(); ++i)
    if (i != pos && !listed(how.rewritten, i) && node.input(i) == name) return true;
  return false;
}

std::string const_slot(const Ir& ir, const Node& node, int pos, const char* suffix, const Slot& how) {
  const std::string name = node.input(pos);
  // An unshared constant keeps its name and may be overwritten in place; a shared one gets a
  // joined name, so that its other readers keep the old value.
  if (!const_shared(ir, node, pos, how)) return name;
  return how.oper_join ? ir.oper_name_join(name, suffix) : ir.node_name_join(name, suffix);
}

std::string store_const(const Ir& ir, const Node& node, int pos, py::handle value, py::object quant_tab,
                        const char* suffix, const Slot& how) {
  const std::string name = node.input(pos);
  // The slot has to be chosen before any input is renamed, because const_shared reads the node's
  // current inputs.
  const std::string slot = const_slot(ir, node, pos, suffix, how);
  ir.set_const(slot, value);
  if (slot == name) return slot;
  // A new slot has no quantisation entry yet, so the host helper is called with the new and the
  // old name. When the value was written in place this step is not reached.
  if (!quant_tab.is_none()) host_fn(VX_NAME("vexa.api.rules.utils"), VX_NAME("copy_par"))(quant_tab, slot, name);
  node.set_input(pos, slot);
  // Take inputs {x, c, c}, pos 1 and rewritten {2}, with c also read by another node. Position 1
  // gets the new slot above and position 2 gets it here, while the other node goes on reading c.
  for (int i : how.rewritten)
    if (i != pos && node.input(i) == name) node.set_input(i, slot);
  return slot;
}

}  // namespace constants

// ---------------------------------------------------------------------------
OpOpts outputs(const std::string& name) {
  OpOpts o;
  // One name is passed as a plain str, while the overload for several names passes a list.
  o.outputs = py::str(name);
  return o;
}
OpOpts outputs(const Strings& names) {
  OpOpts o;
  o.outputs = py::cast(names);
  return o;
}

Builder::Builder(const Ir& ir) : g_(call(host_fn(VX_NAME("vexa.api.rules.utils"), VX_NAME("Graph")), ir.raw())) {}

Built Builder::op(const std::string& type, const std::vector<In>& inputs, py::dict attrs,
                  const OpOpts& opts) const {
  // Argument 0 is the operator type, so input i goes to position i + 1.
  py::tuple args(inputs.size() + 1);
  args[0] = py::str(type);
  for (size_t i = 0; i < inputs.size(); ++i) args[i + 1] = inputs[i].v;
  // a copy: the caller's attributes may serve several nodes
  py::dict kwargs = PyDict_CheckExact(attrs.ptr()) ? py::reinterpret_steal<py::dict>(PyDict_Copy(attrs.ptr())) : py::dict();
  if (!kwargs) throw py::error_already_set();
  if (!PyDict_CheckExact(attrs.ptr()))
    for (auto item : attrs) kwargs[item.first] = item.second;
  // The options are written after the attributes, so an attribute called "outputs", "name" or
  // "outputs_ref" is replaced when the matching option is set.
  if (!opts.outputs.is_none()) kwargs["outputs"] = opts.outputs;
  if (!opts.name.is_none()) kwargs["name"] = opts.name;
  if (!opts.outputs_ref.is_none()) kwargs["outputs_ref"] = opts.outputs_ref;
  PyObject* called = PyObject_Call(get(g_, VX_NAME("op")).ptr(), args.ptr(), kwargs.ptr());
  if (!called) throw py::error_already_set();
  const auto r = py::reinterpret_steal<py::object>(called);
  Built b;
  // The host's op may answer with several names, one name or None. They are gathered in names, and
  // None leaves it empty.
  if (py::isinstance<py::list>(r) || py::isinstance<py::tuple>(r)) {
    for (py::handle n : r) b.names.push_back(str_of(n));
  } else if (!r.is_none()) {
    b.names.push_back(str_of(r));
  }
  // The result itself takes the first name as its text, so an operator with one output can be used
  // directly as a name.
  if (!b.names.empty()) b.assign(b.names.front());
  return b;
}

py::list Builder::nodes() const { return get(g_, VX_NAME("nodes")); }

Node Builder::last() const {
  py::list l = nodes();
  // At least one op() must have added a node before this; an empty list throws instead of being
  // indexed at -1.
  if (py::len(l) == 0) throw std::logic_error("builder has no nodes");
  return Node(l[py::len(l) - 1]);
}

// ---------------------------------------------------------------------------
namespace log {
static void emit(const char* level, const std::string& msg) {
  // level doubles as the name of the method called on the host's logger, so a new level needs a
  // method of that name there.
  host_fn(VX_NAME("vexa.api.vexa_log"), VX_NAME("VEXALog")).attr(level)(msg);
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
        // An exact or derived list is used as it is, so the rule sees the caller's own object; any
        // other iterable is first copied into a new list.
        py::list matched = py::isinstance<py::list>(nodes) ? py::reinterpret_borrow<py::list>(nodes)
                                                           : py::list(nodes);
        try {
          return fn(g, std::move(matched), std::move(quant_tab));
        } catch (const Refused&) {
          // The catch only produces the empty answer. Graph writes made before the throw stay in
          // place, so a rule has to finish its checks before it edits. Other exceptions pass on to
          // Python.
          return refuse();
        }
      },
      py::arg("ir"), py::arg("nodes"), py::arg("quant_tab") = py::dict(), doc ? doc : "");
}

// ---------------------------------------------------------------------------
Table& Table::add(const char* key, std::initializer_list<const char*> ops, const char* proc,
                  const Extra& extra) {
  // The function must already be defined on the module, so def_rule has to run before the table
  // names it. Depending on skip_, a missing one is left out quietly or stops the setup with an
  // error.
  if (!py::hasattr(m_, proc)) {
    if (skip_) return *this;
    throw std::runtime_error(std::string("rule table names an undefined function ") + proc);
  }
  py::dict entry;
  py::list op_list;
  for (const char* o : ops) op_list.append(py::str(o));
  entry["ops"] = op_list;
  // A Python dict keeps insertion order, so order_ decides whether n_pre_nodes stands before or
  // after proc when the entry is listed; its value is the same either way.
  if (order_ == kPreNodesFirst && extra.n_pre_nodes) entry["n_pre_nodes"] = py::cast(*extra.n_pre_nodes);
  entry["proc"] = m_.attr(proc);
  if (order_ == kProcFirst && extra.n_pre_nodes) entry["n_pre_nodes"] = py::cast(*extra.n_pre_nodes);
  // These two keys are written with one value each, q_equal as False and limit as True. When the
  // option is not set the key is absent, so readers must allow for that.
  if (extra.q_equal) entry["q_equal"] = py::bool_(false);
  if (extra.limit) entry["limit"] = py::bool_(true);
  // Adding a key a second time replaces its entry, but the key keeps its earlier place in the
  // order.
  d_[key] = entry;
  return *this;
}

}  // namespace vx
