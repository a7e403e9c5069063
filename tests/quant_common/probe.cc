// A test-only module that hands the quantization passes' shared helpers to
// Python, so the tests can drive them with small host stand-ins.
#include "lookup.h"
#include "samples.h"

namespace vx::quant {
namespace {

// Separates an argument left out from one passed as None: (None, true) gives an optional holding
// None, (None, false) gives an empty optional. Python callers need the extra flag because None
// alone could mean either.
std::optional<py::object> given(py::object v, bool pass) {
  if (!pass) return std::nullopt;
  return v;
}

InputSamples samples(py::object get_input_img, py::object preprocess_input, py::object attrs) {
  return InputSamples{std::move(get_input_img), std::move(preprocess_input), std::move(attrs)};
}

}  // namespace
}  // namespace vx::quant

PYBIND11_MODULE(_quant_probe, m) {
  using namespace vx;
  using namespace vx::quant;
  m.def("at", [](py::object seq, py::ssize_t i) { return at(seq, i); });
  m.def("layer_node", [](py::object layer, bool say_empty) { return layer_node(layer, say_empty); });
  m.def("weight_and_bias", [](py::object ir, py::object node, py::object records, bool weight, bool bias) {
    // The two flags are matched by position and both are bool, so swapping them would still
    // compile.
    return weight_and_bias(ir, node, records, ArrayCopies{weight, bias});
  });
  m.def("image", [](py::object get, py::object pre, py::object attrs, py::object file, py::object layout,
                    py::object shape, py::object expand, bool pass_expand) {
    return samples(get, pre, attrs).image(file, layout, shape, given(expand, pass_expand));
  });
  m.def("preprocess", [](py::object get, py::object pre, py::object attrs, py::object img, py::object entry,
                         bool pass_entry) { return samples(get, pre, attrs).preprocess(img, given(entry, pass_entry)); });
  m.def("load", [](py::object get, py::object pre, py::object attrs, py::object paths, py::ssize_t n,
                   py::object shape) { return samples(get, pre, attrs).load(paths, n, shape); });
  // stacks: a list of (entry, pass_entry, store) triples.
  m.def("stack_samples", [](py::object get, py::object pre, py::object attrs, py::object name, py::object paths,
                            py::object shape, bool keep_batch, py::list stacks) {
    // The whole list is converted before stack_samples starts, so a malformed triple raises before
    // any sample is handled.
    std::vector<SampleStack> s;
    for (py::handle t : stacks) {
      // The conversion accepts any iterable, a list as well as a tuple; the length check then
      // rejects a wrong count with ValueError.
      py::tuple triple(py::reinterpret_borrow<py::object>(t));
      if (py::len(triple) != 3) throw py::value_error("a stack is (entry, pass_entry, store)");
      // `store` is held by reference, not copied, so the test's own object is the one handed on.
      s.push_back({given(triple[0], triple[1].cast<bool>()), triple[2]});
    }
    stack_samples(samples(get, pre, attrs), name, paths, shape, keep_batch, s);
  });
}
