/*
 * Feeds single-layer sessions from two activation stores, one for the float path and one for the
 * quantized path. An input is taken from the float store or, for a model input, loaded from the
 * calibration files into both stores; the session then runs without simulated quantization and its
 * outputs join the float store, where later layers find them. Layers therefore have to be fed in
 * an order that produces a tensor before it is read. LayerWalk holds the stores and progress marks
 * of such a walk and calls back into the owner's bound methods, so a replacement on the Python
 * side takes effect.
 */
#include "layer_feed.h"

#include "lookup.h"
#include "module_support.h"
#include "samples.h"

namespace vx::quant {

// An entry with dtype "int8", qmode "replace" and qmode_dtype "float16" gives "float16"; with
// another qmode, or none, it gives "int8".
std::string effective_dtype(py::handle entry) {
  py::object e = py::reinterpret_borrow<py::object>(entry);
  if (contains(e, py::str("qmode")) && py::str("replace").equal(e["qmode"]))
    return py::str(e["qmode_dtype"]).cast<std::string>();
  return py::str(e["dtype"]).cast<std::string>();
}

void empty_scales(py::handle tab) {
  for (py::handle e : tab.attr("values")()) {
    py::object entry = py::reinterpret_borrow<py::object>(e);
    // A missing key reads as None and counts as empty. The lists are replaced, not cleared in
    // place, because one-level copies of the entry share them and must keep their values.
    if (truthy(entry.attr("get")("scale")) || truthy(entry.attr("get")("zero_point"))) {
      entry["scale"] = py::list();
      entry["zero_point"] = py::list();
    }
  }
}

py::dict copy_node_tab(py::handle self, py::handle node) {
  py::object tab = self.attr("quant_tab");
  py::dict out;
  for (py::handle name : node.attr("input")) {
    // Assigning a key in the copy leaves the table untouched, but nested values such as the scale
    // list are still shared with it.
    if (contains(tab, name)) out[name] = tab[name].attr("copy")();
  }
  return out;
}

py::object sess_run(py::handle home, py::handle self, py::object sess, py::object inputs, py::object wb_names,
                    bool quant) {
  if (quant) {
    py::object tab = self.attr("quant_tab");
    py::object ir = self.attr("ir");
    py::object simu = home.attr("simu_symmetric");
    // The values are replaced in the caller's own dictionary; its keys stay.
    for (py::handle name : py::list(inputs)) {
      if (contains(tab, name)) inputs[name] = simu(inputs[name], ir, tab[name], sess);
    }
  }
  const auto batch_size = self.attr("batch_size").cast<py::ssize_t>();
  py::object run = sess.attr("run");
  // At 0 the arrays already stack all samples along the first axis, so a single run covers them.
  if (batch_size == 0) return run(inputs);
  py::object empty = np().attr("empty");
  py::list outputs;
  py::list names(inputs);
  std::vector<bool> whole;
  for (py::handle name : names) whole.push_back(contains(wb_names, name));
  for (py::ssize_t i = 0; i < batch_size; ++i) {
    py::dict feed;
    for (size_t k = 0; k < whole.size(); ++k) {
      py::object arr = inputs[names[k]];
      // Sample i still has its own batch axis here, so (50, 1, 3, 8, 8) feeds (1, 3, 8, 8).
      // Weights and biases have no sample axis and go in uncut.
      feed[names[k]] = whole[k] ? arr : at(arr, i);
    }
    py::list outs(run(feed));
    // Output shapes are known only after the first run. With 50 samples, an output of (1, 64, 20,
    // 20) gets an array of (50, 1, 64, 20, 20), uninitialized until each run fills its own row.
    if (i == 0) {
      for (py::handle o : outs) {
        py::tuple shape = stacked_shape(batch_size, o.attr("shape"), true);
        outputs.append(empty("shape"_a = shape, "dtype"_a = o.attr("dtype")));
      }
    }
    // A differing count would index past the list or leave rows of uninitialized memory.
    if (py::len(outs) != py::len(outputs))
      throw py::value_error(fmt("a per-sample run gave {} outputs, the first gave {}", py::len(outs),
                                py::len(outputs)));
    for (size_t j = 0; j < py::len(outs); ++j) outputs[j][py::int_(i)] = outs[j];
  }
  return outputs;
}

bool update_inputs_data(py::handle home, py::handle self, py::object sess, py::object inputs_data_f,
                        py::object inputs_data_q, py::object input_paths) {
  py::object tab = self.attr("quant_tab");
  py::object model_inputs = self.attr("ir").attr("inputs");
  const bool keep_batch = self.attr("batch_size").cast<py::ssize_t>() != 0;
  py::dict feed;
  for (py::handle inp : sess.attr("get_inputs")()) {
    py::object name = inp.attr("name");
    // A missing entry becomes None and is still passed to the preprocessing as an argument, unlike
    // the float stack's nullopt, which passes none.
    py::object entry = contains(tab, name) ? py::object(tab[name]) : py::object(py::none());
    if (!contains(inputs_data_f, name)) {
      // Inputs loaded before the miss stay in both stores, so a later call finds them there.
      if (!contains(model_inputs, name)) return false;
      InputSamples in{home.attr("get_input_img"), home.attr("preprocess_input"),
                      self.attr("param")["inputs_meta"]["attrs"][name]};
      stack_samples(in, name, input_paths, in.attrs["shape"], keep_batch,
                    {{std::nullopt, inputs_data_f}, {entry, inputs_data_q}});
    }
    feed[name] = inputs_data_f[name];
  }
  // With quant off the feed values are not replaced, so the stored float arrays go in as they are.
  store_outputs(sess, self.attr("_sess_run")(sess, feed, "quant"_a = false), inputs_data_f);
  return true;
}

void LayerWalk::split_layers() {
  py::tuple three(ir.attr("create_ir_layers")("fuse_op"_a = true, "quant_tab"_a = tab));
  if (py::len(three) != 3)
    throw py::value_error(fmt("create_ir_layers gave {} values, three expected", py::len(three)));
  ir_layers = three[0];
  can_frees = three[1];
  next_ids = three[2];
  // Sized to the layer count, which layer_id also uses as its upper bound, so this must run before
  // ids are checked.
  visited.assign(py::len(ir_layers), false);
  for (py::handle k : next_ids) adjusted[k] = false;
}

size_t LayerWalk::layer_id(py::handle id) const {
  auto v = as<int64_t>(id);
  // The negative test comes before the cast, which would turn -1 into a huge index. Python
  // indexing would instead take -1 as the last layer. With 5 layers, 0 to 4 pass.
  if (!v || *v < 0 || static_cast<size_t>(*v) >= visited.size())
    throw py::index_error(fmt("layer id {} is not one of the {} layers", id, visited.size()));
  return static_cast<size_t>(*v);
}

py::object LayerWalk::layer(size_t id) const { return at(ir_layers, static_cast<py::ssize_t>(id)); }

bool LayerWalk::feed(py::handle sess) const {
  // The method is const, yet f and q are filled: the callee receives references to the same
  // dictionaries.
  return truthy(self.attr("_update_inputs_data")(sess, f, q, input_paths));
}

void store_outputs(py::handle sess, py::handle outputs, py::object into) {
  py::list described(sess.attr("get_outputs")());
  size_t j = 0;
  for (py::handle o : outputs) {
    // Only a surplus is an error; with fewer outputs than descriptors the remaining names are not
    // stored.
    if (j >= py::len(described))
      throw py::value_error(fmt("the session gave more outputs than the {} it describes", py::len(described)));
    into[described[j].attr("name")] = o;
    ++j;
  }
}

void def_copy_node_tab(py::handle cls) {
  def_method(
      cls, "_copy_node_tab", [](py::object self, py::object node) { return copy_node_tab(self, node); },
      py::arg("node"), "The node's inputs that have a table entry, each with a one-level copy of its entry.");
}

void def_sess_run(py::handle cls, py::module_ home) {
  // One default list, made here and shared by every call that omits it; only read.
  def_method(
      cls, "_sess_run",
      [home](py::object self, py::object sess, py::object inputs, py::object wb_names, py::object quant) {
        return sess_run(home, self, sess, inputs, wb_names, truthy(quant));
      },
      py::arg("sess"), py::arg("inputs"), py::arg("wb_names") = py::list(), py::arg("quant") = true,
      "Runs the layer session over every calibration sample (once, or sample by sample when batch_size is set); "
      "with quant, feed values that have a table entry are first replaced by their simulated quantization.");
}

void def_update_inputs_data(py::handle cls, py::module_ home) {
  def_method(
      cls, "_update_inputs_data",
      [home](py::object self, py::object sess, py::object inputs_data_f, py::object inputs_data_q,
             py::object input_paths) {
        return update_inputs_data(home, self, sess, inputs_data_f, inputs_data_q, input_paths);
      },
      py::arg("sess"), py::arg("inputs_data_f"), py::arg("inputs_data_q"), py::arg("input_paths"),
      "Feeds a new layer session (stored tensors, or model inputs loaded from the calibration files on both "
      "paths), runs it on the float path and stores its outputs; False when an input cannot be found.");
}

}  // namespace vx::quant
