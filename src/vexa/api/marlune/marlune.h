// vexa.api.marlune: the decoupled weight quantizer.
//
// For every single-group convolution the quantizer accumulates the layer
// Hessian H from the calibration inputs and searches, per output channel or
// per group of input channels, scales, offsets and integer weights that keep
// the Hessian-weighted error (w - w_q) H (w - w_q)^T of every weight row small:
// a min/max start, a grid search of the clipping range and a closed-form least
// squares fit of scale and offset for fixed integers, alternated with GPTQ
// rounding of the integers.
//
// The tensor work is done with torch, through its Python API: every value is
// a Python object and every operation the torch call a Python user would
// write, so dtypes, devices, broadcasting and errors are torch's own.  The
// functions and methods call each other through Python attribute lookups
// (module attributes, `self.<method>`), as the names stand at each call.
#pragma once

#include "bridge.h"
#include "module_support.h"

namespace vx::marlune {

// The torch module and one of its attributes (torch.<n>).
py::object torch();
py::object th(const char* n);

// Python's print and builtins.<n>; torch.cuda.empty_cache() (nothing without a GPU).
py::object builtin(const char* n);
inline py::object print() { return builtin("print"); }
inline void empty_cache() { th("cuda").attr("empty_cache")(); }

// `assert cond`: an AssertionError without message, whatever the
// interpreter's optimisation flags.
[[noreturn]] void assertion_failed();
inline void check(bool cond) {
  if (!cond) assertion_failed();
}

// Python's operators on objects (element-wise for tensors).
py::object rich(py::handle a, py::handle b, int op);
inline py::object lt(py::handle a, py::handle b) { return rich(a, b, Py_LT); }
inline py::object le(py::handle a, py::handle b) { return rich(a, b, Py_LE); }
inline py::object eq(py::handle a, py::handle b) { return rich(a, b, Py_EQ); }
py::object floordiv(py::handle a, py::handle b);
py::object mod(py::handle a, py::handle b);
py::object pow(py::handle a, py::handle b);
py::object bit_and(py::handle a, py::handle b);
py::object matmul(py::handle a, py::handle b);
py::object getitem(py::handle o, py::handle key);
void setitem(py::handle o, py::handle key, py::handle value);
// `a == b` of plain values, as a truth value.
bool same_value(py::handle a, py::handle b);
// torch.any(t) as a truth value.
bool any(py::handle t);
// x.shape[i] as a Python int (negative i counts from the end).
py::object dim(py::handle x, py::ssize_t i);
py::ssize_t ndim(py::handle x);
// The list [shape0, shape1] followed by `ones` 1s.
py::list with_ones(py::handle a, py::handle b, py::ssize_t ones);

// ---- module functions ------------------------------------------------------
py::object repeat_interleave(py::object x, py::object groupsize, py::object scale, py::object zero);
py::object cal_quant_error(py::object x, py::object q, py::object h);
py::object my_round(py::object x);
py::object safe_div(py::object x, py::object y);
py::object quantize(py::object x, py::object scale, py::object zero, py::object min_bound, py::object max_bound,
                    py::object scale_out, py::object zero_out, py::object return_int, py::object zero_no_shift);
py::object cal_quant_err_scale_zero(py::object x, py::object scale, py::object zero, py::object scale_out,
                                    py::object zero_out, py::object sym, py::object min_bound, py::object max_bound,
                                    py::object groupsize, py::object h, py::object x0, py::object zero_no_shift);
py::object get_linear_eq(py::object a, py::object b, py::object c, py::object d, py::object e, py::object f);

// ---- integer weights (gptq.cc) ---------------------------------------------------
// While one lives, GPTQ rounding factorises each Hessian once: a later call
// with an equal Hessian replays the damping ladder's outcome (and its lines).
// The per-layer optimisation opens one for its run.
class FactorScope {
 public:
  FactorScope();
  ~FactorScope();
  FactorScope(const FactorScope&) = delete;
  FactorScope& operator=(const FactorScope&) = delete;
};
void def_adam(py::module_& m);
py::tuple opt_intW3(py::object scale_out, py::object zero_out, py::object H00, py::object sym, py::object min_bound,
                    py::object max_bound, py::object x0, py::object x_init, py::object max_iter, py::object lr,
                    py::object max_inner_iter, py::object round_fn);
py::tuple round_gptq(py::object W, py::object scale_out, py::object zero_out, py::object sym, py::object min_bound,
                     py::object max_bound, py::object H00, py::kwargs kwargs);

// ---- the Quantizer class -----------------------------------------------------
// The closed-form fits and the search driver (analytic.cc).
py::tuple get_scale_and_zero_out(py::object self, py::object x, py::object scale, py::object zero, py::object h,
                                 py::object x0, py::object x_int);
py::tuple get_scale_out_sym(py::object self, py::object h, py::object x0, py::object x_int, py::object groupsize);
py::tuple get_scale_and_zero_out_group(py::object self, py::object x, py::object scale, py::object zero,
                                       py::object H, py::object groupsize, py::object x0, py::object x_int,
                                       py::object double_precision);
py::tuple find_params(py::object self, py::object x, py::object groupsize, py::object H, py::object best,
                      py::object x0);
void def_quantizer(py::module_& m);

// ---- the per-layer object (layer.cc) ---------------------------------------------
void def_dadedorud(py::module_& m);

// ---- the model-level driver (driver.cc) -------------------------------------------
void def_marlune(py::module_& m);

}  // namespace vx::marlune
