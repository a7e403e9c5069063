// Per-channel statistics of an equalization pair, their reduction, and the
// equalization scale.
//
// A key-value matrix has one row per channel of the tensor that joins the
// pair: a producer's rows are its output channels (weights, then optionally a
// scaled bias column and scaled activation columns), a consumer's its input
// channels.  Grouped weights whose channels lie on axis 1 (a ConvTranspose
// producer, a Conv consumer) are rearranged group by group; their rows then
// come channel-within-group first (two groups of two give 0, 2, 1, 3).
#include <algorithm>
#include <cmath>

#include "equalize.h"
#include "range_kernels.h"

namespace vx::equalize {

std::string unsupported_message(py::handle op) {
  return "Unsupported Op type " + py::str(op.attr("name")).cast<std::string>() + "(" +
         py::str(op.attr("op_type")).cast<std::string>() + ") for Equalization Optimization.";
}

bool rescaled_type(py::handle op) {
  const std::string t = type_of(op);
  return t == "Conv" || t == "ConvTranspose";
}

int64_t group_of(py::object self, py::handle op) {
  py::object g = self.attr("ir").attr("get_attr")(op, "group");
  if (g.is_none()) return 1;  // the ONNX default
  auto v = as<int64_t>(g);
  if (!v || *v < 1) throw py::value_error(fmt("the group count of {} is {}, not a positive integer", op.attr("name"), g));
  return *v;
}

std::vector<int64_t> shape_attr(py::handle array) { return array.attr("shape").cast<std::vector<int64_t>>(); }

namespace {

bool is_transposed(py::handle op) { return type_of(op) == "ConvTranspose"; }

// (d0, d1, k...) -> (g, d0 / g, d1, k...) -> (d1, g, d0 / g, k...) -> (d1 * g, -1).
py::object grouped_rows(py::handle op, py::object w, int64_t g) {
  const auto shape = shape_attr(w);
  const size_t rank = shape.size();
  if (rank < 3 || rank > 5)
    throw py::value_error("Unexpected dimension of weight of " + py::str(op.attr("name")).cast<std::string>() + ".");
  py::list regrouped;
  regrouped.append(g);
  regrouped.append(shape[0] / g);
  for (size_t k = 1; k < rank; ++k) regrouped.append(shape[k]);
  py::list axes;
  for (int a : {2, 0, 1}) axes.append(a);
  for (size_t k = 3; k <= rank; ++k) axes.append(k);
  py::object t = w.attr("reshape")(py::tuple(regrouped)).attr("transpose")(py::tuple(axes));
  const auto ts = shape_attr(t);
  return t.attr("reshape")(ts[0] * ts[1], -1);
}

py::object rows(py::object w) {
  const auto shape = shape_attr(w);
  if (shape.empty()) throw py::value_error("a weight of no dimension has no channels");
  return w.attr("reshape")(shape[0], -1);
}

}  // namespace

py::object key_value_from_upstream(py::object self, py::object op, bool including_bias, bool including_act,
                                   double bias_multiplier, double act_multiplier) {
  if (!rescaled_type(op)) throw py::type_error(unsupported_message(op));
  py::object ir = self.attr("ir");
  py::object ins = op.attr("input");
  py::list buffer;
  py::object w = ir.attr("get_const")(at(ins, 1));
  if (is_transposed(op))
    w = grouped_rows(op, w, group_of(self, op));
  else
    w = rows(w);
  buffer.append(w);
  if (including_bias && py::len(ins) == 3) {
    py::object b = ir.attr("get_const")(at(ins, -1)).attr("__mul__")(bias_multiplier);
    buffer.append(b.attr("reshape")(shape_attr(w)[0], 1));
  }
  if (including_act) {
    py::object a = self.attr("act")[at(op.attr("output"), 0)];
    if (!a.is_none()) buffer.append(a.attr("__mul__")(act_multiplier));
  }
  return np().attr("concatenate")(buffer, "axis"_a = -1);
}

py::object key_value_from_downstream(py::object self, py::object op) {
  py::object w = self.attr("ir").attr("get_const")(at(op.attr("input"), 1));
  if (is_transposed(op)) return rows(w);
  if (type_of(op) == "Conv") return grouped_rows(op, w, group_of(self, op));
  return w;
}

namespace {

// ABSOLUTE_MAX along axis 1 of 2-D float32 matrices of one row count, the
// key-value case, without joining them: each matrix's row maxima, then the
// largest per row (NaN where a row holds one).  None for any other case,
// which the general path takes.
py::object row_abs_max(py::handle params, int64_t ax) {
  if (ax != 1 && ax != -1) return py::none();
  if (!PyList_Check(params.ptr()) && !PyTuple_Check(params.ptr())) return py::none();
  py::object ndarray = np().attr("ndarray"), float32 = np().attr("dtype")("float32");
  int64_t rows = -1, columns = 0;
  for (py::handle p : params) {
    if (!py::type::of(p).is(ndarray)) return py::none();
    auto a = py::reinterpret_borrow<py::array>(p);
    if (a.ndim() != 2 || !a.dtype().equal(float32)) return py::none();
    if (rows >= 0 && a.shape(0) != rows) return py::none();
    rows = a.shape(0);
    columns += a.shape(1);
  }
  if (rows <= 0 || columns == 0) return py::none();
  py::array_t<float> out(rows);
  float* o = out.mutable_data();
  std::fill(o, o + rows, 0.0f);
  std::vector<float> part(static_cast<size_t>(rows));
  for (py::handle p : params) {
    auto a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(p);
    if (!a) throw py::error_already_set();
    const int64_t cols = a.shape(1);
    if (cols == 0) continue;
    py::gil_scoped_release unlocked;
    Sample s{a.data(), part.data(), 1};
    channel_maxima(&s, 1, 1, rows, cols);
    for (int64_t r = 0; r < rows; ++r)
      o[r] = std::isnan(o[r]) || std::isnan(part[r]) ? std::nanf("") : std::max(o[r], part[r]);
  }
  return out;
}

}  // namespace

py::object reduce_by_axis(py::module_ home, py::object params, py::object method, py::object axis) {
  // The axis: an integer, or a real number taken as its integer part.
  int64_t ax;
  if (PyIndex_Check(axis.ptr())) {
    ax = py::int_(axis).cast<int64_t>();
  } else if (PyFloat_Check(axis.ptr()) || py::hasattr(axis, "__float__")) {
    py::object f = py::float_(axis);
    ax = py::int_(f).cast<int64_t>();
  } else {
    throw py::type_error(fmt("the axis must be an integer, not {}", py::str(py::type::of(axis).attr("__name__"))));
  }
  if (method.is(home.attr("ABSOLUTE_MAX"))) {
    py::object fast = row_abs_max(params, ax);
    if (!fast.is_none()) return fast;
  }
  py::module_ numpy = np();
  py::object joined = numpy.attr("concatenate")(params, "axis"_a = ax);
  struct Choice {
    const char* name;
    const char* elementwise;
    const char* reduction;
  };
  static const Choice choices[] = {{"ABSOLUTE_MAX", "abs", "max"},
                                   {"ABSOLUTE_MEAN", "abs", "mean"},
                                   {"SQUARE_MAX", "square", "max"},
                                   {"SQUARE_MEAN", "square", "mean"}};
  for (const Choice& c : choices) {
    if (method.is(home.attr(c.name)))
      return numpy.attr(c.reduction)(numpy.attr(c.elementwise)(joined), "axis"_a = ax);
  }
  PyErr_SetString(PyExc_NotImplementedError,
                  ("Equalization method " + py::str(method).cast<std::string>() + " is not support.").c_str());
  throw py::error_already_set();
}

py::object calculate_scale(py::object u, py::object d, py::object value_threshold, double scale_clip_value,
                           Kind kind) {
  py::module_ numpy = np();
  // Zero key values divide by zero: +inf and NaN are expected here.
  py::object quiet = numpy.attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
  quiet.attr("__enter__")();
  py::object scale;
  try {
    py::object ratio = numpy.attr("true_divide")(u, d);
    scale = numpy.attr("true_divide")(1, numpy.attr("sqrt")(ratio));
  } catch (...) {
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  quiet.attr("__exit__")(py::none(), py::none(), py::none());
  if (scale_clip_value == 0.0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    throw py::error_already_set();
  }
  const double lower = 1.0 / scale_clip_value;
  scale = numpy.attr("minimum")(numpy.attr("maximum")(scale, lower), scale_clip_value);
  py::object sums = numpy.attr("add")(u, d);
  scale = numpy.attr("where")(sums.attr("__lt__")(value_threshold), 1, scale);
  if (kind == Kind::kActivation)
    return numpy.attr("full")(scale.attr("shape"), 0.5, "dtype"_a = numpy.attr("float32"));
  return scale;
}

}  // namespace vx::equalize
