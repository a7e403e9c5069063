// Calibration range collection: the calibration samples run through the
// graph layer by layer (one session per layer, one sample per run), and every
// float32 layer output gets, per channel (axis 1) and per sample, its largest
// magnitude, in `self.act` (channels x samples), and its concentration score
// over the first five samples, in `self.entropy`.
//
// Samples run in batches that bound the memory the held activations take:
// all in one batch for the "kl_divergence" and "mmse" algorithms, else as many
// as keep batch x largest freeable tensor x 4 bytes within 2^29.  Within a
// batch a tensor is held until the layer that the graph lists it free after.
// With several batches a tensor's columns are those of every batch in order.
#include <cmath>

#include "equalize.h"
#include "range_kernels.h"
#include "samples.h"

namespace vx::equalize {

namespace {

constexpr double kBatchBytes = 536870912.0;  // 2^29

// The range array of a tensor over the samples of a batch: (channels,
// samples), each entry the channel's largest magnitude (axis 1) in that
// sample; None when the tensor has fewer than two dimensions or no elements.
// Samples of different shapes raise ValueError.
py::object range_array(py::list samples) {
  using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
  const auto first = shape_attr(samples[0]);
  if (first.size() < 2) return py::none();
  int64_t size = 1;
  for (int64_t d : first) size *= d;
  if (size == 0) return py::none();
  const int64_t d0 = first[0], d1 = first[1], inner = size / (d0 * d1);
  const auto k_count = static_cast<py::ssize_t>(py::len(samples));
  py::array_t<float> out({static_cast<py::ssize_t>(d1), k_count});
  std::vector<Floats> held;  // float32, C order (a view where the sample already is)
  std::vector<Sample> views;
  held.reserve(static_cast<size_t>(k_count));
  views.reserve(static_cast<size_t>(k_count));
  float* o = out.mutable_data();
  for (py::ssize_t k = 0; k < k_count; ++k) {
    if (shape_attr(samples[k]) != first)
      throw py::value_error(fmt("the samples of a tensor differ in shape: {} and {}", first, shape_attr(samples[k])));
    held.push_back(Floats::ensure(samples[k]));
    if (!held.back()) throw py::error_already_set();
    views.push_back({held.back().data(), o + k, k_count});
  }
  {
    py::gil_scoped_release unlocked;
    channel_maxima(views.data(), k_count, d0, d1, inner);
  }
  return out;
}

// Samples a batch takes.
py::ssize_t batch_samples(py::object self, py::ssize_t n_lines) {
  py::object algorithm = self.attr("param")["qalgorithm"];
  if (py::str("kl_divergence").equal(algorithm) || py::str("mmse").equal(algorithm)) return n_lines;
  py::object ir = self.attr("ir");
  double largest = 0.0;
  for (py::handle names : ir.attr("can_frees")) {
    for (py::handle nm : names) {
      py::object size = ir.attr("get_size")(nm);
      if (size.is_none()) continue;  // a size the graph does not know counts for nothing
      largest = std::max(largest, size.cast<double>());
    }
  }
  if (largest < 1.0) largest = 1.0;  // nothing freeable of any size: one value a sample
  auto most = static_cast<int64_t>(kBatchBytes / (largest * 4.0));
  if (most < 1) most = 1;
  return std::min<py::ssize_t>(static_cast<py::ssize_t>(most), n_lines);
}

}  // namespace

int get_layer_range(py::module_ home, py::object self) {
  py::object ir = self.attr("ir"), param = self.attr("param");
  py::object input_paths = home.attr("get_input_paths")(param["inputs_meta"]["dataset"]);
  const auto n_lines = static_cast<py::ssize_t>(py::len(input_paths));
  if (n_lines == 0) throw py::value_error("the calibration list holds no sample");
  const py::ssize_t run_batch = batch_samples(self, n_lines);
  const py::ssize_t n_batchs = (n_lines + run_batch - 1) / run_batch;
  py::tuple three(ir.attr("create_ir_layers")());
  if (py::len(three) != 3)
    throw py::value_error(fmt("create_ir_layers gave {} values, three expected", py::len(three)));
  py::object ir_layers = three[0];
  py::object model_inputs = ir.attr("inputs");
  py::object float32 = np().attr("dtype")("float32");
  py::object session = home.attr("Session"), get_input_img = home.attr("get_input_img"),
             preprocess_input = home.attr("preprocess_input");

  for (py::ssize_t b = 0; b < n_batchs; ++b) {
    const py::ssize_t begin = b * run_batch, end = std::min(n_lines, begin + run_batch);
    py::dict inputs_data;
    const std::string tips = n_batchs > 1 ? fmt("{}/{}", b + 1, n_batchs) : std::string();
    py::object pbar = home.attr("tqdm")(ir_layers, "desc"_a = fmt("I Quantizating {}", tips), "ncols"_a = 100);
    py::object can_frees = ir.attr("can_frees");
    py::ssize_t i = 0;
    for (py::handle layer : pbar) {
      py::object sess = session(ir, layer);
      py::object can_free = at(can_frees, i);
      py::list described_in(sess.attr("get_inputs")());
      py::list described_out(sess.attr("get_outputs")());
      py::object out = py::none();
      for (py::ssize_t n = begin; n < end; ++n) {
        const py::ssize_t s = n - begin;
        py::dict input_feed;
        for (py::handle inp : described_in) {
          py::object nm = inp.attr("name");
          if (contains(model_inputs, nm)) {
            if (!inputs_data.contains(nm)) inputs_data[nm] = py::list();
            py::list held = inputs_data[nm];
            if (static_cast<py::ssize_t>(py::len(held)) < s + 1) {
              quant::InputSamples in{get_input_img, preprocess_input, param["inputs_meta"]["attrs"][nm]};
              held.append(in.load(input_paths, n, inp.attr("shape")));
            }
          }
          input_feed[nm] = at(inputs_data[nm], s);
        }
        out = sess.attr("run")(input_feed);
        py::ssize_t j = 0;
        for (py::handle o : out) {
          if (j >= static_cast<py::ssize_t>(py::len(described_out)))
            throw py::value_error("a session gave more outputs than it describes");
          py::object nm = described_out[j].attr("name");
          if (!inputs_data.contains(nm)) inputs_data[nm] = py::list();
          py::list(inputs_data[nm]).append(o);
          ++j;
        }
      }
      py::ssize_t j = 0;
      for (py::handle o : out) {
        (void)o;
        py::object nm = described_out[j++].attr("name");
        py::list held = inputs_data[nm];
        if (!py::object(at(held, 0).attr("dtype")).equal(float32)) continue;
        py::object ranges = range_array(held);
        if (ranges.is_none()) continue;
        py::object act = self.attr("act");
        if (b > 0 && contains(act, nm))
          act[nm] = np().attr("concatenate")(py::make_tuple(act[nm], ranges), "axis"_a = 1);
        else
          act[nm] = ranges;
        if (b == 0 && !self.attr("entropy").is_none()) {
          py::list first;
          for (py::ssize_t k = 0; k < std::min<py::ssize_t>(5, py::len(held)); ++k) first.append(held[k]);
          self.attr("entropy")[nm] = self.attr("cal_entropy")(first);
        }
      }
      for (py::handle nm : can_free) inputs_data.attr("__delitem__")(nm);
      ++i;
    }
  }
  return 0;
}

}  // namespace vx::equalize
