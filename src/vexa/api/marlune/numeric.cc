// The numeric core: rounding onto the grid (halves up), guarded division, the
// two-by-two solve, fake quantization, the expansion of per-group parameters to
// columns and the Hessian-weighted error.  Stateless; arguments are never
// changed, results are new tensors in the dtype and on the device the torch
// operations give.
#include "marlune.h"

namespace vx::marlune {

py::object builtin(const char* n) { return py::module_::import("builtins").attr(n); }

[[noreturn]] void assertion_failed() {
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

static py::object steal(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object rich(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }
py::object floordiv(py::handle a, py::handle b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object mod(py::handle a, py::handle b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
py::object pow(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
py::object bit_and(py::handle a, py::handle b) { return steal(PyNumber_And(a.ptr(), b.ptr())); }
py::object matmul(py::handle a, py::handle b) { return steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }
py::object getitem(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }
void setitem(py::handle o, py::handle key, py::handle value) {
  if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}
bool same_value(py::handle a, py::handle b) { return truthy(eq(a, b)); }
bool any(py::handle t) { return truthy(th("any")(t)); }

py::object dim(py::handle x, py::ssize_t i) { return getitem(x.attr("shape"), py::int_(i)); }
py::ssize_t ndim(py::handle x) { return static_cast<py::ssize_t>(py::len(x.attr("shape"))); }

py::list with_ones(py::handle a, py::handle b, py::ssize_t ones) {
  py::list l;
  l.append(a);
  l.append(b);
  for (py::ssize_t i = 0; i < ones; ++i) l.append(py::int_(1));
  return l;
}

// Nearest integer, exact halves up (torch.round sends them to the even
// neighbour).  The input is copied only when it holds an exact half.
py::object my_round(py::object x) {
  py::object y = th("round")(x);
  py::object idx = eq((y - x).attr("abs")(), py::float_(0.5));
  if (!any(idx)) return y;
  py::object c = x.attr("clone")();
  setitem(c, idx, getitem(c, idx) + py::float_(0.5));
  return th("round")(c);
}

// x / y with the divisor kept at least 1e-15 away from zero; a zero divisor
// (of either sign) counts as positive.
py::object safe_div(py::object x, py::object y) {
  py::object sign = th("sign")(y);
  setitem(sign, eq(sign, py::int_(0)), py::int_(1));
  py::object guarded = th("clamp")(th("abs")(y), "min"_a = 1e-15) * sign;
  return x / guarded;
}

// Cramer's rule for a.x + b.y = c, d.x + e.y = f, element-wise; a determinant
// of magnitude below 1e-5 is replaced by 1e-5 with its sign (+ for zero).
py::object get_linear_eq(py::object a, py::object b, py::object c, py::object d, py::object e, py::object f) {
  py::object deno = a * e - b * d;
  py::object sign = th("sign")(deno);
  setitem(sign, eq(sign, py::int_(0)), py::float_(1.0));
  py::object bu = sign * py::float_(1e-5);
  py::object singular = lt(th("abs")(deno), py::float_(1e-5));
  setitem(deno, singular, getitem(bu, singular));
  py::object x = (c * e - b * f) / deno;
  py::object y = (a * f - c * d) / deno;
  return py::make_tuple(x, y);
}

// Grid values of x for a scale and zero point (either convention), then the
// grid values themselves, their dequantization with (scale_out, zero_out), or
// the dequantization of the convention.
py::object quantize(py::object x, py::object scale, py::object zero, py::object min_bound, py::object max_bound,
                    py::object scale_out, py::object zero_out, py::object return_int, py::object zero_no_shift) {
  py::object round = own_attr("my_round");
  const bool no_shift = truthy(zero_no_shift);
  py::object q = no_shift ? round(x / scale) + zero : round((x - zero) / scale);
  q = th("clamp")(q, "min"_a = min_bound, "max"_a = max_bound);
  if (truthy(return_int)) return q;
  if (!scale_out.is_none()) return q * scale_out + zero_out;
  if (no_shift) return scale * (q - zero);
  return scale * q + zero;
}

// Per-group scale and zero point (rows x groups) repeated over the columns of
// their groups; further dimensions of x get trailing 1s.  None stays None.
py::object repeat_interleave(py::object x, py::object groupsize, py::object scale, py::object zero) {
  if (same_value(groupsize, py::int_(-1))) groupsize = dim(x, 1);
  const py::ssize_t extra = ndim(x) - 2;
  auto expand = [&](py::object t) -> py::object {
    if (t.is_none()) return t;
    // torch.repeat_interleave(t, groupsize, dim=1), as a broadcast copy (the
    // library's own form costs a parallel index computation per call).
    py::object rows = dim(t, 0), cols = dim(t, 1) * groupsize;
    t = t.attr("unsqueeze")(2).attr("expand")(rows, dim(t, 1), groupsize).attr("reshape")(rows, cols);
    return t.attr("reshape")(with_ones(dim(t, 0), dim(t, 1), extra));
  };
  py::object s = expand(scale);
  py::object z = expand(zero);
  return py::make_tuple(s, z);
}

// Per row i: sum_jk r_ij h_jk r_ik with r = q - x.
py::object cal_quant_error(py::object x, py::object q, py::object h) {
  check(ndim(x) == 2);
  check(ndim(q) == 2);
  check(ndim(h) == 2);
  py::object r = q - x;
  return th("sum")(matmul(r, h) * r, 1);
}

// The error of one scale and zero-point candidate: x quantized with it (and
// dequantized with scale_out/zero_out when given) against x0 (x by default).
py::object cal_quant_err_scale_zero(py::object x, py::object scale, py::object zero, py::object scale_out,
                                    py::object zero_out, py::object sym, py::object min_bound, py::object max_bound,
                                    py::object groupsize, py::object h, py::object x0, py::object zero_no_shift) {
  py::object expand = own_attr("repeat_interleave");
  py::tuple sz = expand(x, groupsize, scale, zero);
  py::tuple so = expand(x, groupsize, scale_out, zero_out);
  if (x0.is_none()) x0 = x.attr("clone")();
  py::object q = own_attr("quantize")(x, sz[0], sz[1], "min_bound"_a = min_bound, "max_bound"_a = max_bound,
                                  "scale_out"_a = so[0], "zero_out"_a = so[1], "zero_no_shift"_a = zero_no_shift);
  return own_attr("cal_quant_error")(x0, q, h);
}

}  // namespace vx::marlune
