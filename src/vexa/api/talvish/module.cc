// vexa.api.talvish: the module's top level.  Imports the host pieces the
// correction calls (module attributes, where the methods look them up) and
// builds the class IBC with its methods in order.
#include "layer_feed.h"
#include "talvish.h"
#include "worker.h"

namespace vx::talvish {

// The caller's graph stays reachable as ir_orig, because each corrected bias is written there,
// while the walk reads shapes, constants and layers from the deep copy. The table is not copied,
// so whatever the walk changes in it shows in the caller's object.
static void init(py::object self, py::object ir, py::object param, py::object quant_tab, py::object is_layer) {
  self.attr("ir_orig") = ir;
  self.attr("ir") = ir.attr("deepcopy")();
  self.attr("param") = param;
  self.attr("quant_tab") = quant_tab;
  // Zero means samples carry no separate sample axis, so the channel axis of an output is 1. The
  // walk stores the number of calibration inputs here when expand_batch answers false, and the
  // channel axis becomes 2.
  self.attr("batch_size") = 0;
  self.attr("is_layer") = is_layer;
}

static void run(py::object self) { quant::run_on_worker(self, own_attr("Thread")); }

}  // namespace vx::talvish

VX_MODULE(talvish, m) {
  using namespace vx;
  using namespace vx::talvish;
  m.doc() = "Bias correction: the biases of quantized Conv, ConvTranspose and Gemm layers moved by the mean "
            "difference of each output channel between the float and the quantization-simulated outputs.";
  set_own_module(m);

  m.attr("copy") = import("copy");
  m.attr("np") = import("numpy");
  m.attr("Thread") = from_import("threading", "Thread");
  // The methods look these up on the module at each call, so replacing an attribute takes effect
  // at the next call.
  for (const char* n : {"cal_bias", "fake_tensor", "simu_symmetric"}) m.attr(n) = from_import("vexa.api.quant_utils", n);
  for (const char* n : {"preprocess_input", "get_input_img", "get_input_paths"})
    m.attr(n) = from_import("vexa.api.vexa_utils", n);
  m.attr("Session") = from_import("vexa.api.session", "Session");
  // The operator types that _can_skip tests a reader's first node against.
  m.attr("no_change_node") = from_import("vexa.api.quant_optimizer", "no_change_node");

  py::object cls = plain_class(
      m, "IBC",
      "IBC(ir, param, quant_tab, is_layer=False): corrects the biases of the quantized Conv, ConvTranspose and "
      "Gemm layers on the calibration set; run() works on a worker thread and writes the corrected biases into "
      "the graph passed in (and, with is_layer, into the working copy).");
  def_init(cls, &vx::talvish::init, py::arg("ir"), py::arg("param"), py::arg("quant_tab"),
           py::arg("is_layer") = false,
           "Keeps the caller's graph, a deep copy of it to work on, the configuration and the caller's table.");
  quant::def_copy_node_tab(cls);
  quant::def_sess_run(cls, m);
  quant::def_update_inputs_data(cls, m);
  // Callers insist on exactly six values. The walk edits the returned bias array in place before
  // storing it.
  def_method(cls, "_get_w_b", &get_w_b, py::arg("model"),
             "(weight record, array, name, bias record, array copy, name) of a layer model; None where absent.");
  // The walk passes the layer alone, so the bias entry is taken from the table as it stands; given
  // a session, cal_bias runs on that table first.
  def_method(cls, "_gen_best_wb", &gen_best_wb, py::arg("layer"), py::arg("sess") = py::none(),
             py::arg("inputs_data_f") = py::none(), py::arg("inputs_data_q") = py::none(),
             py::arg("i_name") = py::none(), py::arg("i_par") = py::none(), py::arg("pbar") = py::none(),
             "The fake-quantized weight and bias of a Conv, ConvTranspose or Gemm layer, by name.");
  // Sessions are counted against readers: with three readers and only two sessions, the tensor is
  // skipped.
  def_method(cls, "_can_skip", &can_skip, py::arg("i_name"), py::arg("sesses"), py::arg("sesses_id"),
             py::arg("ir_layers"), py::arg("next_ids"),
             "Whether the tensor needs no correction pass (a model input, a reader without a session, or "
             "readers that all start with an operator that leaves values unchanged).");
  def_method(cls, "_run", &correct, "The layer-by-layer correction; returns 0.");
  def_method(cls, "run", &vx::talvish::run, "Runs the correction on a worker thread and waits for it.");
}
