// vexa.api.quistal: activation equalization.
//
// Where a few output channels of a convolution range far above the others,
// per-tensor activation quantization spends its codes on them.  The pass
// divides those channels down in the producing convolutions and multiplies
// them back in the consuming ones: the float function stays, the ranges even
// out.  The method set is the equalizations' shared one; this module binds
// the class Quistal, its fields and its pass.
#include <cmath>

#include "equalize.h"

namespace vx::quistal {

namespace {

void init(py::object self, py::object ir, py::object param, py::object quant_tab) {
  self.attr("ir") = ir;
  self.attr("param") = param;
  self.attr("quant_tab") = quant_tab;
  self.attr("act") = py::dict();
  self.attr("batch_size") = 0;
  self.attr("optimize_level") = 1;
  self.attr("iterations") = 1;
  self.attr("entropy") = py::dict();
  self.attr("entropy_w") = py::dict();
}

// One factor per channel of the pair's joining tensor, from the first
// producer's ranges: the channel's largest range over the samples divided by
// the mean of the channels within three standard deviations of the mean;
// factors below 3 become 1.  None when the factors are not all finite and
// positive (no channel passes the filter, a zero mean, non-finite ranges).
py::object channel_factors(py::object ranges) {
  py::module_ numpy = np();
  py::object output = ranges.attr("max")("axis"_a = 1);
  py::object deviation = numpy.attr("abs")(numpy.attr("subtract")(output, output.attr("mean")()));
  py::object kept = deviation.attr("__lt__")(numpy.attr("multiply")(3, output.attr("std")()));
  py::object filtered = output.attr("__getitem__")(kept);
  if (py::len(filtered) == 0) return py::none();
  py::object scale = numpy.attr("true_divide")(output, filtered.attr("mean")());
  scale = numpy.attr("where")(scale.attr("__lt__")(3), numpy.attr("ones_like")(scale), scale);
  const bool usable = truthy(numpy.attr("all")(numpy.attr("isfinite")(scale))) &&
                      truthy(numpy.attr("all")(scale.attr("__gt__")(0)));
  return usable ? scale : py::object(py::none());
}

// Each iteration collects the ranges once; every pair takes its factors from
// its first producer's output.
int pass(py::module_ home, py::object self) {
  return equalize::iterate_pairs(
      home, self, "I Quistal", equalize::Kind::kActivation, [&] { self.attr("get_layer_range")(); },
      [&](py::handle pair) {
        py::object first = equalize::at(equalize::at(pair, 0), 0);
        return channel_factors(self.attr("act")[equalize::at(first.attr("output"), 0)]);
      });
}

}  // namespace

}  // namespace vx::quistal

VX_MODULE(quistal, m) {
  using namespace vx;
  m.doc() = "Activation equalization: output channels of a convolution whose activation range stands far above "
            "the others are divided down in the producers and multiplied back in the consumers.";
  equalize::bind_module(
      m, {"Quistal",
          "Quistal(ir, param, quant_tab): activation equalization of the graph's convolution pairs on the "
          "calibration set; run() works on a worker thread and stores the rescaled weights and biases in the graph.",
          &quistal::init, &quistal::pass, "The activation equalization pass; returns 0.",
          equalize::Kind::kActivation});
}
