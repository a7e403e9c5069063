/*
 * Runs the owner's _run on a Python thread and waits for it, carrying a Python exception back to
 * the caller.
 */
#include "worker.h"

namespace vx::quant {

void run_on_worker(py::object self, py::object thread_cls) {
  py::list failure;
  py::cpp_function target([self, failure]() mutable {
    try {
      self.attr("_run")();
    } catch (py::error_already_set& e) {
      // Kept in a list shared with the caller, because an exception does not cross join by itself.
      failure.append(e.value());
    }
  });
  py::object thread = thread_cls("target"_a = target, "args"_a = py::tuple());
  thread.attr("start")();
  thread.attr("join")();
  if (py::len(failure) > 0) {
    py::object exc = failure[0];
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
}

}  // namespace vx::quant
