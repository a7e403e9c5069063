// Host values to C arguments: texts, integer lists and array descriptors.
//
// Every integer handed to the compiler is stored into a 32-bit C int, which
// the foreign function interface would silently truncate; a value outside
// that range raises ValueError here instead, before anything is called.
#include <climits>
#include <string_view>

#include "hastrel.h"

namespace vx::hastrel {

py::module_ ctypes() { return py::module_::import("ctypes"); }


// Raise ValueError when `v` is an integer outside the C int range.  Anything
// that is not an integer is left for the C conversion to refuse with its own
// type error, as before.
static void check_int32(py::handle v, const std::string& what) {
  if (!PyIndex_Check(v.ptr())) return;
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!i) throw py::error_already_set();
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || x < INT32_MIN || x > INT32_MAX)
    throw py::value_error(fmt("{} is {}, which does not fit a 32-bit C int", what, py::str(i).cast<std::string>()));
}

py::object c_int_of(py::handle v, const char* what) {
  check_int32(v, what);
  return ctypes().attr("c_int")(v);
}

py::object string_to_c_char_p(py::object in_str, const char* what) {
  py::object str_bytes = in_str.attr("encode")("utf-8", "strict");
  if (std::string_view(PyBytes_AS_STRING(str_bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(str_bytes.ptr())))
          .find('\0') != std::string_view::npos)
    throw py::value_error(fmt("{} contains a NUL character, which would end the C string there", what));
  return ctypes().attr("c_char_p")(str_bytes);
}

py::object list_to_pinter_int(py::object lst) {
  size_t n = py::len(lst);
  py::list items;
  for (py::handle v : lst) {
    check_int32(v, fmt("list element {}", py::len(items)));
    items.append(v);
  }
  py::module_ ct = ctypes();
  py::object int_array_t = ct.attr("c_int").attr("__mul__")(n);
  py::object int_array = int_array_t(*items);
  py::object int_ptr = ct.attr("POINTER")(ct.attr("c_int"));
  return ct.attr("cast")(int_array, int_ptr);
}

py::object int_list_arg(py::handle lst, size_t count, const char* what) {
  // The compiler reads `count` entries through the pointer whatever the list holds.
  if (PyObject_HasAttrString(lst.ptr(), "__len__") && py::len(lst) < count)
    throw py::value_error(fmt("{} holds {} entries; the compiler reads {}", what, py::len(lst), count));
  return list_to_pinter_int(py::reinterpret_borrow<py::object>(lst));
}

// Entries 0..nd-1 of `values` into the descriptor's fixed array `field`; the
// 21st entry fails with the index error of that array.
static void store_dims(py::handle field, py::handle values, int nd, const char* what) {
  for (int i = 0; i < nd; ++i) {
    py::object v = values[py::int_(i)];
    check_int32(v, fmt("{} {} of the array", what, i));
    field[py::int_(i)] = v;
  }
}

py::object numpy_to_array_t(py::object arr) {
  py::object c_arr = own_attr("ArrayC")();
  py::object ndim = arr.attr("ndim");
  c_arr.attr("ndim") = ndim;
  int nd = ndim.cast<int>();
  store_dims(c_arr.attr("shape"), arr.attr("shape"), nd, "extent");
  py::object size = arr.attr("size");
  check_int32(size, "the array's element count");
  c_arr.attr("size") = size;
  c_arr.attr("dtype") = arr.attr("dtype").attr("num");
  store_dims(c_arr.attr("strides"), arr.attr("strides"), nd, "byte stride");
  c_arr.attr("ptr") = arr.attr("ctypes").attr("data");
  return c_arr;
}

}  // namespace vx::hastrel
