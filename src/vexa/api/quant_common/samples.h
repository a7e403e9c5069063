// The calibration samples of a model input, loaded as the quantization passes
// load them.  Sample n's file is `paths[n][attrs["idx"]]` (`paths` the list
// that the host's `get_input_paths` gives, one file list per sample); the
// host's `get_input_img` reads it and `preprocess_input` makes it the model's
// input, both with the settings of the input's `attrs`.
#pragma once

#include <optional>
#include <vector>

#include "bridge.h"

namespace vx::quant {

struct InputSamples {
  // The host's two loaders, as the owner's module holds them when the caller
  // looks them up, and `param["inputs_meta"]["attrs"][input name]`.
  py::object get_input_img, preprocess_input, attrs;

  // `paths[n][attrs["idx"]]`.
  py::object file(py::handle paths, py::ssize_t n) const;
  // `get_input_img(file, file_layout, shape, attrs["layout"], attrs["rgb2bgr"])`,
  // with `expand` as a sixth argument where one is given.
  py::object image(py::handle file, py::handle file_layout, py::handle shape,
                   const std::optional<py::object>& expand = std::nullopt) const;
  // `preprocess_input(img, attrs["layout"], attrs["mean"], attrs["std"], attrs["dtype"])`,
  // with `entry` (which may be None) as a sixth argument where one is given.
  py::object preprocess(py::handle img, const std::optional<py::object>& entry = std::nullopt) const;
  // Sample n read in "nchw" at `shape` and preprocessed without an entry.
  py::object load(py::handle paths, py::ssize_t n, py::handle shape) const;
};

// (n,) followed by `shape` without its first entry (the sample's batch axis
// dropped) or, with `keep_batch`, by the whole of it.
py::tuple stacked_shape(py::ssize_t n, py::handle shape, bool keep_batch);

// One preprocessing of every sample, stacked into a new array stored under
// the input's name in `store`: `entry` as in `InputSamples::preprocess`.
struct SampleStack {
  std::optional<py::object> entry;
  py::object store;
};

// Every sample of `paths` read in "nchw" at `shape`, then, sample by sample,
// preprocessed once per stack in the stacks' order.  Each stack gets one array
// of the first sample's type, the sample first: (n, *sample shape) with
// `keep_batch`, else (n, *sample shape without its first axis) holding each
// sample's first batch item.  No sample: nothing stored.
void stack_samples(const InputSamples& in, py::handle name, py::handle paths, py::handle shape, bool keep_batch,
                   const std::vector<SampleStack>& stacks);

}  // namespace vx::quant
