// vexa.api.dorvane: the module's top level.  Imports the host pieces the search
// calls (bound as module attributes, where the methods look them up), sets the
// three flags and builds the class Dorvane with its methods in order.
#include "dorvane.h"
#include "layer_feed.h"

namespace vx::dorvane {

// Read afresh at each call, so assigning the module attribute from Python takes effect at the next
// check.
bool flag(const char* n) { return truthy(own_module().attr(n)); }

static void init(py::object self, py::object ir, py::object param, py::object quant_tab) {
  // The graph is copied, but `quant_tab` below is the caller's own object: the search writes its
  // ranges straight into it, so the caller needs no return value.
  self.attr("ir") = ir.attr("deepcopy")();
  self.attr("param") = param;
  self.attr("quant_tab") = quant_tab;
  // Number of clip factors tried per activation, read when a tensor's search starts, so it can be
  // changed before run(). A value of 1 makes clip_factor raise; 0 tries none and leaves the range
  // as cal_scale_zp prepared it.
  self.attr("n_iter_a") = 50;
  self.attr("n_iter_w") = 50;
  // search() replaces this with the number of calibration input paths, unless it returns early
  // with a cached table.
  self.attr("batch_size") = 0;
}

}  // namespace vx::dorvane

VX_MODULE(dorvane, m) {
  using namespace vx;
  using namespace vx::dorvane;
  m.doc() = "MMSE range search: clip factors of activations and weights chosen by the mean squared error of the "
            "quantization-simulated layers against float.";
  set_own_module(m);

  m.attr("os") = import("os");
  m.attr("copy") = import("copy");
  m.attr("np") = import("numpy");
  m.attr("Thread") = from_import("threading", "Thread");
  m.attr("vexaLog") = from_import("vexa.api.vexa_log", "VEXALog");
  // The search finds these by the same strings through own_attr, so a name changed here must
  // change there too.
  for (const char* n : {"cal_scale_zp", "cal_bias", "get_dtype_min_max", "fake_tensor", "simu_symmetric"})
    m.attr(n) = from_import("vexa.api.quant_utils", n);
  for (const char* n : {"get_input_paths", "get_input_img", "preprocess_input"})
    m.attr(n) = from_import("vexa.api.vexa_utils", n);
  m.attr("Session") = from_import("vexa.api.session", "Session");
  m.attr("no_change_node") = from_import("vexa.api.quant_optimizer", "no_change_node");

  // When false, the error measures import SciPy and scikit-learn at the call, so those packages
  // are needed only then.
  m.attr("use_cpputils") = true;
  // When true, search() merges an existing check_mmse_tab.pkl from the working directory into the
  // table and returns without searching; with no such file it searches and then writes one. Delete
  // the file to force a new search.
  m.attr("DEBUG_MMSE_SKIP") = false;
  // search() sets this to false on the module, so for later runs too, when the environment
  // variable DEBUG_ACCURACY_TEST is "1".
  m.attr("DEBUG_TQDM_MORE") = true;

  py::object cls = plain_class(
      m, "Dorvane",
      "Dorvane(ir, param, quant_tab): refines the clipping ranges of the table's activations and weights on "
      "the calibration set; run() searches on a worker thread and writes the ranges into quant_tab.");
  def_init(cls, &vx::dorvane::init, py::arg("ir"), py::arg("param"), py::arg("quant_tab"),
           "Keeps a deep copy of the graph, the configuration and the caller's table.");
  def_method(cls, "_fast_cosine", &fast_cosine, py::arg("u"), py::arg("v"),
             "Cosine similarity of the two arrays (native helper, or SciPy when use_cpputils is false).");
  def_method(cls, "_calc_mse", &calc_mse, py::arg("u"), py::arg("v"),
             "Mean squared error of the two arrays (native helper on C-contiguous arrays, or scikit-learn).");
  quant::def_copy_node_tab(cls);
  quant::def_sess_run(cls, m);
  quant::def_update_inputs_data(cls, m);
  def_method(cls, "_get_w_b", &get_w_b, py::arg("model"),
             "(weight record, array, name, bias record, array, name) of a layer model; None where absent.");
  def_method(cls, "_update_par", &update_par, py::arg("best"), py::arg("par"),
             "Writes the chosen clip factor (one, or one per channel) into the entry's scale and range.");
  def_method(cls, "_gen_best_wb", &gen_best_wb, py::arg("layer"), py::arg("sess") = py::none(),
             py::arg("inputs_data_f") = py::none(), py::arg("inputs_data_q") = py::none(),
             py::arg("i_name") = py::none(), py::arg("i_par") = py::none(), py::arg("pbar") = py::none(),
             "Weight search of a Conv, ConvTranspose or Gemm layer; the fake-quantized weight and bias to feed.");
  def_method(cls, "_can_skip", &can_skip, py::arg("i_name"), py::arg("sesses"), py::arg("sesses_id"),
             py::arg("ir_layers"), py::arg("next_ids"),
             "Whether the activation search of the tensor is left out.");
  // Does the work in the calling thread; `run` wraps it in a worker and does not pass on the 0.
  def_method(cls, "_run", &search, "The layer-by-layer search; returns 0.");
  def_method(cls, "run", &vx::dorvane::run, "Runs the search on a worker thread and waits for it.");
}
