// Error measures and entry bookkeeping of the range search.
#include <cmath>

#include "dorvane.h"

namespace vx::dorvane {

// Spreads n factors evenly from 0.5 to 2.0, both ends included. With n = 50 the step is 1.5 / 49,
// about 0.0306, so 1.0 itself is not tried: it = 16 gives about 0.990 and it = 17 about 1.020.
double clip_factor(int64_t it, int64_t n) {
  // A double division by zero would give infinity here instead of an error, and infinity times it
  // = 0 a NaN factor.
  if (n == 1) {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    throw py::error_already_set();
  }
  return 0.5 + (1.5 / static_cast<double>(n - 1)) * static_cast<double>(it);
}

// Truncates, and the search loops keep `it` below n, so with n = 50 the progress text ends at 98.
int percent(int64_t it, int64_t n) {
  return static_cast<int>(static_cast<double>(it) / static_cast<double>(n) * 100.0);
}

static py::object c_contiguous(py::object a) {
  if (truthy(a.attr("flags")["C_CONTIGUOUS"])) return a;
  return np().attr("ascontiguousarray")(a);
}

py::object fast_cosine(py::object self, py::object u, py::object v) {
  if (flag("use_cpputils")) return host_attr("vexa.api.norbix", "zindler").attr("cosine")(u, v);
  py::object distance = import("scipy.spatial.distance");
  // SciPy returns the cosine distance, so one minus it is the similarity.
  return py::float_(1.0) - distance.attr("cosine")(u, v);
}

py::object calc_mse(py::object self, py::object u, py::object v) {
  if (flag("use_cpputils")) {
    py::object zindler = host_attr("vexa.api.norbix", "zindler");
    return zindler.attr("mean_squared_error")(c_contiguous(u), c_contiguous(v));
  }
  py::object metrics = import("sklearn.metrics");
  // scikit-learn accepts at most two dimensions here, so activations of higher rank are flattened
  // first.
  return metrics.attr("mean_squared_error")(u.attr("flatten")(), v.attr("flatten")());
}

// The codes of the entry's effective type: the range written for a clip
// factor must be the one the entry is quantized with (for "float16" entries
// searched as int8 under "replace" the raw type's range would be far wider).
static std::pair<double, double> code_range(py::handle par) {
  py::tuple r = own_attr("get_dtype_min_max")(effective_dtype(par));
  return {r[0].cast<double>(), r[1].cast<double>()};
}

// A list in best["s"] holds one factor per channel and changes the entry's lists in place; a
// single number applies to all channels and gives the entry new lists. Zero points stay as they
// are in both cases.
void update_par(py::object self, py::object best, py::object par) {
  auto [d_min, d_max] = code_range(par);
  py::object s = best["s"];
  if (Py_IS_TYPE(s.ptr(), &PyList_Type)) {
    py::object scale = par["scale"], zp = par["zero_point"];
    const py::ssize_t n = py::len(s);
    for (py::ssize_t i = 0; i < n; ++i) {
      const double f = at(s, i).cast<double>();
      py::object mins = par["min"], maxs = par["max"];
      // Factor 1.0 changes nothing, 0.0 would make the scale zero, and a channel with equal min
      // and max has no range to clip. Such a channel keeps its scale and range.
      if (f == 1.0 || f == 0.0 || at(mins, i).equal(at(maxs, i))) continue;
      const double sc = at(scale, i).cast<double>() * f;
      scale[py::int_(i)] = sc;
      const double z = at(zp, i).cast<double>();
      // With codes -128 to 127, zero point 0 and scale 0.1, a factor of 0.5 gives scale 0.05 and
      // the range -6.4 to 6.35.
      mins[py::int_(i)] = (d_min - z) * sc;
      maxs[py::int_(i)] = (d_max - z) * sc;
    }
    return;
  }
  const double f = s.cast<double>();
  if (f == 1.0) return;
  // The scales as 32-bit floats times the factor (a 32-bit product), the zero
  // points as 32-bit integers; the range from them in double precision.
  py::list scales(par["scale"]), zps(par["zero_point"]);
  // The loop below indexes both lists by the scale's position, so unequal lengths are refused
  // before anything is written.
  if (py::len(scales) != py::len(zps))
    throw py::value_error(fmt("the entry has {} scales but {} zero points", py::len(scales), py::len(zps)));
  const float f32 = static_cast<float>(f);
  py::list mins, maxs, new_scale;
  for (size_t i = 0; i < py::len(scales); ++i) {
    const float sc = static_cast<float>(scales[i].cast<double>()) * f32;
    const auto z = static_cast<int32_t>(py::int_(zps[i]).cast<int64_t>());
    mins.append(py::float_((d_min - z) * static_cast<double>(sc)));
    maxs.append(py::float_((d_max - z) * static_cast<double>(sc)));
    new_scale.append(py::float_(static_cast<double>(sc)));
  }
  // Stored only after the whole loop, so a value that fails to convert leaves the entry unchanged.
  par["min"] = mins;
  par["max"] = maxs;
  par["scale"] = new_scale;
}

bool can_skip(py::object self, py::object i_name, py::object sesses, py::object sesses_id, py::object ir_layers,
              py::object next_ids) {
  if (contains(self.attr("ir").attr("inputs"), i_name)) return true;
  // single_search drops a reader whose session could not be fed, so differing counts mean the
  // tensor cannot be scored on all its readers.
  if (py::len(sesses) != py::len(next_ids[i_name])) return true;
  for (py::handle sess : sesses) {
    if (py::len(sess.attr("get_inputs")()) > 1) return true;
  }
  py::object pass_through = own_attr("no_change_node");
  // One reader outside no_change_node is enough to make the search worthwhile; if every reader is
  // in it, the tensor is skipped.
  for (py::handle id : sesses_id) {
    py::object node = layer_node(ir_layers[id], /*say_empty=*/true);
    if (!contains(pass_through, py::str(type_of(node)))) return false;
  }
  return true;
}

py::tuple get_w_b(py::object self, py::object model) {
  // The node and initializers handed on belong to this deep copy, not to the caller's layer model.
  py::object copy = own_attr("copy").attr("deepcopy")(model);
  py::object node = layer_node(copy, /*say_empty=*/true);
  py::object ins = node.attr("input");
  const size_t n_in = py::len(ins);
  if (n_in < 2) throw py::index_error(fmt("the layer's node {} has {} input(s), a weight needs two",
                                          node.attr("name"), n_in));
  return quant::weight_and_bias(self.attr("ir"), node, copy.attr("graph").attr("initializer"), {});
}

}  // namespace vx::dorvane
