// The entry of the hybrid quantization and the quantization-table check.
#include "pellora.h"

namespace vx::pellora {

py::tuple ir_layers_of(py::handle ir) {
  py::tuple three(ir.attr("create_ir_layers")());
  if (py::len(three) != 3)
    throw py::value_error(fmt("create_ir_layers gave {} values, three expected", py::len(three)));
  return three;
}

py::object progress(py::handle items, const std::string& desc) {
  return import("tqdm").attr("tqdm")(items, "desc"_a = desc, "ncols"_a = 100);
}

void init(py::object self, py::object ir, py::object param, py::object do_quant, py::object quant_tab,
          py::object cos_thresh, py::object euc_thresh) {
  self.attr("ir") = ir;
  self.attr("param") = param;
  if (truthy(do_quant))
    self.attr("data") = py::none();
  else
    self.attr("data") = truthy(ir.attr("qat")) ? py::object(py::none()) : py::object(py::dict());
  self.attr("quant_tab") = quant_tab;
  self.attr("do_quant") = do_quant;
  py::dict cfg;
  cfg["custom_quantize_layers"] = py::dict();
  self.attr("adjust_cgf") = cfg;
  self.attr("cos_thresh") = cos_thresh;
  self.attr("euc_thresh") = euc_thresh;
}

int run(py::object self) {
  py::object ir = self.attr("ir");
  if (truthy(self.attr("do_quant")) && !truthy(ir.attr("qat"))) {
    self.attr("_adjust_accuracy")();
  } else {
    // A graph whose qat flag is set takes the overflow path too; its range
    // table starts empty there.
    if (self.attr("data").is_none()) self.attr("data") = py::dict();
    self.attr("_get_layer_data")();
    self.attr("_adjust_overflow")();
  }
  py::object cfg = self.attr("adjust_cgf");
  if (!truthy(cfg["custom_quantize_layers"])) return 0;
  own_attr("apply_hybrid_cfg")(ir, self.attr("quant_tab"), cfg, "repeat_tip"_a = false, "ignore_target"_a = true);
  self.attr("_optimize_param")();
  own_attr("compute_param")(ir, self.attr("quant_tab"), self.attr("param"));
  if (py::str("mmse").equal(self.attr("param")["qalgorithm"])) {
    own_attr("Dorvane")(ir, self.attr("param"), self.attr("quant_tab")).attr("run")();
    self.attr("_optimize_param")();
    own_attr("compute_param")(ir, self.attr("quant_tab"), self.attr("param"));
  }
  return 0;
}

namespace {

bool exactly(py::handle v, PyTypeObject* type) { return Py_IS_TYPE(v.ptr(), type); }

// Whether a stored value counts as present: its truth value, or, for an
// array of several elements (whose truth value is undefined), its length.
bool present(py::handle v) {
  if (py::isinstance<py::array>(v)) return py::reinterpret_borrow<py::array>(v).size() > 0;
  return truthy(v);
}

}  // namespace

int optimize_param(py::object self) {
  py::object ir = self.attr("ir");
  self.attr("quant_tab") = own_attr("QuantOptimizer")(ir).attr("run")(self.attr("quant_tab"));
  py::object tab = self.attr("quant_tab");
  py::object log = own_attr("vexaLog");
  // An entry cleared by the overflow path and not refilled has no keys: it
  // counts as one without a quantization type and keeps its (absent) type.
  for (py::handle kv : tab.attr("items")()) {
    py::object tensor = kv[py::int_(0)], entry = kv[py::int_(1)];
    if (entry.attr("get")("qtype").is_none()) log.attr("w")(py::str("{} has not quantize param!").format(tensor));
    if (contains(entry, py::str("dtype")) && py::str("").equal(entry["dtype"])) entry["dtype"] = "float16";
  }
  if (!truthy(ir.attr("check"))) return 0;
  struct Check {
    const char* key;
    const char* list_msg;
    const char* type_msg;
    PyTypeObject* type;
  };
  const Check checks[] = {{"min", "{}: min != list", "{}: min_type != float", &PyFloat_Type},
                          {"max", "{}: max != list", "{}: max_type != float", &PyFloat_Type},
                          {"scale", "{}: scale != list", "{}: scale_type != float", &PyFloat_Type},
                          {"zero_point", "{}: zero_point != list", "{}: zp_type != int", &PyLong_Type}};
  for (py::handle kv : tab.attr("items")()) {
    py::object tensor = kv[py::int_(0)], entry = kv[py::int_(1)];
    for (const Check& c : checks) {
      if (!contains(entry, py::str(c.key))) continue;
      py::object v = entry[c.key];
      if (!present(v)) continue;
      if (!exactly(v, &PyList_Type)) log.attr("e")(py::str(c.list_msg).format(tensor));
      // A value with no first element to look at (a bare number) draws the list error only.
      if (!PySequence_Check(v.ptr())) continue;
      if (!exactly(at(v, 0), c.type)) log.attr("e")(py::str(c.type_msg).format(tensor));
    }
  }
  return 0;
}

void adjust_quant_param(py::object self, py::object tensor, py::object node, py::object dtype) {
  py::object ir = self.attr("ir"), tab = self.attr("quant_tab");
  py::object entry = tab[tensor];
  entry["dtype"] = dtype;
  if (truthy(entry["min"]) && truthy(entry["max"])) own_attr("cal_scale_zp")(ir, entry);
  own_attr("cal_bias")(ir, node, tab);
}

}  // namespace vx::pellora
