// Error measures of a tensor's fake-quantized results against its float result.
#include <cmath>

#include "pellora.h"

namespace vx::pellora {

namespace {

// The tensor's entry of a map, flattened in row-major order into a new float32 vector.
py::object flat32(py::handle map, py::handle tensor) {
  py::object a = py::reinterpret_borrow<py::object>(map)[tensor];
  return np().attr("array")(a, "dtype"_a = np().attr("float32")).attr("flatten")();
}

// A float64 copy of a float32 working vector: the measures' sums of squares
// and products overflow float32 above an rms of about 5e9 and underflow it
// below about 1e-12, where identical vectors would read 0.0 or -1.0.
py::object wide(py::handle v) {
  return py::reinterpret_borrow<py::object>(v).attr("astype")(np().attr("float64"));
}

bool is_nan(py::handle v) {
  if (v.is_none()) return false;
  return std::isnan(v.cast<double>());
}

// Whether the cosine quotient of two vectors is defined: both finite and
// neither of zero norm.  (SciPy clamps an undefined cosine distance to 0,
// which would read as a perfect match.)
bool cosine_defined(py::handle u, py::handle v) {
  py::module_ numpy = np();
  for (py::handle a : {u, v}) {
    if (!truthy(numpy.attr("isfinite")(a).attr("all")())) return false;
    if (!truthy(py::reinterpret_borrow<py::object>(a).attr("any")())) return false;
  }
  return true;
}

}  // namespace

std::string tensor_state(py::object t) {
  py::module_ numpy = np();
  py::object a = numpy.attr("asarray")(t);
  if (truthy(numpy.attr("all")(a.attr("__eq__")(0)))) return "zero";
  if (truthy(numpy.attr("isnan")(a).attr("any")())) return "nan";
  if (truthy(numpy.attr("isinf")(a).attr("any")())) return "inf";
  return "unknow";
}

py::tuple calc_err(py::object tensor, py::object f_feature_map, py::object fake_feature_map,
                   py::object fake_feature_map_f_in) {
  py::object f_o = flat32(f_feature_map, tensor);
  py::object q_o[2] = {flat32(fake_feature_map, tensor), flat32(fake_feature_map_f_in, tensor)};
  py::object distance = import("scipy.spatial.distance");
  py::list cos, euc;
  for (int i = 0; i < 2; ++i) {
    cos.append(py::none());
    euc.append(py::none());
  }
  bool undefined = false;
  py::object f_wide = wide(f_o);
  for (int i = 0; i < 2; ++i) {
    py::object q_wide = wide(q_o[i]);
    py::object c = cosine_defined(f_o, q_o[i]) ? py::object(py::float_(1.0) - distance.attr("cosine")(f_wide, q_wide))
                                               : py::object(py::float_(NAN));
    if (is_nan(c)) {
      undefined = true;
      continue;
    }
    try {
      py::object e = distance.attr("euclidean")(f_wide, q_wide);
      cos[i] = c;
      euc[i] = e;
    } catch (py::error_already_set&) {  // an undefined distance, explained by a state below
      undefined = true;
    }
  }
  if (undefined) {
    const std::string f_state = tensor_state(f_o);
    if (f_state != "unknow") {
      for (int i = 0; i < 2; ++i) {
        cos[i] = py::str("f_" + f_state);
        euc[i] = py::str("f_" + f_state);
      }
    } else {
      for (int i = 0; i < 2; ++i) {
        const std::string q_state = tensor_state(q_o[i]);
        if (q_state != "unknow" || py::object(cos[i]).is_none()) {
          cos[i] = py::str("q_" + q_state);
          euc[i] = py::str("q_" + q_state);
        }
      }
    }
  }
  return py::make_tuple(cos, euc);
}

py::list cal_mse(py::object tensor, py::object f_feature_map, py::object fake_feature_map,
                 py::object fake_feature_map_f_in) {
  py::object f_o = flat32(f_feature_map, tensor);
  py::list q_o;
  q_o.append(flat32(fake_feature_map, tensor));
  q_o.append(flat32(fake_feature_map_f_in, tensor));
  py::list mse;
  mse.append(py::none());
  mse.append(py::none());
  for (int i = 0; i < 2; ++i) {
    py::object zindler = import("vexa.api.norbix").attr("zindler");
    if (!truthy(f_o.attr("flags")["C_CONTIGUOUS"])) f_o = np().attr("ascontiguousarray")(f_o);
    if (!truthy(q_o[i].attr("flags")["C_CONTIGUOUS"])) q_o[i] = np().attr("ascontiguousarray")(q_o[i]);
    mse[i] = zindler.attr("mean_squared_error")(f_o, q_o[i]);
  }
  return mse;
}

}  // namespace vx::pellora
