/*
 * Turns a RuleEntry into a callable Python object that imitates a Python function in argument
 * binding, error texts and introspection. def_rule_entry readies the shared static type, allocates
 * one object per entry and stores it on the module. A call enters entry_call, which binds the
 * arguments, runs the C++ body and turns its exceptions into Python errors. The getters read the
 * same entry and the same default dictionary that calls receive.
 */
#include "rule_entry.h"

#include <Python.h>

namespace vx {

namespace {

// In positional order: an index here is also the index into bound, and the first kRequired names
// have no default.
constexpr const char* kParams[] = {"ir", "nodes", "quant_tab"};
constexpr Py_ssize_t kRequired = 2, kParamCount = 3;

struct EntryObject {
  PyObject_HEAD
  const RuleEntry* entry;
  PyObject* quant_tab_default;  // the one dictionary of every call that leaves quant_tab out
};

const RuleEntry& entry_of(PyObject* self) { return *reinterpret_cast<EntryObject*>(self)->entry; }

// Expects the Python error to be set already, since the traceback entry is attached to it. The
// null result lets a caller return this directly.
PyObject* fail_here(const RuleEntry& e) {
  if (e.trace.name) _PyTraceback_Add(e.trace.name, e.trace.file, e.trace.line);
  return nullptr;
}

bool count_error(const RuleEntry& e, const char* bound, Py_ssize_t expected, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, e.texts.count, e.name, bound, expected, "s", given);
  fail_here(e);
  return false;
}

// The arguments bound to the three parameters as a Python function binds
// them: too many positionals first, then the keywords in the order passed,
// then the required parameters still missing.  False with the error set.
bool bind(const RuleEntry& e, PyObject* args, PyObject* kwargs, PyObject* dflt, PyObject* (&bound)[kParamCount]) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  const bool has_kwargs = kwargs && PyDict_GET_SIZE(kwargs) > 0;
  if (n > kParamCount) return count_error(e, "at most", kParamCount, n);
  // With keywords present a low positional count proves nothing yet, so the check waits until they
  // are bound. For (ir, quant_tab=q), n is 1 and the last check reports 1 given.
  if (!has_kwargs && n < kRequired) return count_error(e, "at least", kRequired, n);
  for (Py_ssize_t i = 0; i < n; ++i) bound[i] = PyTuple_GET_ITEM(args, i);
  if (has_kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // Must come first: the comparisons below and the %U in the error texts need a str.
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, e.texts.not_strings, e.name);
        fail_here(e);
        return false;
      }
      Py_ssize_t match = -1;
      // Starts at n, so a parameter filled by position cannot match. With two positionals and
      // ir=x, match stays -1, then the scan of the first n names finds ir and selects the
      // multiple-values text.
      for (Py_ssize_t i = n; i < kParamCount && match < 0; ++i)
        if (PyUnicode_CompareWithASCIIString(key, kParams[i]) == 0) match = i;
      if (match < 0) {
        bool earlier = false;
        for (Py_ssize_t i = 0; i < n && !earlier; ++i)
          earlier = PyUnicode_CompareWithASCIIString(key, kParams[i]) == 0;
        PyErr_Format(PyExc_TypeError, earlier ? e.texts.multiple : e.texts.unexpected, e.name, key);
        fail_here(e);
        return false;
      }
      bound[match] = value;
    }
  }
  if (!bound[2]) bound[2] = dflt;
  if (!bound[0] || !bound[1]) return count_error(e, "at least", kRequired, bound[0] ? 1 : 0);
  return true;
}

PyObject* entry_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  const RuleEntry& e = entry_of(self);
  PyObject* bound[kParamCount] = {nullptr, nullptr, nullptr};
  // On failure bind has already added the traceback entry; fail_here would add a second. The bound
  // pointers are borrowed, so the wrappers below take their own references.
  if (!bind(e, args, kwargs, reinterpret_cast<EntryObject*>(self)->quant_tab_default, bound)) return nullptr;
  try {
    const Ir ir(py::reinterpret_borrow<py::object>(bound[0]));
    py::tuple result;
    try {
      result = e.body(ir, py::reinterpret_borrow<py::object>(bound[1]), py::reinterpret_borrow<py::object>(bound[2]));
    } catch (const Refused&) {
      result = refuse();
    }
    return result.release().ptr();
  } catch (py::error_already_set& err) {
    // Both pybind11 exception types derive from std::exception, so their handlers must precede the
    // general one to keep the Python error type.
    err.restore();
  } catch (const py::builtin_exception& err) {
    err.set_error();
  } catch (const std::exception& err) {
    PyErr_SetString(PyExc_RuntimeError, err.what());
  }
  return fail_here(e);
}

void entry_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<EntryObject*>(self)->quant_tab_default);
  Py_TYPE(self)->tp_free(self);
}

PyObject* entry_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %s.%s>", entry_of(self).module, entry_of(self).name);
}

PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(entry_of(self).name); }
PyObject* get_module(PyObject* self, void*) { return PyUnicode_FromString(entry_of(self).module); }
PyObject* get_doc(PyObject* self, void*) {
  if (!entry_of(self).doc) Py_RETURN_NONE;
  return PyUnicode_FromString(entry_of(self).doc);
}
// A new tuple each time around the same dictionary, so a change made through it shows in later
// calls.
PyObject* get_defaults(PyObject* self, void*) {
  return PyTuple_Pack(1, reinterpret_cast<EntryObject*>(self)->quant_tab_default);
}
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// What inspect.signature shows: (ir, nodes, quant_tab={}).
PyObject* get_signature(PyObject* self, void*) {
  try {
    const py::module_ inspect = py::module_::import("inspect");
    const py::object param = inspect.attr("Parameter");
    const py::object kind = param.attr("POSITIONAL_OR_KEYWORD");
    const py::object dflt = py::reinterpret_borrow<py::object>(reinterpret_cast<EntryObject*>(self)->quant_tab_default);
    py::list params;
    params.append(param("ir", kind));
    params.append(param("nodes", kind));
    params.append(param("quant_tab", kind, "default"_a = dflt));
    return inspect.attr("Signature")(params).release().ptr();
  } catch (py::error_already_set& err) {
    err.restore();
    return nullptr;
  }
}

PyGetSetDef entry_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No tp_new is set, and a static type directly under object does not inherit one, so Python code
// cannot construct an instance that lacks an entry.
PyTypeObject entry_type = [] {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
  t.tp_name = "vexa.rule_function";
  t.tp_basicsize = sizeof(EntryObject);
  t.tp_dealloc = entry_dealloc;
  t.tp_repr = entry_repr;
  t.tp_call = entry_call;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_getset = entry_getset;
  return t;
}();

}  // namespace

void def_rule_entry(py::module_& m, const RuleEntry& entry) {
  if (!(entry_type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&entry_type) < 0) throw py::error_already_set();
  auto* obj = PyObject_New(EntryObject, &entry_type);
  if (!obj) throw py::error_already_set();
  // PyObject_New leaves these fields uninitialised. Both are set before fn takes ownership, so if
  // PyDict_New fails, entry_dealloc finds null rather than garbage.
  obj->entry = &entry;
  obj->quant_tab_default = nullptr;
  py::object fn = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
  obj->quant_tab_default = PyDict_New();
  if (!obj->quant_tab_default) throw py::error_already_set();
  m.attr(entry.name) = fn;
}

}  // namespace vx
