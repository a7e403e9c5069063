// The layer walk of the range search and the worker thread that runs it.
//
// The walk carries every activation of every calibration sample twice:
// `inputs_data_f` (float) and `inputs_data_q` (quantization-simulated).  At each
// layer, the first node's inputs that are quantized activations not handled
// yet get their clip factor: one such tensor is scored on the simulated
// outputs of every layer that reads it (their weights searched first), several
// are each scored on their own values.  Then every session of the layer that
// has not produced its simulated outputs yet runs once with them, and the
// activations that no later layer reads are released.
#include <limits>

#include "dorvane.h"
#include "worker.h"

namespace vx::dorvane {

namespace {

const char* const kCacheFile = "check_mmse_tab.pkl";

py::object entry_or_none(py::handle tab, py::handle key) {
  if (contains(tab, key)) return py::reinterpret_borrow<py::object>(tab)[key];
  return py::none();
}

bool searched(const std::string& dtype) { return dtype == "int8" || dtype == "int16"; }

// A new list with the items of `seq` (py::list(x) would hand back x itself).
py::list copy_list(py::handle seq) {
  PyObject* l = PySequence_List(seq.ptr());
  if (!l) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(l);
}

struct Walk : quant::LayerWalk {
  py::object pbar;
  py::object i_name = py::none(), i_par = py::none();

  py::object session(size_t id) const { return own_attr("Session")(ir, layer(id), "forbit_release"_a = true); }
  void describe(const std::string& text) const {
    if (flag("DEBUG_TQDM_MORE")) pbar.attr("set_description")(text);
  }

  // Runs `sess` on the simulated activations, `inp` standing in for `t`, with
  // the weight feed merged in; the outputs go into `outputs` by name.
  void run_candidate(py::handle sess, py::handle t, py::handle inp, py::dict wb_feed, py::dict outputs) const {
    py::dict feed;
    for (py::handle d : sess.attr("get_inputs")()) {
      py::object nm = d.attr("name");
      feed[nm] = nm.equal(t) ? py::reinterpret_borrow<py::object>(inp) : py::object(q[nm]);
    }
    for (auto kv : wb_feed) feed[kv.first] = kv.second;
    quant::store_outputs(sess, self.attr("_sess_run")(sess, feed, py::list(wb_feed.attr("keys")())), outputs);
  }

  void single_search(size_t il, py::object t, py::list sesses, py::list ids);
  void per_tensor_search(size_t il, py::list inputs);
  void quantized_step(py::list sesses, py::list ids);
};

// One tensor, scored on the outputs of every layer that reads it.
void Walk::single_search(size_t il, py::object t, py::list sesses, py::list ids) {
  py::object cal_scale_zp = own_attr("cal_scale_zp"), fake_tensor = own_attr("fake_tensor");
  i_name = t;
  i_par = tab[t];
  cal_scale_zp(ir, i_par);
  for (py::handle id : next_ids[t]) {
    const size_t i = layer_id(id);
    if (i == il) continue;
    py::object sess = session(i);
    if (feed(sess)) {
      sesses.append(sess);
      ids.append(py::int_(i));
    }
  }
  const std::string dtype = effective_dtype(i_par);
  const bool skip = truthy(self.attr("_can_skip")(t, sesses, ids, ir_layers, next_ids));
  if (!searched(dtype) || skip) return;

  py::list wb_feeds;
  for (size_t k = 0; k < py::len(sesses); ++k)
    wb_feeds.append(self.attr("_gen_best_wb")(layer(layer_id(ids[k])), sesses[k], f, q, t, i_par, pbar));

  py::object par = i_par;
  const double span = at(par["max"], 0).cast<double>() - at(par["min"], 0).cast<double>();
  const double ori = at(par["ori_max"], 0).cast<double>() - at(par["ori_min"], 0).cast<double>();
  const int passes = span <= ori * 0.9 ? 2 : 1;
  py::dict trial = par.attr("copy")();  // i_par_: both passes quantize with it
  py::object calc_mse = self.attr("_calc_mse");
  double best_err = std::numeric_limits<double>::infinity();
  py::dict best;
  best["cos"] = best_err;
  const auto n_iter = self.attr("n_iter_a").cast<int64_t>();
  for (int pass = 0; pass < passes; ++pass) {
    if (pass == 1) {  // from the unclipped range; the copy gets lists of its own
      trial["min"] = copy_list(trial["ori_min"]);
      trial["max"] = copy_list(trial["ori_max"]);
      cal_scale_zp(ir, trial);
    }
    for (int64_t it = 0; it < n_iter; ++it) {
      describe(fmt("Dorvane ({}{:2}%)", pass == 0 ? "a" : "n", percent(it, n_iter)));
      const double sa = clip_factor(it, n_iter);
      py::object inp_q = fake_tensor(q[t], trial, "a"_a = sa);
      py::dict outputs;
      for (size_t k = 0; k < py::len(sesses); ++k) run_candidate(sesses[k], t, inp_q, wb_feeds[k], outputs);
      double err;
      if (py::len(outputs) == 1) {
        py::object nm = py::list(outputs.attr("keys")())[0];
        err = calc_mse(f[nm], outputs[nm]).cast<double>();
      } else {
        py::list parts_f, parts_q;
        for (auto kv : outputs) {
          parts_f.append(f[kv.first].attr("flatten")());
          parts_q.append(kv.second.attr("flatten")());
        }
        err = calc_mse(np().attr("hstack")(parts_f), np().attr("hstack")(parts_q)).cast<double>();
      }
      if (err < best_err) {
        best_err = err;
        best["cos"] = err;
        best["s"] = sa;
        best["inp_q"] = inp_q;
        best["outputs"] = outputs;
        if (pass == 1) best["normal"] = true;
      }
    }
  }
  // No candidate scored (every error NaN): the tensor stays as prepared, like
  // one that is not searched, and the quantized step runs its readers.
  if (!best.contains("s")) return;
  if (best.contains("normal") && truthy(best["normal"])) {
    for (const char* key : {"min", "max", "scale", "zero_point"}) par[key] = trial[key];
  }
  self.attr("_update_par")(best, par);
  q[t] = best["inp_q"];
  for (auto kv : py::dict(best["outputs"])) q[kv.first] = kv.second;
  for (py::handle id : ids) visited[layer_id(id)] = true;
}

// Several tensors at one layer: each scored on its own values.
void Walk::per_tensor_search(size_t il, py::list inputs) {
  py::object cal_scale_zp = own_attr("cal_scale_zp"), fake_tensor = own_attr("fake_tensor");
  py::object calc_mse = self.attr("_calc_mse");
  for (py::handle th : inputs) {
    py::object t = py::reinterpret_borrow<py::object>(th);
    i_name = t;
    i_par = tab[t];
    cal_scale_zp(ir, i_par);
    if (!searched(effective_dtype(i_par))) continue;
    double best_err = std::numeric_limits<double>::infinity();
    py::dict best;
    best["cos"] = best_err;
    const auto n_iter = self.attr("n_iter_a").cast<int64_t>();
    for (int64_t it = 0; it < n_iter; ++it) {
      describe(fmt("Dorvane (a{:2}%)", percent(it, n_iter)));
      const double sa = clip_factor(it, n_iter);
      py::object inp_q = fake_tensor(q[t], i_par, "a"_a = sa);
      const double err = calc_mse(f[t], inp_q).cast<double>();
      if (err < best_err) {
        best_err = err;
        best["cos"] = err;
        best["s"] = sa;
        best["inp_q"] = inp_q;
      }
    }
    if (!best.contains("s")) continue;  // no candidate scored: as a tensor that is not searched
    self.attr("_update_par")(best, i_par);
    q[t] = best["inp_q"];
    visited[il] = false;
  }
}

// Every session of the layer whose simulated outputs are not stored yet runs
// once with the fake-quantized activations and its searched weights.  The
// weight search is handed the session's first input and that input's entry.
void Walk::quantized_step(py::list sesses, py::list ids) {
  py::object fake_tensor = own_attr("fake_tensor");
  for (size_t k = 0; k < py::len(sesses); ++k) {
    const size_t i = layer_id(ids[k]);
    py::object sess = sesses[k];
    if (visited[i] || sess.is_none()) continue;
    py::dict input_feed;
    py::object first_name = py::none(), first_par = py::none();
    bool first = true;
    for (py::handle d : sess.attr("get_inputs")()) {
      py::object nm = d.attr("name");
      py::object par = entry_or_none(tab, nm);
      input_feed[nm] = fake_tensor(q[nm], par);
      if (first) first_name = nm, first_par = par, first = false;
    }
    py::dict wb_feed = self.attr("_gen_best_wb")(layer(i), sess, f, q, first_name, first_par, pbar);
    for (auto kv : wb_feed) input_feed[kv.first] = kv.second;
    py::object out = self.attr("_sess_run")(sess, input_feed, py::list(wb_feed.attr("keys")()));
    quant::store_outputs(sess, out, q);
    visited[i] = true;
  }
}

// Admits only what a table holds: plain containers, numbers, strings and
// numpy arrays (and their scalars and dtypes).
py::object table_unpickler(py::module_ pickle) {
  py::dict ns;
  ns["__module__"] = "vexa.api.dorvane";
  py::object base = pickle.attr("Unpickler");
  py::object cls = import("builtins").attr("type")("_TableUnpickler", py::make_tuple(base), ns);
  def_method(cls, "find_class", [base, pickle](py::object self, py::str module, py::str nm) -> py::object {
    static const std::pair<const char*, const char*> allowed[] = {
        {"numpy.core.multiarray", "_reconstruct"}, {"numpy.core.multiarray", "scalar"},
        {"numpy._core.multiarray", "_reconstruct"}, {"numpy._core.multiarray", "scalar"},
        {"numpy", "ndarray"}, {"numpy", "dtype"}, {"builtins", "set"}, {"builtins", "frozenset"}};
    const std::string mod = module, n = nm;
    for (auto [am, an] : allowed)
      if (mod == am && n == an) return base.attr("find_class")(self, module, nm);
    PyErr_SetObject(pickle.attr("UnpicklingError").ptr(),
                    py::str("{}: the global '{}.{}' is not allowed in a table").format(kCacheFile, module, nm).ptr());
    throw py::error_already_set();
  });
  return cls;
}

py::object open_file(const char* mode) { return import("builtins").attr("open")(kCacheFile, mode); }

}  // namespace

int search(py::object self) {
  py::module_ pickle = py::module_::import("pickle");
  py::object tab = self.attr("quant_tab");
  if (flag("DEBUG_MMSE_SKIP") && truthy(own_attr("os").attr("path").attr("exists")(kCacheFile))) {
    py::object file = open_file("rb");
    py::object loaded;
    try {
      loaded = table_unpickler(pickle)(file).attr("load")();
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    for (py::handle kv : loaded.attr("items")()) tab[kv[py::int_(0)]] = kv[py::int_(1)];
    return 0;
  }
  if (py::str("1").equal(own_attr("os").attr("getenv")("DEBUG_ACCURACY_TEST"))) own_module().attr("DEBUG_TQDM_MORE") = false;

  Walk w;
  w.self = self;
  w.ir = self.attr("ir");
  w.tab = tab;
  w.input_paths = own_attr("get_input_paths")(self.attr("param")["inputs_meta"]["dataset"]);
  self.attr("batch_size") = py::len(w.input_paths);
  w.split_layers();
  const size_t n_layers = w.visited.size();

  own_attr("vexaLog").attr("w")(
      "The MMSE will consume a lot of memory!\n"
      "        If an error is reported due to insufficient memory, please increase the memory (For example, "
      "increase the swap partition size),\n"
      "        or reduce the number of datasets!");
  w.pbar = import("tqdm").attr("tqdm")(w.ir_layers, "desc"_a = "I Dorvane       ", "ncols"_a = 100);
  py::object consts = w.ir.attr("consts");
  size_t il = 0;
  for (py::handle layer : w.pbar) {
    if (il >= n_layers) throw py::index_error("the progress bar yielded more layers than the walk holds");
    py::list inputs;
    py::object node = layer_node(layer, /*say_empty=*/true);
    py::object names = node.attr("input");
    for (py::handle t : names) {
      if (contains(consts, t) || !contains(tab, t)) continue;
      if (!truthy(w.adjusted[t])) inputs.append(t);
    }
    py::list sesses, ids;
    sesses.append(py::none());
    ids.append(py::int_(il));
    if (!(py::len(inputs) == 0 && w.visited[il])) {
      sesses[0] = own_attr("Session")(w.ir, layer, "forbit_release"_a = true);
      w.feed(sesses[0]);
    }
    if (py::len(inputs) == 1)
      w.single_search(il, inputs[0], sesses, ids);
    else if (py::len(inputs) > 1)
      w.per_tensor_search(il, inputs);
    w.quantized_step(sesses, ids);
    for (py::handle t : inputs) w.adjusted[t] = true;
    for (py::handle t : at(w.can_frees, static_cast<py::ssize_t>(il))) {
      if (!w.f.contains(t)) continue;
      PyDict_DelItem(w.f.ptr(), t.ptr());
      w.q.attr("pop")(t, py::none());
    }
    if (il + 1 == n_layers) w.describe("Dorvane");
    ++il;
  }
  quant::empty_scales(tab);
  own_attr("vexaLog").attr("i")("");
  if (flag("DEBUG_MMSE_SKIP")) {
    py::object file = open_file("wb");
    try {
      pickle.attr("dump")(tab, file);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  }
  return 0;
}

// The search runs on one worker thread, which run() starts and joins; an
// exception that ended the search is raised again here after the join.
void run(py::object self) { quant::run_on_worker(self, own_attr("Thread")); }

}  // namespace vx::dorvane
