/*
 * Helpers that let operators follow Python and numpy behaviour from C++, and the gate between
 * numpy formulas and the native kernels. The first group wraps Python C API calls and turns a
 * failed call into a thrown Python error. The second group examines operands, scalars and axes,
 * reporting an unsuitable one as 0, false or nullopt rather than as an error. matmul and
 * normalize_native build on those checks: they validate first, then bring the data into contiguous
 * form, and only then pass raw pointers to a kernel. On a refusal matmul runs numpy itself, while
 * normalize_native returns nullopt and leaves the formula to its caller.
 */
#include "extop.h"

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstdint>

namespace vx::extop {

// Sets the Python error first, because error_already_set takes over the error that is pending when
// it is constructed.
[[noreturn]] static void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw py::error_already_set();
}

py::object get_attr(py::handle ir, py::handle node, const char* key) { return ir.attr("get_attr")(node, key); }

py::object item(py::handle seq, py::ssize_t i) { return seq[py::int_(i)]; }

py::list new_list(py::handle seq) {
  PyObject* l = PySequence_List(seq.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

py::object compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::list one(py::handle v) {
  py::list out;
  out.append(v);
  return out;
}

py::tuple copies(py::object ir, py::object node, py::object in_shapes, py::object in_dtypes) {
  return py::make_tuple(new_list(in_shapes), new_list(in_dtypes));
}

std::vector<py::object> unpack(py::handle seq, size_t n) {
  PyObject* it = PyObject_GetIter(seq.ptr());
  if (!it) {
    PyErr_Clear();
    raise(PyExc_TypeError, "cannot unpack non-iterable " + std::string(Py_TYPE(seq.ptr())->tp_name) + " object");
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> out;
  // Reads at most n + 1 values, so an endless iterator still ends: with n = 4 the fifth value
  // already proves there are too many.
  while (out.size() <= n) {
    PyObject* v = PyIter_Next(it);
    if (!v) {
      // PyIter_Next returns null both at the end and on failure; only a pending error tells them
      // apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    out.push_back(py::reinterpret_steal<py::object>(v));
  }
  if (out.size() > n) raise(PyExc_ValueError, fmt("too many values to unpack (expected {})", n));
  if (out.size() < n)
    raise(PyExc_ValueError, fmt("not enough values to unpack (expected {}, got {})", n, out.size()));
  return out;
}

void fail_assert() {
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

void fail_assert(const std::string& msg) { raise(PyExc_AssertionError, msg); }

py::object import_from(const char* module, const char* name) {
  py::module_ m = py::module_::import(module);
  // Tested before reading the attribute, so that a missing name surfaces as ImportError and not as
  // AttributeError.
  if (py::hasattr(m, name)) return m.attr(name);
  std::string where = py::hasattr(m, "__file__") ? py::str(m.attr("__file__")).cast<std::string>() : "unknown location";
  raise(PyExc_ImportError, fmt("cannot import name '{}' from '{}' ({})", name, module, where));
}

// ---------------------------------------------------------------------------
bool plain_array(py::handle obj) {
  // A null handle gives false, so real_num can be asked about an absent operand and answers 0.
  return obj && Py_TYPE(obj.ptr()) == py::detail::npy_api::get().PyArray_Type_;
}

int real_num(py::handle obj) {
  if (!plain_array(obj)) return 0;
  py::dtype d = py::reinterpret_borrow<py::array>(obj).dtype();
  const int num = d.num();
  if ((num != kF32 && num != kF64) || d.byteorder() != '=') return 0;
  return num;
}

bool is_half(py::handle obj) {
  if (!obj || !py::hasattr(obj, "dtype")) return false;
  // Having a dtype is not enough: objects that are neither numpy arrays nor numpy scalars are
  // turned away here. Array subclasses pass, unlike in plain_array.
  if (!py::isinstance<py::array>(obj) && !py::isinstance(obj, np().attr("generic"))) return false;
  return py::object(obj.attr("dtype")).equal(np().attr("dtype")("float16"));
}

py::object widened_half(py::handle obj) { return obj.attr("astype")("float32"); }

py::object to_half(py::handle result) { return result.attr("astype")("float16"); }

Dims dims_of(const py::array& a) { return Dims(a.shape(), a.shape() + a.ndim()); }

static bool aligned(const py::array& a) { return a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_; }

py::array c_contiguous(const py::array& a) {
  constexpr int want = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
  if ((a.flags() & want) == want) return a;
  py::array c = np().attr("ascontiguousarray")(a);
  // ascontiguousarray may hand back an array that is contiguous yet misaligned; a copy gets newly
  // allocated, aligned memory.
  if (!aligned(c)) c = c.attr("copy")();
  return c;
}

std::optional<int64_t> small_int(py::handle h) {
  // Must precede the PyLong_Check, since Python's bool is a subclass of int and would pass it.
  if (py::isinstance<py::bool_>(h)) return std::nullopt;
  py::object v;
  if (PyLong_Check(h.ptr())) {
    v = py::reinterpret_borrow<py::object>(h);
  } else if (py::isinstance(h, np().attr("integer"))) {
    v = h.attr("item")();
  } else {
    return std::nullopt;
  }
  int overflow = 0;
  long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  // -1 is also a legitimate value, so it counts as a failure only together with a pending error.
  if (overflow || (r == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(r);
}

std::optional<double> scalar_keeping(py::handle s, int num) {
  // Every 64-bit integer lies well inside float32's range, so integers skip the magnitude test
  // below.
  if (auto i = small_int(s)) return static_cast<double>(*i);
  if (!(PyFloat_Check(s.ptr()) || py::isinstance(s, np().attr("floating")))) return std::nullopt;
  // For kF32 a value of 1e39 is refused, while infinities and NaN are kept; for kF64 no magnitude
  // is refused.
  const double v = py::float_(py::reinterpret_borrow<py::object>(s)).cast<double>();
  // A float32 array meets a larger float scalar as float64.
  if (num == kF32 && std::isfinite(v) && std::fabs(v) > FLT_MAX) return std::nullopt;
  return v;
}

std::optional<int64_t> axis_in(py::handle axis, int64_t ndim) {
  auto v = small_int(axis);
  // With ndim 4 the accepted range is -4 to 3: -1 becomes 3, while 4 and -5 give nullopt.
  if (!v || *v < -ndim || *v >= ndim) return std::nullopt;
  return *v < 0 ? *v + ndim : *v;
}

Slices split(const Dims& shape, size_t a0, size_t a1) {
  Slices s;
  // For shape {2, 3, 4, 5} with a0 = 1 and a1 = 3, outer takes the 2, len takes 3 and 4, and inner
  // takes the 5.
  for (size_t d = 0; d < shape.size(); ++d) (d < a0 ? s.outer : d < a1 ? s.len : s.inner) *= shape[d];
  return s;
}

// The one element stride of the dimensions [d0, d1) taken together, when
// their strides chain (dimensions of extent 1 do not count).
static std::optional<int64_t> chained(const Dims& shape, const Dims& st, size_t d0, size_t d1) {
  std::optional<int64_t> last;
  std::optional<size_t> prev;
  for (size_t d = d0; d < d1; ++d) {
    if (shape[d] == 1) continue;
    // An outer stride must equal the inner stride times the inner extent. Shape {3, 4} with
    // strides {4, 1} chains to stride 1, and {0, 0} to 0; strides {1, 0}, from a (3, 1) operand,
    // cannot be walked with one stride.
    if (prev && st[*prev] != st[d] * shape[d]) return std::nullopt;
    prev = d;
    last = st[d];
  }
  return last.value_or(0);
}

template <class T>
std::optional<Bview<T>> broadcast_view(py::handle operand, const Dims& shape, size_t a0, size_t a1, py::object& keep) {
  constexpr int want = sizeof(T) == 4 ? kF32 : kF64;
  if (real_num(operand) != want) return std::nullopt;
  py::array w = py::reinterpret_borrow<py::array>(operand);
  const size_t nd = shape.size(), wnd = static_cast<size_t>(w.ndim());
  if (wnd > nd || !aligned(w)) return std::nullopt;
  // Strides start at 0, so a dimension the operand lacks, or has with extent 1, rereads the same
  // element.
  Dims st(nd, 0);
  for (size_t d = nd - wnd; d < nd; ++d) {
    // Dimensions align from the right, as in numpy: a 1-D operand against a 3-D shape has its
    // dimension 0 matched with d = 2.
    const size_t wd = d - (nd - wnd);
    const int64_t sz = w.shape(wd), bytes = w.strides(wd);
    if (sz == 1) continue;
    if (sz != shape[d] || bytes % static_cast<int64_t>(sizeof(T)) != 0) return std::nullopt;
    st[d] = bytes / static_cast<int64_t>(sizeof(T));
  }
  // Only the len and inner groups must collapse to one stride each; the outer dimensions keep
  // their separate extents and strides in the view.
  auto ls = chained(shape, st, a0, a1), is = chained(shape, st, a1, nd);
  if (!ls || !is) return std::nullopt;
  Bview<T> v;
  v.p = static_cast<const T*>(w.data());
  v.odims.assign(shape.begin(), shape.begin() + a0);
  v.ostrides.assign(st.begin(), st.begin() + a0);
  v.lstride = *ls;
  v.istride = *is;
  keep = w;
  return v;
}

// The template body lives in this source file, so both element types are instantiated here for
// callers that see only the declaration.
template std::optional<Bview<float>> broadcast_view<float>(py::handle, const Dims&, size_t, size_t, py::object&);
template std::optional<Bview<double>> broadcast_view<double>(py::handle, const Dims&, size_t, size_t, py::object&);

// ---------------------------------------------------------------------------
template <class T>
static py::object matmul_native(const py::array& A, bool a_t, const py::array& B) {
  const Dims da = dims_of(A), db = dims_of(B);
  Gemm g;
  g.m = a_t ? da[2] : da[1];
  g.k = a_t ? da[1] : da[2];
  g.n = db[2];
  // A batch extent of 1 is broadcast: the other operand supplies the count, and a batch step of 0
  // makes every product reuse the same matrix.
  g.batch = da[0] == 1 ? db[0] : da[0];
  g.a_batch = da[0] == 1 ? 0 : g.m * g.k;
  g.b_batch = db[0] == 1 ? 0 : g.k * g.n;
  // Transposing needs no copy. Element (i, p) of the transposed matrix sits at p * m + i in A's
  // storage, hence a row step of 1 and a column step of m.
  g.a_row = a_t ? 1 : g.k;
  g.a_col = a_t ? g.m : 1;
  // k counts as at least 1 in the work estimate because the output must still be filled with zeros
  // when k is 0.
  return produce_as<T>({g.batch, g.m, g.n}, g.batch * g.m * g.n * std::max<int64_t>(g.k, 1),
                       [&](T* c) { gemm(cdata<T>(A), cdata<T>(B), c, g); });
}

py::object matmul(py::object a, bool a_t, py::object b) {
  // Works on the original arguments, not on the cast or contiguous copies made below, so each
  // fallback gives numpy exactly what the caller passed.
  auto formula = [&] { return np().attr("matmul")(a_t ? a.attr("transpose")(0, 2, 1) : a, b); };
  if (!plain_array(a) || !plain_array(b)) return formula();
  py::array A = py::reinterpret_borrow<py::array>(a), B = py::reinterpret_borrow<py::array>(b);
  if (A.ndim() != 3 || B.ndim() != 3 || A.dtype().kind() != 'f' || B.dtype().kind() != 'f') return formula();
  // numpy casts both operands to the result type and multiplies in it.
  py::dtype rt = np().attr("result_type")(A, B);
  const int num = rt.num();
  if (num != kF32 && num != kF64) return formula();
  // real_num is 0 for a byte-swapped array, so such an operand is cast here just like one of the
  // other width.
  if (real_num(A) != num) A = A.attr("astype")(rt);
  if (real_num(B) != num) B = B.attr("astype")(rt);
  const Dims da = dims_of(A), db = dims_of(B);
  const int64_t k = a_t ? da[1] : da[2];
  const bool batches = da[0] == db[0] || da[0] == 1 || db[0] == 1;
  if (k != db[1] || !batches) return formula();
  // Comes after the casts, because astype may keep a non-C memory layout, whereas the kernel's
  // steps assume tightly packed rows.
  A = c_contiguous(A);
  B = c_contiguous(B);
  return num == kF32 ? matmul_native<float>(A, a_t, B) : matmul_native<double>(A, a_t, B);
}

// ---------------------------------------------------------------------------
template <class T>
static std::optional<py::object> normalize_typed(py::array x, size_t a0, size_t a1, Norm mode, double eps,
                                                 py::handle weight, py::handle bias) {
  const Dims d = dims_of(x);
  // These references must live until the kernel has finished, since the views w and b hold bare
  // pointers into the arrays.
  py::object keep_w, keep_b;
  Bview<T> w, b;
  if (weight) {
    auto v = broadcast_view<T>(weight, d, a0, a1, keep_w);
    if (!v) return std::nullopt;
    w = *v;
  }
  if (bias) {
    auto v = broadcast_view<T>(bias, d, a0, a1, keep_b);
    if (!v) return std::nullopt;
    b = *v;
  }
  x = c_contiguous(x);
  return produce_as<T>(d, x.size(), [&](T* y) { normalize<T>(cdata<T>(x), y, split(d, a0, a1), mode, eps, w, b); });
}

std::optional<py::object> normalize_native(py::handle x, py::handle axes, Norm mode, py::handle eps, py::handle weight,
                                           py::handle bias) {
  const int num = real_num(x);
  if (!num) return std::nullopt;
  py::array a = py::reinterpret_borrow<py::array>(x);
  const int64_t nd = a.ndim();
  if (nd == 0 || a.size() == 0) return std::nullopt;
  Dims ax;
  for (py::handle v : axes) {
    auto n = axis_in(v, nd);
    if (!n) return std::nullopt;
    ax.push_back(*n);
  }
  // Sorting makes the order of the axes irrelevant and brings duplicates together: with four
  // dimensions, -1 and 3 both become 3 and are refused.
  std::sort(ax.begin(), ax.end());
  // Distinct sorted axes are adjacent exactly when their span equals their count: {1, 2} spans 2
  // and passes, {0, 2} spans 3 with two axes and is refused.
  if (ax.empty() || std::adjacent_find(ax.begin(), ax.end()) != ax.end() ||
      ax.back() - ax.front() + 1 != static_cast<int64_t>(ax.size()))
    return std::nullopt;
  auto e = scalar_keeping(eps, num);
  if (!e) return std::nullopt;
  // The range is half-open, so axes {1, 2} become [1, 3).
  const size_t a0 = ax.front(), a1 = ax.back() + 1;
  return num == kF32 ? normalize_typed<float>(a, a0, a1, mode, *e, weight, bias)
                     : normalize_typed<double>(a, a0, a1, mode, *e, weight, bias);
}

}  // namespace vx::extop
