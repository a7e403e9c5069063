// The overflow path: float ranges gathered over the calibration set, and the
// tensors whose range leaves float16 moved to int16.
#include <cmath>

#include "pellora.h"
#include "samples.h"

namespace vx::pellora {

namespace {

// NumPy's min and max carry a NaN into both results and raise ValueError on an array without
// elements, so an empty tensor ends the pass with an error.
std::pair<double, double> min_max(py::handle array) {
  py::object a = py::reinterpret_borrow<py::object>(array);
  return {np().attr("min")(a).cast<double>(), np().attr("max")(a).cast<double>()};
}

// The store of one batch: tensor name -> one array (or None, once released)
// per sample of the batch.
py::list store_list(py::dict store, py::handle tensor) {
  // The list handed back is the very object held in the store, so an append by the caller lands in
  // the store.
  if (!store.contains(tensor)) store[tensor] = py::list();
  return store[tensor];
}

}  // namespace

// The range of one array, or of a list of arrays, merged into what the tensor
// has recorded before (the smaller minimum, the larger maximum): a range then
// covers every batch and every sample.  Comparisons are strict, so a NaN
// stays only where it came first.
void update_layer_data(py::object self, py::object tensor, py::object array) {
  py::object data = self.attr("data");
  if (!contains(data, tensor)) data[tensor] = py::dict();
  py::object entry = data[tensor];
  double lo, hi;
  bool first = true;
  auto take = [&](py::handle a) {
    auto [mn, mx] = min_max(a);
    // The first array sets both bounds without a comparison, because lo and hi start
    // uninitialized. A range recorded earlier clears the flag, so that arrays are compared with it
    // instead: recorded (-1, 4) merged with an array of (-3, 2) gives (-3, 4).
    if (first) {
      lo = mn, hi = mx, first = false;
      return;
    }
    if (mn < lo) lo = mn;
    if (mx > hi) hi = mx;
  };
  if (contains(entry, py::str("min")) && contains(entry, py::str("max")) && py::len(entry["min"]) > 0 &&
      py::len(entry["max"]) > 0) {
    lo = at(entry["min"], 0).cast<double>();
    hi = at(entry["max"], 0).cast<double>();
    first = false;
  }
  if (py::isinstance<py::list>(array)) {
    for (py::handle a : array) take(a);
  } else {
    take(array);
  }
  if (first) return;  // an empty list and nothing recorded before
  py::list mx, mn;
  mx.append(hi);
  mn.append(lo);
  entry["max"] = mx;
  entry["min"] = mn;
}

// Within a batch, one session per layer runs all samples before the next layer starts, so the
// store holds every live tensor once per sample. The batch size exists to bound that memory.
// Ranges are merged per batch through _update_layer_data, so the split into batches does not
// change the result.
int get_layer_data(py::object self) {
  py::object ir = self.attr("ir"), param = self.attr("param");
  py::object input_paths = own_attr("get_input_paths")(param["inputs_meta"]["dataset"]);
  const int64_t n_lines = static_cast<int64_t>(py::len(input_paths));
  int64_t max_feature_size = 0;
  for (py::handle frees : ir.attr("can_frees")) {
    for (py::handle t : frees) {
      auto size = as<int64_t>(ir.attr("get_size")(t));  // an unknown size counts for nothing
      if (size && *size > max_feature_size) max_feature_size = *size;
    }
  }
  // 2^29 bytes for the largest releasable tensor of a batch, 4 bytes an
  // element; a largest size of 0 counts as 1.
  const int64_t budget = int64_t{1} << 29;
  // With a largest tensor of 1,000,000 elements this gives 536870912 / 4000000 = 134 samples. For
  // 500 files the count below is then (500 + 133) / 134 = 4 batches. A tensor above the budget
  // gives 0, raised to 1 on the next line.
  int64_t max_run_batch_size = budget / (std::max<int64_t>(max_feature_size, 1) * 4);
  if (max_run_batch_size < 1) max_run_batch_size = 1;
  const int64_t run_batch_size = max_run_batch_size < n_lines ? max_run_batch_size : n_lines;
  // Without files n_lines and run_batch_size are both 0, and the batch count below would divide by
  // zero.
  if (run_batch_size < 1) throw py::value_error("no calibration sample to gather ranges from");
  const int64_t n_batchs = (n_lines + run_batch_size - 1) / run_batch_size;

  py::object ir_layers = ir_layers_of(ir)[0];
  py::object model_inputs = ir.attr("inputs");
  py::object attrs_of = param["inputs_meta"]["attrs"];
  py::object f32 = np().attr("float32");
  for (int64_t b = 0; b < n_batchs; ++b) {
    // A new store per batch drops whatever the previous batch left unreleased and starts the
    // sample positions at 0 again.
    py::dict store;
    const std::string tips = n_batchs > 1 ? fmt("{}/{}", b + 1, n_batchs) : std::string();
    py::object pbar = progress(ir_layers, fmt("I Get Overflow {}", tips));
    py::ssize_t i = 0;
    for (py::handle layer : pbar) {
      py::object sess = own_attr("Session")(ir, layer);
      // The release lists are matched to layers by position, so i must advance exactly once per
      // layer.
      py::object can_free = at(ir.attr("can_frees"), i);
      py::dict internals;
      py::list in_desc(sess.attr("get_inputs")()), out_desc(sess.attr("get_outputs")());
      py::object outs = py::none();
      // n numbers files over the whole set, while si is the position inside this batch's lists.
      // With 500 files and batches of 134, the last batch starts at n = 402 and stops after 98
      // samples.
      int64_t n = b * run_batch_size;
      for (int64_t si = 0; si < run_batch_size; ++si) {
        py::dict feed;
        for (py::handle d : in_desc) {
          py::object tensor = d.attr("name");
          if (contains(model_inputs, tensor)) {
            py::list samples = store_list(store, tensor);
            // An input is loaded by the first layer that reads it. A later layer of the batch
            // finds at least si + 1 items and reuses the array, so the file is not read again.
            if (static_cast<int64_t>(py::len(samples)) < si + 1) {
              quant::InputSamples in{own_attr("get_input_img"), own_attr("preprocess_input"), attrs_of[tensor]};
              py::object x = in.load(input_paths, static_cast<py::ssize_t>(n), d.attr("shape"));
              samples.append(x);
              if (py::object(x.attr("dtype")).equal(f32)) self.attr("_update_layer_data")(tensor, x);
            }
          }
          feed[tensor] = at(store[tensor], si);
        }
        py::dict inters;
        outs = sess.attr("run")(feed, inters);
        // Writing None after the run frees this sample's array at once, yet keeps the list's
        // length, so the positions of the other samples stay valid.
        for (py::handle t : can_free) store[t][py::int_(si)] = py::none();
        size_t o = 0;
        for (py::handle arr : outs) {
          if (o >= py::len(out_desc)) throw py::value_error("a session gave more outputs than it describes");
          store_list(store, out_desc[o].attr("name")).append(arr);
          ++o;
        }
        for (auto kv : inters) {
          if (!internals.contains(kv.first)) {
            py::dict rec;
            rec["tensors"] = py::list();
            internals[kv.first] = rec;
          }
          // Wrapping an existing list in py::list refers to the same object, so the append reaches
          // the record.
          py::list(internals[kv.first]["tensors"]).append(kv.second["tensor"]);
        }
        ++n;
        if (n >= n_lines) break;
      }
      for (size_t o = 0; o < py::len(outs); ++o) {
        py::object tensor = out_desc[o].attr("name");
        self.attr("_update_layer_data")(tensor, store[tensor]);
      }
      for (auto kv : internals) {
        self.attr("_update_layer_data")(kv.first, kv.second["tensors"]);
        // The flag comes after the update because the update creates the tensor's entry when it is
        // new.
        self.attr("data")[kv.first]["is_inter"] = true;
      }
      for (py::handle t : can_free) {
        // A name listed twice is already gone the second time, and deleting a missing key would
        // leave a Python error set.
        if (store.contains(t)) PyDict_DelItem(store.ptr(), t.ptr());
      }
      ++i;
    }
  }
  own_attr("vexaLog").attr("d")("");
  return 0;
}

// Works in two phases: entries around each overflowing tensor are replaced by an empty dictionary
// as a mark, then the marked ones are refilled from a new int16 quantization. For A -> t -> B -> u
// with t out of range, the entries of t, u and the quantized inputs of A and B are emptied, but
// only t and u are recorded as int16.
void adjust_overflow(py::object self) {
  py::object ir = self.attr("ir"), tab = self.attr("quant_tab"), param = self.attr("param");
  py::object finfo = np().attr("finfo")("float16");
  const double fp16_max = py::float_(np().attr("float32")(finfo.attr("max")));
  const double fp16_min = py::float_(np().attr("float32")(finfo.attr("min")));
  py::object layers = self.attr("adjust_cgf")["custom_quantize_layers"];
  py::object skip_no_quant = own_attr("skip_no_quant");
  auto clear = [&](py::handle tensor) {
    if (contains(tab, tensor)) tab[tensor] = py::dict();
  };
  auto clear_inputs = [&](py::handle node) {
    py::list ins(node.attr("input"));
    for (size_t k = 0; k < py::len(ins); ++k) {
      if (truthy(skip_no_quant(ir, node, k))) continue;
      clear(ins[k]);
    }
  };
  for (py::handle kv : py::list(self.attr("data").attr("items")())) {
    py::object tensor = kv[py::int_(0)], rec = kv[py::int_(1)];
    const double hi = at(rec["max"], 0).cast<double>(), lo = at(rec["min"], 0).cast<double>();
    // The bounds themselves, -65504 and 65504, still fit and leave the tensor alone. A NaN fails
    // both comparisons and is passed over, while an infinity moves the tensor.
    if (!(hi > fp16_max || lo < fp16_min)) continue;
    own_attr("vexaLog").attr("w")(py::str("Tensor name:'") + py::str(tensor) + py::str("' value range exceeds Fp16 ") +
                              py::str(hi > fp16_max ? "Max" : "Min") + py::str(", convert it to Int16"));
    layers[tensor] = "int16";
    clear(tensor);
    for (py::handle node : ir.attr("pre_nodes")(tensor)) clear_inputs(node);
    for (py::handle node : ir.attr("next_nodes")(tensor)) {
      clear_inputs(node);
      for (py::handle out : node.attr("output")) {
        clear(out);
        layers[out] = "int16";
      }
    }
  }
  if (!truthy(tab)) return;
  py::dict settings;
  settings["qtype"] = param["qtype"];
  settings["dtype_a"] = "int16";
  settings["dtype_w"] = "int16";
  settings["qmethod"] = param["qmethod"];
  settings["qalgorithm"] = param["qalgorithm"];
  settings["qnbins"] = 1024;
  settings["inputs_meta"] = param["inputs_meta"];
  settings["sparse_infer"] = param["sparse_infer"];
  py::object quantizer = own_attr("Quantizer")(ir, settings);
  self.attr("quantizer") = quantizer;
  quantizer.attr("run")(param["inputs_meta"], "disable_fp16_hybrid"_a = true);
  py::object fresh = quantizer.attr("quant_tab");
  for (py::handle tensor : py::list(tab)) {
    if (!contains(fresh, tensor)) continue;
    py::object entry = tab[tensor];
    // The new run covers more than the marked tensors, so entries that still hold values are kept
    // as they are.
    if (!py::dict().equal(entry)) continue;
    py::object refill = fresh[tensor];
    // Table and refill share one dictionary, so the dtype written next shows up in the table too.
    tab[tensor] = refill;
    refill["dtype"] = "float16";
  }
}

}  // namespace vx::pellora
