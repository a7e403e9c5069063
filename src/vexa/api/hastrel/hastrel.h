// vexa.api.hastrel: the binding to the model compiler library.
//
// The library is opened as a plain C library through the host's foreign
// function interface, so every call into it runs with the interpreter's lock
// released and its declared signatures are visible on `g_vexac` to any caller.
#pragma once

#include "bridge.h"

namespace vx::hastrel {

py::module_ ctypes();

// Text to a UTF-8 C string that owns its bytes.  A NUL in the text would end
// the C string early: it raises ValueError naming the argument (`what`).
py::object string_to_c_char_p(py::object in_str, const char* what = "in_str");
// A sized sequence of integers to a pointer over a new C int array of its length.
py::object list_to_pinter_int(py::object lst);
// A numpy array to an ArrayC that describes it in place.
py::object numpy_to_array_t(py::object arr);
// A C int of an integer argument; `what` names it when it does not fit 32 bits.
py::object c_int_of(py::handle v, const char* what);
// list_to_pinter_int of a list the compiler reads `count` entries of.
py::object int_list_arg(py::handle lst, size_t count, const char* what);

// The texts of `items`, each made by `text_of`, joined with `sep`.  Texts stay
// Python text, so one that UTF-8 cannot encode fails only where it becomes a
// C string.
template <class F>
py::str join_each(py::handle items, const char* sep, F&& text_of) {
  py::list texts;
  for (py::handle v : py::iter(items)) texts.append(text_of(v));
  return py::str(sep).attr("join")(texts);
}
inline py::str str_of(py::handle v) { return py::str(v); }

void def_records(py::module_& m);
void def_compiler(py::module_& m);

}  // namespace vx::hastrel
