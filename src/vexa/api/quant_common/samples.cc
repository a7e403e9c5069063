/*
 * Turns calibration files into model input arrays in two steps, reading the image and then
 * preprocessing it. Keeping the steps apart lets stack_samples read each file once and preprocess
 * it once per stack.
 */
#include "samples.h"

#include "lookup.h"

namespace vx::quant {

py::object InputSamples::file(py::handle paths, py::ssize_t n) const { return at(paths, n)[attrs["idx"]]; }

py::object InputSamples::image(py::handle file, py::handle file_layout, py::handle shape,
                               const std::optional<py::object>& expand) const {
  // The argument is left out when not given, so the host's default applies; passing None would be
  // a different call.
  if (expand) return get_input_img(file, file_layout, shape, attrs["layout"], attrs["rgb2bgr"], *expand);
  return get_input_img(file, file_layout, shape, attrs["layout"], attrs["rgb2bgr"]);
}

py::object InputSamples::preprocess(py::handle img, const std::optional<py::object>& entry) const {
  if (entry) return preprocess_input(img, attrs["layout"], attrs["mean"], attrs["std"], attrs["dtype"], *entry);
  return preprocess_input(img, attrs["layout"], attrs["mean"], attrs["std"], attrs["dtype"]);
}

py::object InputSamples::load(py::handle paths, py::ssize_t n, py::handle shape) const {
  return preprocess(image(file(paths, n), py::str("nchw"), shape));
}

py::tuple stacked_shape(py::ssize_t n, py::handle shape, bool keep_batch) {
  py::list dims;
  dims.append(py::int_(n));
  const py::ssize_t rank = py::len(shape);
  // For n = 50 and a shape of (1, 3, 640, 640), the result is (50, 1, 3, 640, 640) with keep_batch
  // and (50, 3, 640, 640) without.
  for (py::ssize_t k = keep_batch ? 0 : 1; k < rank; ++k) dims.append(at(shape, k));
  return py::tuple(dims);
}

void stack_samples(const InputSamples& in, py::handle name, py::handle paths, py::handle shape, bool keep_batch,
                   const std::vector<SampleStack>& stacks) {
  const py::ssize_t n = py::len(paths);
  py::object empty = np().attr("empty");
  std::vector<py::object> samples(stacks.size());
  for (py::ssize_t i = 0; i < n; ++i) {
    py::object img = in.image(in.file(paths, i), py::str("nchw"), shape);
    for (size_t k = 0; k < stacks.size(); ++k) samples[k] = in.preprocess(img, stacks[k].entry);
    for (size_t k = 0; k < stacks.size(); ++k) {
      if (i == 0) {
        py::tuple stacked = stacked_shape(n, samples[k].attr("shape"), keep_batch);
        // The first sample fixes shape and type; NumPy converts later samples to that type on
        // assignment.
        stacks[k].store[name] = empty(stacked, "dtype"_a = samples[k].attr("dtype"));
      }
      stacks[k].store[name][py::int_(i)] = keep_batch ? samples[k] : at(samples[k], 0);
    }
  }
}

}  // namespace vx::quant
