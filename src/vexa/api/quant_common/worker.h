// The worker thread of the quantization passes whose run() does its work on
// one thread that it starts and joins at once (the range search, the bias
// correction, the equalizations).
#pragma once

#include "bridge.h"

namespace vx::quant {

// Starts `thread_cls(target=self._run, args=())` (the class the owner's module
// imported as `Thread`), joins it, and raises again after the join the
// exception that ended `self._run`, if one did.
void run_on_worker(py::object self, py::object thread_cls);

}  // namespace vx::quant
