// What the extended operator modules share on the Python side: attribute
// reads, Python's own unpacking and import errors, and the checks that decide
// whether an array may take a native kernel.
//
// Every operator is written as its numpy formula; a native kernel replaces a
// step only when the operands are plain native-endian float32 or float64
// ndarrays whose result numpy would give in that same type, and every size
// and axis has been checked.  Anything else runs the formula itself, so odd
// inputs get numpy's own result types and numpy's own errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "kernels.h"

namespace vx::extop {

using Dims = std::vector<int64_t>;

// ir.get_attr(node, key), no default: None when the node lacks it.
py::object get_attr(py::handle ir, py::handle node, const char* key);

// Python's str.format, for Python objects as well as C++ values.
template <class... A>
std::string format(const char* f, A&&... args) {
  return py::str(f).attr("format")(std::forward<A>(args)...).template cast<std::string>();
}

// seq[i] with Python's indexing (and its errors).
py::object item(py::handle seq, py::ssize_t i);

// list(seq): always a new list.
py::list new_list(py::handle seq);

// Python's rich comparison `a <op> b` (Py_LT, Py_EQ, ...), numpy's for arrays.
py::object compare(py::handle a, py::handle b, int op);

// [v]: the result list of an evaluation.
py::list one(py::handle v);

// (a copy of in_shapes, a copy of in_dtypes): the shape inference of the
// normalisations, one entry per input.
py::tuple copies(py::object ir, py::object node, py::object in_shapes, py::object in_dtypes);

// Binds <type>_shape_infer(ir, node, in_shapes, in_dtypes) and
// <type>_infer(ir, node, inputs, inters, quant_tab): exactly these
// parameters, by position or by name, none with a default.
template <class Shape, class Infer>
void def_operator(py::module_& m, const std::string& type, Shape shape, const char* shape_doc, Infer infer,
                  const char* infer_doc) {
  m.def((type + "_shape_infer").c_str(), shape, py::arg("ir"), py::arg("node"), py::arg("in_shapes"),
        py::arg("in_dtypes"), shape_doc);
  m.def((type + "_infer").c_str(), infer, py::arg("ir"), py::arg("node"), py::arg("inputs"), py::arg("inters"),
        py::arg("quant_tab"), infer_doc);
}

// `a, b, c, d = seq`: exactly n values or Python's unpacking ValueError.
std::vector<py::object> unpack(py::handle seq, size_t n);

// An AssertionError, with or without a message.
[[noreturn]] void fail_assert();
[[noreturn]] void fail_assert(const std::string& msg);

// `from module import name`, with Python's ImportError when the name is missing.
py::object import_from(const char* module, const char* name);

// ---------------------------------------------------------------------------
// numpy type numbers of the two kernel types.
constexpr int kF32 = 11, kF64 = 12;

// An ndarray itself, not a subclass.
bool plain_array(py::handle obj);

// kF32 / kF64 for a plain (not a subclass) native-endian float ndarray, else 0.
int real_num(py::handle obj);

// Whether obj is a float16 array or numpy scalar.  Operators declare the
// input's element type for their output: float16 data is computed in float32
// (widened_half gives that copy) and the result rounded once (to_half).
bool is_half(py::handle obj);
py::object widened_half(py::handle obj);
py::object to_half(py::handle result);
Dims dims_of(const py::array& a);

// The array as a C-contiguous, aligned array (a copy only when needed).
py::array c_contiguous(const py::array& a);

// A fresh C-contiguous array of type T.
template <class T>
py::array_t<T> fresh(const Dims& shape) {
  return py::array_t<T>(std::vector<py::ssize_t>(shape.begin(), shape.end()));
}

template <class T>
const T* cdata(const py::array& a) {
  return static_cast<const T*>(a.data());
}
template <class T>
T* mdata(py::array& a) {
  return static_cast<T*>(a.mutable_data());
}

// A Python int or numpy integer (not bool) that fits 64 bits.
std::optional<int64_t> small_int(py::handle h);

// Whether `array_of_type(num) OP scalar` stays of that type under numpy's
// value-based casting; the scalar's value when it does.
std::optional<double> scalar_keeping(py::handle scalar, int num);

// An integer axis normalised against ndim (Python ints and numpy integers,
// not bool); nullopt when it is anything else or out of range.
std::optional<int64_t> axis_in(py::handle axis, int64_t ndim);

// [outer, len, inner] of a shape reduced over the dimensions [a0, a1).
Slices split(const Dims& shape, size_t a0, size_t a1);

// The interpreter lock released around a kernel call on many elements.
class Unlocked {
 public:
  explicit Unlocked(int64_t elements) {
    if (elements >= (1 << 14)) r_.emplace();
  }

 private:
  std::optional<py::gil_scoped_release> r_;
};

// A fresh array of `shape` and type T (for produce: of type number `num`,
// kF32 or kF64), filled by kernel(T* y) with the interpreter lock released
// for `work` elements.
template <class T, class Kernel>
py::object produce_as(const Dims& shape, int64_t work, Kernel kernel) {
  py::array out = fresh<T>(shape);
  T* y = mdata<T>(out);
  {
    Unlocked nogil(work);
    kernel(y);
  }
  return out;
}
template <class Kernel>
py::object produce(int num, const Dims& shape, int64_t work, Kernel kernel) {
  return num == kF32 ? produce_as<float>(shape, work, kernel) : produce_as<double>(shape, work, kernel);
}

// A weight or bias of type T broadcast against `shape` (with no change of the
// broadcast shape) over the split [a0, a1); nullopt when it is not such an
// ndarray or its dimensions do not collapse to the split.  `keep` holds the
// array the view points into.
template <class T>
std::optional<Bview<T>> broadcast_view(py::handle operand, const Dims& shape, size_t a0, size_t a1, py::object& keep);

// numpy's matmul of two 3-D arrays, `a` taken transposed on its last two axes
// when a_t: the native product where it gives numpy's result type, numpy's
// matmul (and its errors) otherwise.
py::object matmul(py::object a, bool a_t, py::object b);

// The normalisation `mode` of x over `axes` (a sequence of axes), then
// y * weight + bias for the ones given (a null handle: absent), on the native
// kernel; nullopt when x, the axes, eps, weight or bias are not what the
// kernel takes (the axes must be distinct and adjacent), or when numpy would
// give another result type.
std::optional<py::object> normalize_native(py::handle x, py::handle axes, Norm mode, py::handle eps,
                                           py::handle weight = py::handle(), py::handle bias = py::handle());

}  // namespace vx::extop
