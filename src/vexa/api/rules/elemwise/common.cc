/*
 * Answers element-type questions through numpy and passes the constant lookup and the quantization
 * copy to the host's Python functions. The dtype tests return false for None, so a caller can
 * branch, whereas need_dtype refuses at once.
 */
#include "common.h"

namespace vx::elemwise {

py::tuple replace(const Node& node, py::list add) {
  py::list remove;
  remove.append(node.py());
  return answer(remove, add);
}

bool dtype_is(py::handle dtype, const char* kind) {
  if (dtype.is_none()) return false;
  return truthy(np().attr("issubdtype")(dtype, np().attr(kind)));
}

py::object need_dtype(const Ir& ir, const std::string& name) {
  py::object d = ir.dtype(name);
  need(!d.is_none());
  return d;
}

bool mul_takes(const Ir& ir, py::handle dtype) {
  // numpy does not count bool as a number, so it fails the first test; complex does count and is
  // excluded separately.
  if (!dtype_is(dtype, "number") || dtype_is(dtype, "complexfloating")) return false;
  const std::string name = py::str(np().attr("dtype")(dtype).attr("name")).cast<std::string>();
  if (name == "int8" || name == "int16" || name == "uint8" || name == "uint16") return ir.opset() >= 14;
  return true;
}

py::array reciprocal(const py::array& a) {
  py::object state = np().attr("errstate")("divide"_a = "ignore", "over"_a = "ignore");
  // Entered and left by hand, so both the normal and the throwing path must restore numpy's error
  // state.
  state.attr("__enter__")();
  py::object r;
  try {
    // Dividing an int32 array yields float64, hence the cast back to a's type.
    r = np().attr("divide")(1, a).attr("astype")(a.dtype());
  } catch (...) {
    state.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  state.attr("__exit__")(py::none(), py::none(), py::none());
  return r;
}

std::optional<ElemConst> elemwise_const(const Ir& ir, const Node& node) {
  py::tuple r = host_attr("vexa.api.vexa_utils", "get_elemwise_const")(ir.raw(), node.py());
  if (py::len(r) != 4 || r[0].is_none()) return std::nullopt;
  auto c_idx = as<int>(r[1]);
  auto v_idx = as<int>(r[3]);
  auto c_name = as<std::string>(r[0]);
  auto v_name = as<std::string>(r[2]);
  if (!c_idx || !v_idx || !c_name || !v_name) return std::nullopt;
  // Callers index the node's inputs with these positions, so one out of range counts as no match.
  if (*c_idx < 0 || *c_idx >= node.n_inputs() || *v_idx < 0 || *v_idx >= node.n_inputs()) return std::nullopt;
  return ElemConst{*c_name, *c_idx, *v_name, *v_idx};
}

bool onnx_float(py::handle dtype) {
  if (dtype.is_none()) return false;
  // Compared by name because numpy's floating kind also covers longdouble.
  const std::string name = py::str(np().attr("dtype")(dtype).attr("name")).cast<std::string>();
  return name == "float16" || name == "float32" || name == "float64";
}

void copy_par(py::handle quant_tab, const std::string& dst, const std::string& src) {
  host_attr("vexa.api.rules.utils", "copy_par")(quant_tab, dst, src);
}

}  // namespace vx::elemwise
