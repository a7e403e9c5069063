// Helpers for modules that behave like plain Python modules: an import that
// fails with the error of what it loads, and classes that are ordinary Python
// classes.
//
// VX_MODULE(name, m) { ... }: like PYBIND11_MODULE, except that a Python error
// raised while the module initialises leaves the import as that same error
// (pybind11 wraps it in "ImportError: initialization failed").  For modules
// whose import is documented to fail with the error of what they load.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

#define VX_MODULE(name, variable)                                                              \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(vx_module_def_, name);               \
  static void PYBIND11_CONCAT(vx_init_, name)(::pybind11::module_&);                         \
  PYBIND11_PLUGIN_IMPL(name) {                                                                 \
    PYBIND11_CHECK_PYTHON_VERSION                                                              \
    PYBIND11_ENSURE_INTERNALS_READY                                                            \
    auto m = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), nullptr,    \
                                                          &PYBIND11_CONCAT(vx_module_def_, name)); \
    try {                                                                                      \
      PYBIND11_CONCAT(vx_init_, name)(m);                                                      \
      return m.ptr();                                                                          \
    } catch (::pybind11::error_already_set & e) {                                              \
      e.restore();                                                                             \
      return nullptr;                                                                          \
    } catch (const std::exception& e) {                                                        \
      PyErr_SetString(PyExc_ImportError, e.what());                                            \
      return nullptr;                                                                          \
    }                                                                                          \
  }                                                                                            \
  void PYBIND11_CONCAT(vx_init_, name)(::pybind11::module_ & (variable))

namespace vx {

// `from module import name`: the module's attribute, or the ImportError that
// statement raises when the module lacks it.
inline pybind11::object from_import(const char* module, const char* name) {
  namespace py = pybind11;
  py::module_ m = py::module_::import(module);
  if (!py::hasattr(m, name)) {
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
  }
  return m.attr(name);
}

}  // namespace vx

// Plain Python classes made from C++: a `type(name, bases, body)` whose
// instances are ordinary objects (own dictionary, or the slots the body
// names), with methods, static methods and class methods written in C++.
// The bases are `(object,)` unless given (a Python class such as torch's
// `nn.Module` may be one).  No C++ type is registered, so two modules never
// collide.
namespace vx {

inline pybind11::object plain_class(pybind11::module_& m, const char* name, const char* doc,
                                    pybind11::dict body = pybind11::dict(),
                                    pybind11::tuple bases = pybind11::tuple()) {
  namespace py = pybind11;
  body["__module__"] = m.attr("__name__");
  body["__qualname__"] = name;
  body["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
  if (py::len(bases) == 0)
    bases = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  py::object cls =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, body);
  m.attr(name) = cls;
  return cls;
}

// An instance method: `f` takes the instance first; the extras name the others.
// (Use def_init for "__init__".)
template <class F, class... Extra>
void def_method(pybind11::handle cls, const char* name, F&& f, const Extra&... extra) {
  namespace py = pybind11;
  cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

template <class F, class... Extra>
void def_static(pybind11::handle cls, const char* name, F&& f, const Extra&... extra) {
  namespace py = pybind11;
  cls.attr(name) = py::staticmethod(py::cpp_function(std::forward<F>(f), py::name(name), py::scope(cls), extra...));
}

// The initializer.  pybind11 takes a function named "__init__" for the
// constructor of a C++ type, so this one carries another name.
template <class F, class... Extra>
void def_init(pybind11::handle cls, F&& f, const Extra&... extra) {
  namespace py = pybind11;
  cls.attr("__init__") = py::cpp_function(std::forward<F>(f), py::name("initialize"), py::is_method(cls), extra...);
}

// A class method: `f` takes the class it was called through first.
template <class F, class... Extra>
void def_classmethod(pybind11::handle cls, const char* name, F&& f, const Extra&... extra) {
  namespace py = pybind11;
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(cls), py::arg("cls"), extra...);
  cls.attr(name) = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
}

}  // namespace vx
