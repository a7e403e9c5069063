// The accuracy path: every layer run with float and with fake-quantized
// constants, and the int8 tensors whose result strays too far from float
// moved to float16, where float16 carries their float result.
#include <cmath>

#include "pellora.h"
#include "samples.h"

namespace vx::pellora {

namespace {

// Gives the number of samples that one input array holds for sample-by-sample runs. An attribute
// that yields no value counts as 1, which sends get_inputs and infer_by_sess down their unbatched
// branches.
int64_t expand_batch_size(py::handle ir) {
  auto n = as<int64_t>(ir.attr("expand_batch_size"));
  return n ? *n : 1;
}

// Puts the arrays of `bak` back as the graph's constants.
void restore(py::handle ir, py::dict bak) {
  // Needed after a failed swap and after a successful one alike, since fake_weight_bias writes
  // into the graph that later layers also read.
  for (auto kv : bak) ir.attr("set_const")(kv.first, kv.second);
}

// _calc_err puts a text such as "q_inf" where a measure is undefined, so a value has to pass this
// test before it is cast to double. NumPy's float64 passes because it derives from Python's float.
bool is_number(py::handle v) { return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()); }

// Whether float16 can carry the tensor's float result: `_calc_err`'s measures
// of the result against its own float16 form pass the pass test.  A form
// that float16 turns into zeros or infinities gets a state text and fails.
bool survives_float16(py::handle tensor, py::handle f_map, double cos_thresh, bool with_euc, double euc_thresh) {
  py::module_ numpy = np();
  py::object f = py::reinterpret_borrow<py::object>(f_map)[tensor];
  // Values beyond 65504 become infinity in float16 and tiny ones become zero. Both outcomes are
  // judged below, so NumPy's warnings about them are silenced. The context manager is entered by
  // hand and must be left on the error path too, or the setting would outlast this call.
  py::object quiet = numpy.attr("errstate")("over"_a = "ignore", "under"_a = "ignore");
  quiet.attr("__enter__")();
  py::object half;
  try {
    half = numpy.attr("asarray")(f).attr("astype")(numpy.attr("float16"));
  } catch (...) {
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  quiet.attr("__exit__")(py::none(), py::none(), py::none());
  py::dict float_map, half_map;
  float_map[tensor] = f;
  half_map[tensor] = half;
  // _calc_err wants two quantized maps, so the float16 form is given twice and only index 0 is
  // read. For a tensor holding 70000, the float16 form holds infinity, the cosine becomes the text
  // "q_inf", and the function returns false.
  py::tuple err = own_attr("_calc_err")(tensor, float_map, half_map, half_map);
  py::object c0 = at(err[0], 0), e0 = at(err[1], 0);
  if (!is_number(c0)) return false;
  // The comparison is strict, as in adjust_accuracy's pass test: a cosine equal to the threshold
  // does not pass.
  if (!(c0.cast<double>() > cos_thresh)) return false;
  return !with_euc || (is_number(e0) && e0.cast<double>() < euc_thresh);
}

}  // namespace

// A list of inputs is indexed by position and a dict by tensor name; other containers raise a type
// error. cal_feature_map calls this twice per model input, once with fake set and once without, to
// start the quantized and the float chain from the same sample.
py::object get_inputs(py::object self, py::object inputs, py::object inputs_pass_through, py::object s_layout,
                      py::object i, py::object inp_name, py::object inp_shape, py::object fake) {
  py::object ir = self.attr("ir"), tab = self.attr("quant_tab");
  py::object element;
  if (PyList_Check(inputs.ptr())) {
    element = inputs[i];
  } else if (PyDict_Check(inputs.ptr())) {
    element = inputs[inp_name];
  } else {
    own_attr("vexaLog").attr("e")("Not support inputs type!");
    throw py::type_error("Not support inputs type!");
  }
  // A nonzero pass-through flag hands the caller's element back as it is, with no image loading,
  // preprocessing or quantization.
  if (!py::int_(0).equal(inputs_pass_through[i])) return element;
  // The entry stays None on the float path and for an input without a table entry; the
  // quantization steps below are then skipped.
  py::object entry = (truthy(fake) && contains(tab, inp_name)) ? py::object(tab[inp_name]) : py::object(py::none());
  py::object attr = self.attr("param")["inputs_meta"]["attrs"][inp_name];
  const int64_t batch = expand_batch_size(ir);
  quant::InputSamples in{own_attr("get_input_img"), own_attr("preprocess_input"), attr};
  py::object arr = in.image(element, s_layout[i], inp_shape, py::object(ir.attr("expand_batch_size")));
  arr = in.preprocess(arr, entry);
  // The extra axis keeps a batch dimension of 1 once infer_by_sess picks out one sample. With a
  // batch of 4, an array of shape (4, 3, 224, 224) becomes (4, 1, 3, 224, 224), and index k yields
  // (1, 3, 224, 224).
  if (batch > 1) arr = np().attr("expand_dims")(arr, 1);
  if (!entry.is_none() && truthy(entry)) {
    py::object dtype = attr["dtype"];
    // Both branches hand over float values that carry the quantization error. An input declared
    // int8 or uint8 gets there by dequantizing, other types by fake quantization.
    if (py::str("int8").equal(dtype) || py::str("uint8").equal(dtype))
      arr = own_attr("dequant_tensor")(arr, entry, "float32", dtype);
    else
      arr = own_attr("fake_tensor")(arr, entry, "ir"_a = ir, "can_dump"_a = true);
  }
  return arr;
}

// The feature map is both source and destination: it must already hold every input of the session,
// and the outputs are added under their own names, where the next layer's run finds them.
void infer_by_sess(py::object self, py::object sess, py::object feature_map, py::object fake, py::object can_dump) {
  py::object ir = self.attr("ir"), tab = self.attr("quant_tab");
  const bool quantized = truthy(fake);
  py::dict feed;
  for (py::handle d : sess.attr("get_inputs")()) {
    py::object tensor = d.attr("name");
    if (quantized && contains(tab, tensor))
      feed[tensor] = own_attr("simu_symmetric")(feature_map[tensor], ir, tab[tensor], sess);
    else
      feed[tensor] = feature_map[tensor];
  }
  const int64_t batch = expand_batch_size(ir);
  py::object run = sess.attr("run");
  py::list outs;
  if (batch <= 1) {
    outs = py::list(run(feed, py::none(), quantized ? tab : py::object(py::dict())));
  } else {
    // The session takes one sample at a time, so each feed is sliced along its first axis and the
    // results are gathered again along a new first axis.
    for (int64_t k = 0; k < batch; ++k) {
      py::dict one;
      for (auto kv : feed) one[kv.first] = py::reinterpret_borrow<py::object>(kv.second)[py::int_(k)];
      py::list got(run(one, py::none(), quantized ? tab : py::object(py::dict())));
      // The first run reveals the output shapes and types. The arrays start uninitialized, and the
      // runs for k = 0 to batch - 1 fill one slice each.
      if (k == 0) {
        for (py::handle o : got) {
          py::list shape;
          shape.append(batch);
          for (py::handle s : o.attr("shape")) shape.append(s);
          outs.append(np().attr("empty")(py::tuple(shape), "dtype"_a = o.attr("dtype")));
        }
      }
      if (py::len(got) != py::len(outs))
        throw py::value_error(fmt("a per-sample run gave {} outputs, the first gave {}", py::len(got), py::len(outs)));
      for (size_t j = 0; j < py::len(got); ++j) outs[j][py::int_(k)] = got[j];
    }
  }
  py::list described(sess.attr("get_outputs")());
  // Outputs are paired with their names by position, so a surplus output would have no name to be
  // stored under.
  if (py::len(outs) > py::len(described)) throw py::value_error("a session gave more outputs than it describes");
  for (size_t j = 0; j < py::len(outs); ++j) {
    py::object tensor = described[j].attr("name");
    // A tensor already in the map keeps its value; a later session does not overwrite it.
    if (contains(feature_map, tensor)) continue;
    if (quantized && contains(tab, tensor))
      feature_map[tensor] = own_attr("fake_tensor")(outs[j], tab[tensor], "ir"_a = ir, "can_dump"_a = can_dump);
    else
      feature_map[tensor] = own_attr("fake_tensor")(outs[j], py::none(), "can_dump"_a = can_dump);
  }
}

// Prepares the inputs of three runs and then makes them. Inputs that are not model inputs must
// have been left in the maps by earlier layers, so layers have to be visited in graph order.
void cal_feature_map(py::object self, py::object q_sess, py::object f_sess, py::object input_paths,
                     py::object f_feature_map, py::object fake_feature_map, py::object fake_feature_map_f_in) {
  py::object ir = self.attr("ir"), tab = self.attr("quant_tab");
  const size_t n_input = py::len(input_paths);
  py::list pass_through, layouts;
  for (size_t k = 0; k < n_input; ++k) {
    pass_through.append(0);
    layouts.append("nchw");
  }
  py::object model_inputs = ir.attr("inputs");
  py::object get = self.attr("_get_inputs");
  for (py::handle d : q_sess.attr("get_inputs")()) {
    py::object tensor = d.attr("name"), shape = d.attr("shape");
    const bool model_input = contains(model_inputs, tensor);
    if (model_input) {
      py::object idx = self.attr("param")["inputs_meta"]["attrs"][tensor]["idx"];
      fake_feature_map[tensor] = get(input_paths, pass_through, layouts, idx, tensor, shape, true);
      f_feature_map[tensor] = get(input_paths, pass_through, layouts, idx, tensor, shape, false);
    }
    // The third map isolates the error of this layer. Its quantized inputs are made afresh from
    // the float results, so errors gathered in earlier layers do not enter, whereas
    // fake_feature_map carries them along.
    if (!contains(tab, tensor))
      fake_feature_map_f_in[tensor] = f_feature_map[tensor];
    else if (model_input)
      fake_feature_map_f_in[tensor] = fake_feature_map[tensor];
    else
      fake_feature_map_f_in[tensor] = own_attr("fake_tensor")(f_feature_map[tensor], tab[tensor]);
  }
  py::object infer = self.attr("_infer_by_sess");
  infer(f_sess, f_feature_map, false);
  infer(q_sess, fake_feature_map, true);
  infer(q_sess, fake_feature_map_f_in, true);
}

// Every constant of the layer that has an entry takes its fake-quantized
// value, once per node that reads it.  When a step fails, the constants
// replaced so far are put back before the error goes on.
py::dict fake_weight_bias(py::object self, py::object model, py::object quant_tab) {
  py::object ir = self.attr("ir");
  py::dict bak;
  try {
    py::object nodes = model.attr("graph").attr("node");
    py::object records = model.attr("graph").attr("initializer");
    for (py::handle node : nodes) {
      py::object ins = node.attr("input");
      for (py::handle init : records) {
        py::object tensor = init.attr("name");
        if (!contains(ins, tensor) || !contains(quant_tab, tensor)) continue;
        py::object arr = ir.attr("get_array")(init);
        if (arr.attr("size").cast<int64_t>() == 0) {
          own_attr("vexaLog").attr("w")(py::str("The size of constant '{}' of the '{}'({}) node is zero!")
                                        .format(tensor, node.attr("name"), node.attr("op_type")));
          continue;
        }
        // Only the first array is kept. When two nodes read the same constant, the second pass
        // meets a value that was already replaced, and saving that one would lose the original.
        if (!bak.contains(tensor)) bak[tensor] = arr;
        ir.attr("set_array")(init, own_attr("fake_tensor")(arr, quant_tab[tensor], node, ir));
      }
    }
  } catch (...) {
    restore(ir, bak);
    throw;
  }
  return bak;
}

// Walks the layers in order, compares the quantized chain with float and records the tensors to be
// raised in adjust_cgf. The quantization table is only read here; run applies the record
// afterwards.
void adjust_accuracy(py::object self) {
  py::object ir = self.attr("ir");
  py::dict f_map, fake_map, f_in_map;
  py::list ir_layers(ir_layers_of(ir)[0]);
  py::object input_paths = at(own_attr("get_input_paths")(self.attr("param")["inputs_meta"]["dataset"]), 0);
  py::object pbar = progress(ir_layers, "I Adjust Accuracy ");
  py::object layers = self.attr("adjust_cgf")["custom_quantize_layers"];
  py::ssize_t i = 0;
  for (py::handle layer_h : pbar) {
    py::object layer = py::reinterpret_borrow<py::object>(layer_h);
    py::object tab = self.attr("quant_tab");
    // The order matters: the float session is built on the original constants, the quantized one
    // while the fake-quantized constants are in place, and the originals return before either
    // session runs.
    py::object f_sess = own_attr("Session")(ir, layer);
    py::dict bak = self.attr("_fake_weight_bias")(layer, tab);
    py::object q_sess;
    try {
      q_sess = own_attr("Session")(ir, layer);
    } catch (...) {
      restore(ir, bak);
      throw;
    }
    restore(ir, bak);
    // Drops the list's reference to the layer, so that finished layers need not stay in memory
    // until the loop ends.
    ir_layers[i] = py::none();
    py::object graph_nodes = ir.attr("node");
    if (i >= static_cast<py::ssize_t>(py::len(graph_nodes)))
      throw py::index_error(fmt("layer {} has no node in the graph's {} nodes", i, py::len(graph_nodes)));
    py::object node = at(graph_nodes, i);
    self.attr("_cal_feature_map")(q_sess, f_sess, input_paths, f_map, fake_map, f_in_map);
    if (type_of(node) == "exDataConvert") {
      // The counter indexes the layers, the graph nodes and can_frees together, so it has to
      // advance on this early exit as well.
      ++i;
      continue;
    }
    py::object model_inputs = ir.attr("inputs"), model_outputs = ir.attr("outputs");
    const double cos_thresh = self.attr("cos_thresh").cast<double>();
    py::object euc_thresh_obj = self.attr("euc_thresh");
    const bool with_euc = !euc_thresh_obj.is_none();
    const double euc_thresh = with_euc ? euc_thresh_obj.cast<double>() : 0.0;
    py::object level = own_attr("LEVEL");
    // The map also holds results of earlier layers that are still needed, so those are measured
    // again here.
    for (py::handle k : py::list(fake_map)) {
      if (!contains(tab, k)) continue;
      if (contains(model_inputs, k) || contains(model_outputs, k)) continue;
      py::tuple err = own_attr("_calc_err")(k, f_map, fake_map, f_in_map);
      // Index 0 is the result along the quantized chain, and it alone decides. A state text in its
      // place leaves the tensor's type unchanged.
      py::object c0 = at(err[0], 0);
      if (!is_number(c0)) continue;
      const double cos = c0.cast<double>();
      py::object e0 = at(err[1], 0);
      auto fails = [&] { return cos < cos_thresh || (with_euc && e0.cast<double>() > euc_thresh); };
      // With a threshold of 0.98 and no euclidean limit, 0.99 passes here and 0.95 goes on to the
      // ladder. Exactly 0.98 neither passes nor fails, so the loop below does not start and
      // nothing is recorded.
      if (cos > cos_thresh && (!with_euc || e0.cast<double>() < euc_thresh)) continue;
      py::object dtype = tab[k]["dtype"];
      if (py::str("float16").equal(dtype)) continue;
      if (!contains(level, dtype)) continue;
      // An int8 tensor starts at index 0, steps to 1, finds float16 and is recorded if its float
      // result survives there. The measures do not change inside the loop, so once entered it ends
      // through a break. Types outside LEVEL, such as int16, were skipped above.
      auto q_level = level.attr("index")(dtype).cast<py::ssize_t>();
      while (fails()) {
        ++q_level;
        if (q_level >= static_cast<py::ssize_t>(py::len(level))) break;
        if (py::str("float16").equal(at(level, q_level))) {
          // A result that float16 cannot carry keeps its type.
          if (survives_float16(k, f_map, cos_thresh, with_euc, euc_thresh)) layers[k] = "float16";
          break;
        }
      }
    }
    // Entries listed for this layer are removed from all three maps to bound memory. A listed name
    // may be missing from a map, hence the test before deletion.
    for (py::handle t : at(ir.attr("can_frees"), i)) {
      for (py::dict m : {f_map, fake_map, f_in_map})
        if (m.contains(t)) PyDict_DelItem(m.ptr(), t.ptr());
    }
    ++i;
  }
}

}  // namespace vx::pellora
