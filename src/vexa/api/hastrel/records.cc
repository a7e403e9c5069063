// The records handed to the compiler: configuration, normalization texts and
// the convolution shape of the batched-convolution query.
//
// They are plain records: attributes are stored as given and only converted
// where they become C arguments.
#include "hastrel.h"
#include "module_support.h"

namespace vx::hastrel {

// Per-input values as the compiler's text: the values of one input joined
// with ",", the inputs joined with "#" (means [[0, 0, 0], [127.5]] give
// "0,0,0#127.5").  Anything but a list is logged and gives the empty text.
static py::str serializeToString(py::object self, py::object channel_values) {
  if (!PyList_Check(channel_values.ptr())) {
    own_attr("vexaLog").attr("e")("normalize values must be a list");
    return py::str("");
  }
  return join_each(channel_values, "#", [](py::handle val) { return join_each(val, ",", str_of); });
}

static void def_config(py::module_& m) {
  py::object cls = plain_class(m, "VEXAConfig", "Settings of one model build.");
  def_init(
      cls,
      [](py::object self, py::object target, py::object request_type, py::object optimize_options,
         py::object dump_dir, py::object verbose_level, py::object external_data_dir, py::object model_type) {
        self.attr("target") = target;
        self.attr("request_type") = request_type;
        self.attr("optimize_options") = optimize_options;
        self.attr("dump_dir") = dump_dir;
        self.attr("verbose_level") = verbose_level;
        self.attr("external_data_dir") = external_data_dir;
        self.attr("model_type") = model_type;
      },
      py::arg("target") = "", py::arg("request_type") = "", py::arg("optimize_options") = "",
      py::arg("dump_dir") = "", py::arg("verbose_level") = 0, py::arg("external_data_dir") = "",
      py::arg("model_type") = "");
}

static void def_normalize(py::module_& m) {
  py::object cls = plain_class(m, "VEXANormalize", "Per-input channel means, deviations and orders, as texts.");
  def_method(cls, "serializeToString", &serializeToString, py::arg("channel_values"));
  def_init(
      cls,
      [](py::object self, py::object channel_means, py::object channel_stds, py::object channel_orders) {
        self.attr("channel_means") = self.attr("serializeToString")(channel_means);
        self.attr("channel_stds") = self.attr("serializeToString")(channel_stds);
        self.attr("channel_orders") = self.attr("serializeToString")(channel_orders);
      },
      py::arg("channel_means") = py::list(), py::arg("channel_stds") = py::list(),
      py::arg("channel_orders") = py::list());
}

// The getters of the convolution shape, in the argument order of the query.
// The list getters refuse a list shorter than what the compiler reads.
static void def_conv_shape(py::module_& m) {
  py::object cls = plain_class(m, "VEXAConvShape", "The shape of one convolution, as the compiler is asked about it.");
  def_init(
      cls,
      [](py::object self, py::object target, py::object conv_dtype, py::object input_shape, py::object output_shape,
         py::object group, py::object kernel_size, py::object strides, py::object dilations, py::object pads) {
        self.attr("target") = target;
        self.attr("conv_dtype") = conv_dtype;
        self.attr("input_shape") = input_shape;
        self.attr("output_shape") = output_shape;
        self.attr("group") = group;
        self.attr("kernel_size") = kernel_size;
        self.attr("strides") = strides;
        self.attr("dilations") = dilations;
        self.attr("pads") = pads;
      },
      py::arg("target") = "", py::arg("conv_dtype") = "", py::arg("input_shape") = py::list(),
      py::arg("output_shape") = py::list(), py::arg("group") = 1, py::arg("kernel_size") = py::list(),
      py::arg("strides") = py::list(), py::arg("dilations") = py::list(), py::arg("pads") = py::list());
  def_method(cls, "get_target", [](py::object self) { return string_to_c_char_p(self.attr("target"), "target"); });
  def_method(cls, "get_conv_dtype",
             [](py::object self) { return string_to_c_char_p(self.attr("conv_dtype"), "conv_dtype"); });
  def_method(cls, "get_input_shape",
             [](py::object self) { return int_list_arg(self.attr("input_shape"), 4, "input_shape"); });
  def_method(cls, "get_output_shape",
             [](py::object self) { return int_list_arg(self.attr("output_shape"), 4, "output_shape"); });
  def_method(cls, "get_group", [](py::object self) { return c_int_of(self.attr("group"), "group"); });
  def_method(cls, "get_kernel_size",
             [](py::object self) { return int_list_arg(self.attr("kernel_size"), 2, "kernel_size"); });
  def_method(cls, "get_strides", [](py::object self) { return int_list_arg(self.attr("strides"), 2, "strides"); });
  def_method(cls, "get_dilations",
             [](py::object self) { return int_list_arg(self.attr("dilations"), 2, "dilations"); });
  def_method(cls, "get_pads", [](py::object self) { return int_list_arg(self.attr("pads"), 4, "pads"); });
}

void def_records(py::module_& m) {
  def_config(m);
  def_normalize(m);
  def_conv_shape(m);
}

}  // namespace vx::hastrel
