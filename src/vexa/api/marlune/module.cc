// vexa.api.marlune: the module's top level.  Binds the imports (numpy, torch,
// the host's input helpers and session), then the functions and classes in
// their documented order.  Importing probes no device and sets nothing.
#include "marlune.h"

namespace vx::marlune {

// Allocated on the heap and not deleted, so no static destructor releases a Python object after
// the interpreter has shut down.
static py::object* g_torch = nullptr;

py::object torch() { return *g_torch; }
// Valid only once module initialisation has assigned g_torch; before that the pointer is null.
py::object th(const char* n) { return g_torch->attr(n); }

}  // namespace vx::marlune

VX_MODULE(marlune, m) {
  using namespace vx;
  using namespace vx::marlune;
  m.doc() = "Decoupled weight quantizer: scales, offsets and integer weights of every single-group convolution "
            "searched against the layer Hessian of the calibration inputs.";
  set_own_module(m);

  m.attr("os") = import("os");
  m.attr("copy") = import("copy");
  m.attr("np") = import("numpy");
  m.attr("math") = import("math");
  m.attr("time") = import("time");
  // Has to come before anything that uses th(), such as the no_grad wrapping below.
  g_torch = new py::object(import("torch"));
  m.attr("torch") = torch();
  m.attr("nn") = import("torch.nn");
  for (const char* n : {"preprocess_input", "get_input_img", "get_input_paths"})
    m.attr(n) = from_import("vexa.api.vexa_utils", n);
  m.attr("Session") = from_import("vexa.api.session", "Session");

  // With groupsize 2 and four columns, a row [a, b] becomes [a, a, b, b]; a 4-D x adds two
  // trailing dimensions of 1 for broadcasting.
  m.def("repeat_interleave", &repeat_interleave, py::arg("x"), py::arg("groupsize"), py::arg("scale"),
        py::arg("zero"),
        "(scale, zero) per group repeated over the columns of x (groupsize -1: all of them); None stays None.");
  m.def("cal_quant_error", &cal_quant_error, py::arg("x"), py::arg("q"), py::arg("h"),
        "Per row, (q - x) h (q - x)^T.");
  // 2.5 becomes 3 and -2.5 becomes -2. quantize looks this function up by its module name, so the
  // registered name must stay in step with that lookup.
  m.def("my_round", &my_round, py::arg("x"), "Nearest integer, exact halves up.");
  def_adam(m);
  {
    // Every call runs with gradient recording off: the function is wrapped in torch.no_grad().
    py::cpp_function fn(&opt_intW3, py::name("opt_intW3"), py::arg("scale_out"), py::arg("zero_out"),
                        py::arg("H00"), py::arg("sym"), py::arg("min_bound"), py::arg("max_bound"), py::arg("x0"),
                        py::arg("x_init") = py::none(), py::arg("max_iter") = 0, py::arg("lr") = 0.001,
                        py::arg("max_inner_iter") = 0, py::arg("round_fn") = "gptq",
                        "(integer weights, the float weights they were rounded from, row errors) for the expanded "
                        "scale_out and zero_out: GPTQ rounding, after max_iter projected Adam steps with \"train\".");
    // startquant fetches opt_intW3 as a module attribute and so gets this wrapped form; a direct
    // C++ call would bypass no_grad. The default max_iter of 0 lets its first GPTQ pass give only
    // round_fn.
    m.attr("opt_intW3") = th("no_grad")()(fn);
  }
  m.def("round_gptq", &round_gptq, py::arg("W"), py::arg("scale_out"), py::arg("zero_out"), py::arg("sym"),
        py::arg("min_bound"), py::arg("max_bound"), py::arg("H00") = py::none(),
        "(rounded weights, the weights each column was rounded from): W rounded column by column onto the grid "
        "q * scale_out + zero_out, each column's error fed into the columns after it; W is worked on in place.");
  // A y of 0 divides by 1e-15 and a y of -1e-20 by -1e-15, so the sign survives.
  m.def("safe_div", &safe_div, py::arg("x"), py::arg("y"),
        "x / y with |y| kept at least 1e-15 (a zero y counts as positive).");
  // For x = 1 and scale 0.5, zero = -1 gives grid value 4 by default, and zero = 2 gives 4 with
  // zero_no_shift; both dequantize to 1. return_int wins over scale_out.
  m.def("quantize", &quantize, py::arg("x"), py::arg("scale"), py::arg("zero"), py::arg("min_bound"),
        py::arg("max_bound"), py::arg("scale_out") = py::none(), py::arg("zero_out") = py::none(),
        py::arg("return_int") = false, py::arg("zero_no_shift") = false,
        "x on the integer grid of (scale, zero): the grid values, or their dequantization.");
  m.def("cal_quant_err_scale_zero", &cal_quant_err_scale_zero, py::arg("x"), py::arg("scale"), py::arg("zero"),
        py::arg("scale_out"), py::arg("zero_out"), py::arg("sym"), py::arg("min_bound"), py::arg("max_bound"),
        py::arg("groupsize"), py::arg("h") = py::none(), py::arg("x0") = py::none(),
        py::arg("zero_no_shift") = false,
        "Per-row Hessian-weighted error of x quantized with the per-group candidate, against x0 (default x).");
  // For 2x + y = 5 and x + 3y = 10 the determinant is 5, giving x = 1 and y = 3. Nearly singular
  // systems return a finite but inexact pair, because the determinant is held at magnitude 1e-5.
  m.def("get_linear_eq", &get_linear_eq, py::arg("a"), py::arg("b"), py::arg("c"), py::arg("d"), py::arg("e"),
        py::arg("f"), "(x, y) solving a x + b y = c, d x + e y = f element-wise.");
  def_quantizer(m);
  def_dadedorud(m);
  def_marlune(m);
}
