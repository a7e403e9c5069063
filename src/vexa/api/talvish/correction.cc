// The layer walk of the bias correction.
//
// Two activation stores run over every calibration sample: `inputs_data_f`
// (float) and `inputs_data_q` (quantization-simulated).  At each layer whose
// first node reads exactly one quantized activation not handled yet (of an
// integer type, and not skipped), every Conv, ConvTranspose and Gemm layer
// that reads it with a bias is measured: float reference against the run with
// the fake-quantized input, weight and bias, and the mean difference of each
// output channel goes into the bias.  Then every session of the step whose
// simulated outputs are not stored yet runs on the quantized path, and the
// activations that no later layer reads are released.
#include "layer_feed.h"
#include "talvish.h"

namespace vx::talvish {

namespace {

bool corrected_type(const std::string& dtype) { return dtype == "int4" || dtype == "int8" || dtype == "int16"; }

struct Walk : quant::LayerWalk {
  py::object ir_orig;

  void correct_readers(size_t il, py::object t, py::list sesses, py::list ids);
  void correct_layer(py::object sess, size_t sid, py::object t, py::object i_par);
  void quantized_step(py::list sesses, py::list ids);
};

// One tensor: its readers get sessions, then each Conv, ConvTranspose and
// Gemm reader with a bias is corrected.
void Walk::correct_readers(size_t il, py::object t, py::list sesses, py::list ids) {
  py::object i_par = tab[t];
  for (py::handle id : next_ids[t]) {
    const size_t i = layer_id(id);
    if (i == il) continue;
    py::object sess = own_attr("Session")(ir, layer(i));
    if (feed(sess)) {
      sesses.append(sess);
      ids.append(py::int_(i));
    }
  }
  const std::string dtype = quant::effective_dtype(i_par);
  const bool skip = truthy(self.attr("_can_skip")(t, sesses, ids, ir_layers, next_ids));
  if (!corrected_type(dtype) || skip) return;
  for (size_t k = 0; k < py::len(sesses); ++k) correct_layer(sesses[k], layer_id(ids[k]), t, i_par);
}

void Walk::correct_layer(py::object sess, size_t sid, py::object t, py::object i_par) {
  py::object sess_layer = layer(sid);
  py::object nod = layer_node(sess_layer);
  if (!weighted(nod)) return;
  py::tuple found = self.attr("_get_w_b")(sess_layer);
  if (py::len(found) != 6) throw py::value_error(fmt("_get_w_b gave {} values, six expected", py::len(found)));
  py::object w = found[0], w_np = found[1], w_name = found[2], b = found[3], b_np = found[4], b_name = found[5];
  if (!(truthy(w) && truthy(b) && truthy(sess))) return;  // no bias: nothing to correct
  py::object w_par = tab[w_name];
  py::object fake_tensor = own_attr("fake_tensor");
  const bool is_layer = truthy(self.attr("is_layer"));

  // The quantized run reads the fake-quantized tensor and the simulated
  // activations; the float reference reads the float activations in layer
  // mode, else the same arrays as the quantized run.
  py::dict input_feed, input_feed_f;
  py::object inp_q = fake_tensor(q[t], i_par);
  for (py::handle d : sess.attr("get_inputs")()) {
    py::object nm = d.attr("name");
    input_feed[nm] = nm.equal(t) ? inp_q : py::object(q[nm]);
    input_feed_f[nm] = is_layer ? py::object(f[nm]) : py::object(input_feed[nm]);
  }
  py::object out_f = self.attr("_sess_run")(sess, input_feed_f, "quant"_a = false);
  py::dict wb_feeds;
  wb_feeds[w_name] = fake_tensor(w_np, w_par, nod, ir);
  py::dict q_tab = self.attr("_copy_node_tab")(nod);
  own_attr("cal_bias")(ir, nod, q_tab);
  wb_feeds[b_name] = fake_tensor(b_np, q_tab[b_name], nod, ir);
  for (auto kv : wb_feeds) input_feed[kv.first] = kv.second;
  py::object out = self.attr("_sess_run")(sess, input_feed, py::list(wb_feeds.attr("keys")()));

  // The layer output's channel axis is 1; samples run one by one carry their
  // own batch axis after the sample axis, which moves it to 2.  The mean of a
  // channel's difference is taken over every other axis, as the difference
  // of the two means in double precision.
  py::module_ numpy = np();
  py::object ref = at(out_f, 0), got = at(out, 0);
  const int axis = self.attr("batch_size").cast<int64_t>() == 0 ? 1 : 2;
  const auto shape = ref.attr("shape").cast<std::vector<int64_t>>();
  const auto b_shape = b_np.attr("shape").cast<std::vector<int64_t>>();
  if (static_cast<int>(shape.size()) <= axis || !got.attr("shape").equal(ref.attr("shape")) ||
      b_shape.size() != 1 || b_shape[0] != shape[axis] || ref.attr("size").cast<int64_t>() == 0)
    return;  // the output's channels are not the bias's: not corrected
  py::list others;
  for (int k = 0; k < static_cast<int>(shape.size()); ++k)
    if (k != axis) others.append(k);
  py::tuple over(others);
  auto channel_means = [&](py::object a) { return a.attr("mean")("axis"_a = over, "dtype"_a = numpy.attr("float64")); };
  py::object means = numpy.attr("subtract")(channel_means(ref), channel_means(got));
  b_np[py::ellipsis()] = numpy.attr("add")(b_np, means);
  ir_orig.attr("set_const")(b_name, b_np);
  if (is_layer) ir.attr("set_const")(b_name, b_np);
}

// Every session of the step whose simulated outputs are not stored yet runs
// once on the quantized path with its fake-quantized weight and bias.
void Walk::quantized_step(py::list sesses, py::list ids) {
  for (size_t k = 0; k < py::len(sesses); ++k) {
    const size_t sid = layer_id(ids[k]);
    py::object sess = sesses[k];
    if (visited[sid] || sess.is_none()) continue;
    py::dict input_feed;
    for (py::handle d : sess.attr("get_inputs")()) {
      py::object nm = d.attr("name");
      input_feed[nm] = q[nm];
    }
    py::dict wb_feed = self.attr("_gen_best_wb")(layer(sid));
    for (auto kv : wb_feed) input_feed[kv.first] = kv.second;
    py::object out = self.attr("_sess_run")(sess, input_feed, py::list(wb_feed.attr("keys")()));
    quant::store_outputs(sess, out, q);
    visited[sid] = true;
  }
}

}  // namespace

int correct(py::object self) {
  Walk w;
  w.self = self;
  w.ir = self.attr("ir");
  w.ir_orig = self.attr("ir_orig");
  w.tab = self.attr("quant_tab");
  w.input_paths = own_attr("get_input_paths")(self.attr("param")["inputs_meta"]["dataset"]);
  const py::ssize_t n_lines = py::len(w.input_paths);
  if (!truthy(w.ir.attr("expand_batch")(n_lines))) self.attr("batch_size") = n_lines;
  w.split_layers();
  const size_t n_layers = w.visited.size();

  py::object pbar = import("tqdm").attr("tqdm")(w.ir_layers, "desc"_a = "I IBC       ", "ncols"_a = 100);
  py::object consts = w.ir.attr("consts");
  size_t il = 0;
  for (py::handle layer : pbar) {
    if (il >= n_layers) throw py::index_error("the progress bar yielded more layers than the walk holds");
    py::list inputs;
    py::object node = layer_node(layer);
    py::object names = node.attr("input");
    for (py::handle t : names) {
      if (contains(consts, t) || !contains(w.tab, t)) continue;
      if (!truthy(w.adjusted[t])) inputs.append(t);
    }
    py::list sesses, ids;
    sesses.append(py::none());
    ids.append(py::int_(il));
    if (py::len(inputs) > 0 || !w.visited[il]) {
      sesses[0] = own_attr("Session")(w.ir, layer);
      w.feed(sesses[0]);
    }
    if (py::len(inputs) == 1) w.correct_readers(il, inputs[0], sesses, ids);
    w.quantized_step(sesses, ids);
    for (py::handle t : inputs) w.adjusted[t] = true;
    for (py::handle t : at(w.can_frees, static_cast<py::ssize_t>(il))) {
      if (!w.f.contains(t)) continue;
      w.f.attr("__delitem__")(t);
      w.q.attr("__delitem__")(t);
    }
    if (il + 1 == n_layers) pbar.attr("set_description")("IBC");
    ++il;
  }
  quant::empty_scales(w.tab);
  return 0;
}

}  // namespace vx::talvish
