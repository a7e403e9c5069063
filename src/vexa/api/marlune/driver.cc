// Marlune: the model-level driver.  It walks the graph copy layer by layer on
// the calibration set (each layer's outputs stacked over the samples feed the
// layers after it), quantizes the weight of every single-group 2-D
// convolution with the per-layer optimisation, and writes scales, zero points,
// ranges and int8 weights into the host's quantization table at the end.
#include <dlfcn.h>

#include <cctype>

#include "lookup.h"
#include "marlune.h"
#include "samples.h"

namespace vx::marlune {

namespace {

// Quantizes a model's convolution weights in one walk over its layers, then fills the host's table
// in a second pass. run keeps two dicts: inputs_data_f holds calibration tensors by name, and
// quantizers holds the result for each weight it quantized. For a layer it loads missing model
// inputs, quantizes the weight if the first node is an eligible Conv, runs the layer so that later
// ones find its outputs, and drops tensors no longer needed. That order matters, because both
// quantizing and running read the layer's inputs from inputs_data_f. The steps are looked up as
// Python attributes of self, so the names bound at the end must match those run uses.
py::object np(const char* n) { return own_attr("np").attr(n); }
// The type test comes first, so a value that is not a string, such as None, gives false instead of
// a missing-attribute error.
bool starts_with(py::handle s, const char* prefix) {
  return py::isinstance<py::str>(s) && truthy(s.attr("startswith")(prefix));
}

// The graph is deep-copied, but param and quant_tab are kept by reference: writing into that same
// table object is how run hands its results to the caller.
void init(py::object self, py::object ir, py::object param, py::object quant_tab) {
  self.attr("ir") = ir.attr("deepcopy")();
  self.attr("param") = param;
  self.attr("quant_tab") = quant_tab;
  self.attr("input_paths") = own_attr("get_input_paths")(getitem(getitem(param, py::str("inputs_meta")), py::str("dataset")));
}

// The weight and bias records of the layer's first node (from a copy of the
// layer model), their arrays and names; None where there is none.
py::tuple get_w_b(py::object self, py::object model) {
  model = own_attr("copy").attr("deepcopy")(model);
  py::object graph = model.attr("graph");
  py::object node = getitem(graph.attr("node"), py::int_(0));
  return quant::weight_and_bias(self.attr("ir"), node, graph.attr("initializer"), {.weight = true, .bias = true});
}

// The calibration data of every model input the session reads and the store
// lacks, stacked over the samples.
void sess_input(py::object self, py::object sess, py::object inputs_data_f) {
  py::object model_inputs = self.attr("ir").attr("inputs");
  py::object paths = self.attr("input_paths");
  for (py::handle inp : sess.attr("get_inputs")()) {
    py::object nm = inp.attr("name");
    // A tensor already in the store is left alone, whether it was loaded for an earlier layer or
    // is an earlier layer's output. A model input that was dropped in between is loaded again
    // here.
    if (contains(inputs_data_f, nm)) continue;
    // A name that is neither stored nor a model input is passed over, and it has no entry under
    // inputs_meta to read.
    if (!contains(model_inputs, nm)) continue;
    py::object attr = getitem(getitem(getitem(self.attr("param"), py::str("inputs_meta")), py::str("attrs")), nm);
    quant::InputSamples in{own_attr("get_input_img"), own_attr("preprocess_input"), attr};
    quant::stack_samples(in, nm, paths, getitem(attr, py::str("shape")), true, {{std::nullopt, inputs_data_f}});
  }
}

// The layer run on every sample; each output stacked over the samples and
// stored under its name.
void sess_run(py::object self, py::object sess, py::object inputs_data_f) {
  py::list out;
  const py::ssize_t n_lines = py::len(self.attr("input_paths"));
  for (py::ssize_t i = 0; i < n_lines; ++i) {
    py::dict feed;
    for (py::handle inp : sess.attr("get_inputs")()) {
      py::object nm = inp.attr("name");
      // Indexing by sample removes only the stacking axis, so the session sees the tensor with the
      // batch axis it was stored with.
      feed[nm] = getitem(getitem(inputs_data_f, nm), py::int_(i));
    }
    py::object out_ = sess.attr("run")(feed);
    // Shapes and types are known only after the first sample, so the buffers are made then. With
    // 32 samples, an output of shape (1, 64, 56, 56) gets a buffer of (32, 1, 64, 56, 56). Later
    // samples are copied into the same buffers, so their outputs must fit the first one's shape.
    if (i == 0)
      for (py::handle o : out_)
        out.append(np("empty")(py::make_tuple(n_lines) + py::tuple(o.attr("shape")), "dtype"_a = o.attr("dtype")));
    py::ssize_t k = 0;
    for (py::handle o : out_) setitem(getitem(out, py::int_(k++)), py::int_(i), o);
  }
  // Outputs are stored only after the last sample, matched to their names by position. With no
  // samples, out is empty and nothing is stored.
  for (size_t k = 0; k < py::len(out); ++k)
    setitem(inputs_data_f, getitem(sess.attr("get_outputs")(), py::int_(k)).attr("name"), out[k]);
}

// The bit width of a weight type "int<N>", N from 1 to 8 (the integer weights are int8).
int weight_bits(py::handle dtype_w) {
  const std::string t = py::str(dtype_w).cast<std::string>();
  // The length limits leave one or two characters after "int", so stoi below cannot overflow.
  // "int" alone fails on length and "uint8" on the prefix.
  if (py::isinstance<py::str>(dtype_w) && t.size() > 3 && t.compare(0, 3, "int") == 0 && t.size() <= 5) {
    bool digits = true;
    for (size_t i = 3; i < t.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(t[i]));
    if (digits) {
      const int bits = std::stoi(t.substr(3));
      // "int4" gives 4, while "int16" parses to 16 and falls through to the error, as does "int0".
      if (bits >= 1 && bits <= 8) return bits;
    }
  }
  throw py::value_error("Marlune: dtype_w " + py::repr(dtype_w).cast<std::string>() +
                        " is no integer type of 1 to 8 bits");
}

// One convolution's weight: group size and symmetry from the configuration and
// the table, the Hessian of the whole calibration input, the optimisation,
// and the result entry under w_name.
void quantize_layer(py::object self, py::object layer, py::object inp, py::object w_name, py::object quantizers,
              py::object dev, py::object print_log) {
  py::object param = self.attr("param");
  // -1 means no grouping. It stays so unless qmethod starts with "group" and the size computed
  // below divides the weight's columns.
  py::object groupsize = py::int_(-1);
  py::object qmethod = getitem(param, py::str("qmethod"));
  if (starts_with(qmethod, "group")) {
    // The number after "group" is a count of input channels; a bare "group" already fails in this
    // conversion.
    py::object channels = py::int_(getitem(qmethod, py::slice(5, PY_SSIZE_T_MAX, 1)));
    if (channels.cast<int64_t>() <= 0)
      throw py::value_error("Marlune: qmethod " + py::repr(qmethod).cast<std::string>() +
                            " names no positive channel count");
    py::object ks = layer.attr("kernel_size");
    // The size is counted in weights of a flattened row, not in channels: "group4" with a 3x3
    // kernel gives 4 * 3 * 3 = 36.
    groupsize = channels * getitem(ks, py::int_(0)) * getitem(ks, py::int_(1));
    py::object columns = py::int_(1);
    for (py::handle d : getitem(layer.attr("weight").attr("shape"), py::slice(1, PY_SSIZE_T_MAX, 1)))
      columns = columns * py::reinterpret_borrow<py::object>(d);
    // Groups must fill a row exactly. With group size 36, a weight of shape (64, 32, 3, 3) has 288
    // columns and keeps it; one with 30 input channels has 270, which leaves 18 over, and falls
    // back to -1. The table pass in run later turns this fallback into qmethod "channel".
    if (!same_value(mod(columns, groupsize), py::int_(0))) groupsize = py::int_(-1);
  }
  // The weight must have a table entry with a qtype; run checks both before it calls this method.
  py::object entry = getitem(self.attr("quant_tab"), w_name);
  // Grouped weights are quantized symmetrically even where the table asks for "asym"; run writes
  // the choice made here back to the table.
  const bool symmetric = truthy(eq(getitem(entry, py::str("qtype")), py::str("sym"))) ||
                         !same_value(groupsize, py::int_(-1));
  py::object clock = own_attr("time").attr("time");
  const double tick = clock().cast<double>();
  py::object d = own_attr("dadedoruD")(layer, "print_log"_a = print_log);
  d.attr("quantizer") = own_attr("Quantizer")();
  const int bits = weight_bits(getitem(param, py::str("dtype_w")));
  d.attr("quantizer").attr("configure")("sym"_a = symmetric, "bits"_a = bits);
  py::list mask;
  mask.append(py::none());
  layer.attr("mask") = mask;
  // Dropping the first two axes and reshaping with -1 merges samples and batch into one axis: (32,
  // 1, 64, 56, 56) becomes (32, 64, 56, 56), so the whole calibration set goes in as a single
  // batch.
  py::tuple rest = py::tuple(getitem(inp.attr("shape"), py::slice(2, PY_SSIZE_T_MAX, 1)));
  d.attr("add_batch")(inp.attr("reshape")(py::make_tuple(-1) + rest), py::none(), getitem(layer.attr("mask"), py::int_(0)));
  py::tuple r = d.attr("startquant")("dev"_a = dev, "groupsize"_a = groupsize, "symmetric"_a = symmetric,
                                     "max_iter_num"_a = 4, "inner_iters_for_round"_a = 50,
                                     "iters_before_round"_a = 50, "lr"_a = 0.001, "actorder"_a = true,
                                     "round_fn"_a = "gptq");
  py::object scale = r[0], zero = r[1], w_int = r[2], loss = r[3];
  const double cost = clock().cast<double>() - tick;
  if (truthy(print_log)) {
    py::object m = th("mean")(loss).attr("item")();
    print()(py::str(w_name) + py::str(", time cost ") + py::str(py::float_(cost)) + py::str(", loss is ") +
            py::str(py::float_(m.cast<double>())));
    print()();
  }
  auto host = [](py::object t) { return t.attr("cpu")(); };
  py::dict rec;
  // The transpose before flattening puts the first axis innermost: [[1, 2], [3, 4]] is stored as
  // 1, 3, 2, 4, that is, all rows of the first group, then all rows of the second. The zeros below
  // use the same order, so the two lists match element by element.
  rec["scales"] = host(scale).attr("t")().attr("numpy")().attr("flatten")();
  rec["zeros"] = host(zero).attr("t")().attr("numpy")().attr("flatten")();
  rec["weights"] = host(w_int).attr("numpy")();
  rec["loss"] = host(loss);
  rec["groupsize"] = groupsize;
  rec["sym"] = py::bool_(symmetric);
  // A second convolution that uses the same weight name replaces the earlier entry.
  setitem(quantizers, w_name, rec);
  // Freed only after the results are copied into rec. The quantizer is still reached through d on
  // the next line, so d's free has to leave that attribute in place.
  d.attr("free")();
  d.attr("quantizer").attr("free")();
}

// The convolution's parameters from its attributes, or nullopt for one that
// is not quantized: a weight that is not four-dimensional, more than one
// group, or a weight without a table entry holding a qtype.
struct ConvParams {
  py::object kernel_size, stride, padding, dilations, groups;
};
std::optional<ConvParams> conv_params(py::object node, py::object weight) {
  // These values stand for attributes the node leaves out. The kernel size has no fixed default
  // and starts as None, to be filled from the weight below.
  ConvParams p{py::none(), py::make_tuple(1, 1), py::make_tuple(0, 0), py::make_tuple(1, 1), py::int_(1)};
  auto ints = [](py::handle a) { return py::tuple(a.attr("ints")); };
  for (py::handle a : node.attr("attribute")) {
    const std::string n = a.attr("name").cast<std::string>();
    if (n == "kernel_shape")
      p.kernel_size = ints(a);
    else if (n == "strides")
      p.stride = ints(a);
    else if (n == "pads")
      p.padding = py::tuple(getitem(a.attr("ints"), py::slice(0, 2, 1)));
    else if (n == "dilations")
      p.dilations = ints(a);
    else if (n == "group")
      p.groups = a.attr("i");
  }
  // nullopt only excludes the weight from quantization; run still executes the layer to produce
  // its outputs.
  if (ndim(weight) != 4 || !same_value(p.groups, py::int_(1))) return std::nullopt;
  // The last two axes of the weight are the kernel's height and width: (64, 32, 3, 3) gives (3,
  // 3).
  if (p.kernel_size.is_none()) p.kernel_size = py::tuple(getitem(weight.attr("shape"), py::slice(2, 4, 1)));
  return p;
}

// The thread count of the BLAS that numpy and torch run their products on,
// when it is OpenBLAS (torch's thread count does not reach it): set for the
// life of the object, the previous count restored after.
class BlasThreads {
 public:
  explicit BlasThreads(int n) {
    for (const char* lib : {"libopenblas.so.0", "libblas.so.3"}) {
      // RTLD_NOLOAD yields a handle only if the library is already in the process, so this lookup
      // never brings in a BLAS that nothing else uses.
      void* h = dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
      if (!h) continue;
      set_ = reinterpret_cast<void (*)(int)>(dlsym(h, "openblas_set_num_threads"));
      get_ = reinterpret_cast<int (*)()>(dlsym(h, "openblas_get_num_threads"));
      dlclose(h);  // the library stays: numpy and torch hold it
      // Both functions are needed, one to set the count and one to read the old value. A library
      // with only one or neither, such as another BLAS under the generic name, is skipped and the
      // pointers are cleared for the next try.
      if (set_ && get_) break;
      set_ = nullptr;
      get_ = nullptr;
    }
    // Without a match the object does nothing, and the null set_ keeps the destructor idle too.
    if (!set_) return;
    before_ = get_();
    set_(n);
  }
  ~BlasThreads() {
    if (set_ && before_ > 0) set_(before_);
  }
  // A copy would restore the old count a second time, and possibly too early.
  BlasThreads(const BlasThreads&) = delete;
  BlasThreads& operator=(const BlasThreads&) = delete;

 private:
  void (*set_)(int) = nullptr;
  int (*get_)() = nullptr;
  int before_ = 0;
};

py::int_ run(py::object self) {
  py::tuple layers_ = self.attr("ir").attr("create_ir_layers")();
  // Gives the error text Python raises when a tuple is unpacked into three names.
  if (py::len(layers_) != 3)
    throw py::value_error(std::string(py::len(layers_) > 3 ? "too many" : "not enough") +
                          " values to unpack (expected 3, got " + std::to_string(py::len(layers_)) + ")");
  // Both are indexed by layer: can_frees[il] names the tensors that can be dropped once layer il
  // has run.
  py::object ir_layers = layers_[0], can_frees = layers_[1];
  py::dict quantizers, inputs_data_f;
  const bool gpu = truthy(th("cuda").attr("is_available")());
  py::object dev = py::str(gpu ? "cuda" : "cpu");
  // Left empty on a GPU. On the CPU it lives until run returns or throws, and then puts the old
  // BLAS count back; the environment variables and torch's own count are not reset.
  std::optional<BlasThreads> blas;
  if (!gpu) {
    py::object environ = own_attr("os").attr("environ");
    setitem(environ, py::str("OMP_NUM_THREADS"), py::str("8"));
    setitem(environ, py::str("MKL_NUM_THREADS"), py::str("8"));
    th("set_num_threads")(8);
    blas.emplace(8);  // the products too, while the model is quantized
  }
  py::object bar = py::module_::import("tqdm").attr("tqdm")(ir_layers, "desc"_a = "I Marlune ", "ncols"_a = 100);
  py::object quant_tab = self.attr("quant_tab");
  py::ssize_t il = 0;
  for (py::handle layer_h : bar) {
    py::object layer = py::reinterpret_borrow<py::object>(layer_h);
    py::object sess = own_attr("Session")(self.attr("ir"), layer);
    // Clears the list's reference so that a finished layer's memory can go, while the local
    // variable holds it for this pass. The slot is overwritten, not removed, so the iteration over
    // the same list keeps its place.
    setitem(ir_layers, py::int_(il), py::none());
    self.attr("_sess_input")(sess, inputs_data_f);
    py::object node = getitem(layer.attr("graph").attr("node"), py::int_(0));
    if (type_of(node) == "Conv") {
      py::tuple wb = self.attr("_get_w_b")(layer);
      py::object weight = th("from_numpy")(wb[1]);
      // Whether there is a bias is decided by its name in slot 5, not by the array in slot 4.
      py::object bias = truthy(wb[5]) ? th("from_numpy")(wb[4]) : py::object(py::none());
      py::object w_name = getitem(node.attr("input"), py::int_(1));
      auto p = conv_params(node, weight);
      // The table test is made here, not in conv_params. The name is checked first, so the entry
      // is read only if it exists.
      const bool listed = contains(quant_tab, w_name) && contains(getitem(quant_tab, w_name), py::str("qtype"));
      if (p && listed) {
        // A torch layer built just to carry the weight and its geometry into quantize. A weight of
        // shape (64, 32, 3, 3) gives 32 input and 64 output channels; the initial values are
        // replaced right after.
        py::object conv_layer =
            th("nn").attr("Conv2d")("in_channels"_a = dim(weight, 1) * p->groups, "out_channels"_a = dim(weight, 0),
                                    "kernel_size"_a = p->kernel_size, "stride"_a = p->stride,
                                    "padding"_a = p->padding, "dilation"_a = p->dilations, "groups"_a = p->groups,
                                    "bias"_a = !bias.is_none());
        conv_layer.attr("weight").attr("data") = weight;
        if (!bias.is_none()) conv_layer.attr("bias").attr("data") = bias;
        py::object inp = th("from_numpy")(getitem(inputs_data_f, getitem(node.attr("input"), py::int_(0))));
        self.attr("quantize")(conv_layer, inp, w_name, quantizers, dev, false);
      }
    }
    // Runs for each layer, convolution or not, with the session made before quantizing. The
    // integer weights go only to quantizers, so later layers are not calibrated on outputs
    // computed from them.
    self.attr("_sess_run")(sess, inputs_data_f);
    // Must follow the run, which reads and stores these tensors. Names not in the store are
    // skipped, as deleting them would raise KeyError.
    for (py::handle t : getitem(can_frees, py::int_(il)))
      if (contains(inputs_data_f, t) && PyObject_DelItem(inputs_data_f.ptr(), t.ptr()) != 0)
        throw py::error_already_set();
    ++il;
  }
  py::object get_min_max_from_scale_zp = from_import("vexa.api.quant_utils", "get_min_max_from_scale_zp");
  for (auto kv : quantizers) {
    py::object k = py::reinterpret_borrow<py::object>(kv.first);
    py::object v = py::reinterpret_borrow<py::object>(kv.second);
    if (!contains(quant_tab, k)) continue;
    py::object par = getitem(quant_tab, k);
    py::object scales = getitem(v, py::str("scales")), zeros = getitem(v, py::str("zeros"));
    setitem(par, py::str("scale"), scales.attr("tolist")());
    // -zero / scale, halves to even; 0 where the scale is 0
    py::object zp;
    {
      // A zero scale makes the division yield inf or nan. The warnings are silenced here, and the
      // where below replaces those elements with 0 before the cast to int32.
      py::object state = np("errstate")("divide"_a = "ignore", "invalid"_a = "ignore");
      state.attr("__enter__")();
      // The optimisation's grid is q * scale + zero, while the table wants scale * (q -
      // zero_point), hence the sign change. Scale 0.5 and zero -1.5 give 3; zero -1.25 gives 2.5,
      // which rounds to 2.
      py::object q = np("round")((-zeros) / scales);
      state.attr("__exit__")(py::none(), py::none(), py::none());
      zp = np("where")(eq(scales, py::int_(0)), 0, q).attr("astype")(np("int32")).attr("tolist")();
    }
    setitem(par, py::str("zero_point"), zp);
    // Set before the range is computed, since the call below reads scale, zero_point and qtype
    // back from the entry.
    setitem(par, py::str("qtype"), py::str(truthy(getitem(v, py::str("sym"))) ? "sym" : "asym"));
    py::tuple mm = get_min_max_from_scale_zp(getitem(par, py::str("scale")), getitem(par, py::str("zero_point")),
                                             getitem(par, py::str("dtype")), getitem(par, py::str("qtype")));
    setitem(par, py::str("min"), mm[0]);
    setitem(par, py::str("max"), mm[1]);
    setitem(par, py::str("w_int"), getitem(v, py::str("weights")));
    // The entry asked for groups but the weight could not be divided into them, so the table must
    // name the per-channel layout that its scales really have.
    if (starts_with(getitem(par, py::str("qmethod")), "group") && same_value(getitem(v, py::str("groupsize")), py::int_(-1)))
      setitem(par, py::str("qmethod"), py::str("channel"));
  }
  return py::int_(0);
}

}  // namespace

// run finds the four helper methods by the names given here, so renaming one means changing its
// lookup in run too. In return, a Python subclass can override a step.
void def_marlune(py::module_& m) {
  py::object cls = plain_class(m, "Marlune",
                               "Marlune(ir, param, quant_tab): the decoupled weight quantizer of a model; run() "
                               "writes the quantization of every single-group convolution's weight into quant_tab.");
  def_init(cls, &init, py::arg("ir"), py::arg("param"), py::arg("quant_tab"),
           "Keeps a copy of the graph, the configuration and the table, and the calibration paths.");
  def_method(cls, "_get_w_b", &get_w_b, py::arg("model"),
             "(weight record, weight array, weight name, bias record, bias array, bias name) of the layer's first "
             "node.");
  def_method(cls, "_sess_input", &sess_input, py::arg("sess"), py::arg("inputs_data_f"),
             "Loads the model inputs the session reads, stacked over the calibration samples.");
  def_method(cls, "_sess_run", &sess_run, py::arg("sess"), py::arg("inputs_data_f"),
             "Runs the session on every sample and stores its outputs, stacked.");
  def_method(cls, "quantize", &quantize_layer, py::arg("layer"), py::arg("inp"), py::arg("w_name"), py::arg("quantizers"),
             py::arg("dev"), py::arg("print_log"), "Quantizes one convolution's weight into quantizers[w_name].");
  def_method(cls, "run", &run, "Quantizes the model's convolution weights into the table; returns 0.");
}

}  // namespace vx::marlune
