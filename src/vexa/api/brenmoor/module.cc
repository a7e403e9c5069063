// vexa.api.brenmoor: weight (cross-layer) equalization.
//
// Where the output channels of a convolution have very different weight
// magnitudes, per-tensor weight quantization loses the small ones.  For every
// pair of convolutions joined through channel-wise pass-through operators the
// pass multiplies the producers' output channel c by s_c and divides the
// consumers' input channel c by it, with s_c = sqrt(d_c / u_c) from the two
// sides' largest magnitudes u_c and d_c, so that both meet at sqrt(u_c d_c);
// it repeats this over all pairs `iterations` times.  The method set is the
// equalizations' shared one; this module binds the class Brenmoor, its fields
// and its pass.
#include "equalize.h"

namespace vx::brenmoor {

namespace {

void init(py::object self, py::object ir, py::object param, py::object quant_tab) {
  self.attr("ir") = ir;
  self.attr("param") = param;
  self.attr("quant_tab") = quant_tab;
  self.attr("act") = py::dict();
  self.attr("batch_size") = 0;
  self.attr("optimize_level") = 1;
  self.attr("iterations") = 2;
  self.attr("including_bias") = false;
  self.attr("including_act") = false;
  self.attr("bias_multiplier") = 0.5;
  self.attr("act_multiplier") = 0.5;
  self.attr("value_threshold") = 0.5;
  self.attr("entropy") = py::dict();
  self.attr("entropy_w") = py::dict();
}

// The pair's factors: the equalization scale of its two key-value vectors,
// with 1 for every channel whose scale is not finite and positive (both key
// values 0 under a threshold of 0 or below give NaN; a negative clip value a
// negative factor, which would change the sign of the channel through a
// Relu).
py::object pair_scale(py::module_ home, py::object self, py::handle pair) {
  py::list up, down;
  for (py::handle op : equalize::at(pair, 0))
    up.append(self.attr("key_value_from_upstream")(
        op, "including_bias"_a = self.attr("including_bias"), "including_act"_a = self.attr("including_act"),
        "bias_multiplier"_a = self.attr("bias_multiplier"), "act_multiplier"_a = self.attr("act_multiplier")));
  for (py::handle op : equalize::at(pair, 1)) down.append(self.attr("key_value_from_downstream")(op));
  py::object method = home.attr("ABSOLUTE_MAX");
  py::object u = self.attr("reduce_by_axis")(up, "method"_a = method);
  py::object d = self.attr("reduce_by_axis")(down, "method"_a = method);
  py::object scale = self.attr("calculate_scale")("upstream_key_values"_a = u, "downstream_key_values"_a = d,
                                                  "value_threshold"_a = self.attr("value_threshold"));
  py::module_ numpy = np();
  // NaN is never compared: non-finite factors become -1 first.
  py::object finite = numpy.attr("where")(numpy.attr("isfinite")(scale), scale, -1);
  py::object usable = numpy.attr("greater")(finite, 0);
  return numpy.attr("where")(usable, scale, numpy.attr("ones_like")(scale));
}

// With `including_act` each iteration collects the ranges first; every pair
// takes its factors from its key values as they are when its turn comes.
int pass(py::module_ home, py::object self) {
  return equalize::iterate_pairs(
      home, self, "I Layerwise Equalization", equalize::Kind::kWeight,
      [&] {
        if (truthy(self.attr("including_act"))) self.attr("get_layer_range")();
      },
      [&](py::handle pair) { return pair_scale(home, self, pair); });
}

}  // namespace

}  // namespace vx::brenmoor

VX_MODULE(brenmoor, m) {
  using namespace vx;
  m.doc() = "Weight equalization: the output channels of convolutions and the matching input channels of the "
            "convolutions that read them rescaled so that the weight magnitudes of both sides meet.";
  equalize::bind_module(
      m, {"Brenmoor",
          "Brenmoor(ir, param, quant_tab): cross-layer weight equalization of the graph's convolution pairs; run() "
          "works on a worker thread and stores the rescaled weights and biases in the graph.",
          &brenmoor::init, &brenmoor::pass, "The weight equalization pass; returns 0.", equalize::Kind::kWeight});
}
