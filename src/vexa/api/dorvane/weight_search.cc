// The weight search of one Conv, ConvTranspose or Gemm layer.
//
// A row of clip factors is tried on the weight's scale.  For each factor the
// layer runs over every calibration sample with the fake-quantized candidate
// weight (and a bias derived again for the scaled weight), and the mean
// squared error between the float output and the candidate's output is taken
// per output channel when the output is large enough, else over the whole
// tensor.  Each channel keeps the factor of its smallest error.
#include <cmath>
#include <limits>

#include "dorvane.h"

namespace vx::dorvane {

namespace {

bool searched_type(py::handle w_par) {
  py::object dtype = py::reinterpret_borrow<py::object>(w_par)["dtype"];
  for (const char* t : {"int4", "int8", "int16"})
    if (py::str(t).equal(dtype)) return true;
  return false;
}

// How the candidates are scored.
struct Scoring {
  enum Kind { kWhole, kChannelMse, kChannelNative } kind = kWhole;
  int64_t channels = 1;
  int axis = 1;                // channel axis of the stacked output arrays
  py::object f;                // the float output (as the kind needs it laid out)
  std::vector<py::object> f_rows;
};

// The channel axis of the layer output (axis 1; the last one of a 2-D output)
// in the stacked arrays, which carry one more leading axis when the samples
// ran one by one.  Channels are scored apart only when the output's last two
// extents cover at least 196 positions and the axis holds one value per
// entry of the weight's range lists.
Scoring plan(py::object w_par, py::object out0, py::object f_out) {
  Scoring sc;
  const auto entries = static_cast<int64_t>(py::len(w_par["min"]));
  auto o_shape = as<std::vector<int64_t>>(out0.attr("shape"));
  const auto f_shape = f_out.attr("shape").cast<std::vector<int64_t>>();
  if (entries <= 1 || !o_shape || o_shape->size() < 2) return sc;
  const size_t r = o_shape->size();
  if ((*o_shape)[r - 1] * (*o_shape)[r - 2] < 196) return sc;
  const int64_t axis = static_cast<int64_t>(f_shape.size()) - static_cast<int64_t>(r) + 1;
  if (axis < 1 || axis >= static_cast<int64_t>(f_shape.size()) || f_shape[axis] != entries) return sc;
  sc.channels = entries;
  sc.axis = static_cast<int>(axis);
  sc.kind = r < 3 ? Scoring::kChannelMse : Scoring::kChannelNative;
  return sc;
}

// The array with its channel axis first, C-contiguous, so that row c is channel c.
py::object rows(py::object a, int axis) {
  return np().attr("ascontiguousarray")(np().attr("moveaxis")(a, axis, 0));
}

// The array viewed as (before, C, after, 1), C-contiguous: the native
// per-channel error reads axis 1 of a 4-D array.
py::object as_4d(py::object a, int axis) {
  const auto shape = a.attr("shape").cast<std::vector<int64_t>>();
  int64_t before = 1, after = 1;
  for (int k = 0; k < axis; ++k) before *= shape[k];
  for (size_t k = axis + 1; k < shape.size(); ++k) after *= shape[k];
  return np().attr("ascontiguousarray")(a).attr("reshape")(before, shape[axis], after, 1);
}

}  // namespace

py::dict gen_best_wb(py::object self, py::object layer, py::object sess, py::object inputs_data_f,
                     py::object inputs_data_q, py::object i_name, py::object i_par, py::object pbar) {
  py::dict wb_feed;
  py::object nod = layer_node(layer, /*say_empty=*/true);
  const std::string op = type_of(nod);
  if (op != "Conv" && op != "ConvTranspose" && op != "Gemm") return wb_feed;
  py::tuple found = self.attr("_get_w_b")(layer);
  if (py::len(found) != 6) throw py::value_error(fmt("_get_w_b gave {} values, six expected", py::len(found)));
  py::object w = found[0], w_np = found[1], w_name = found[2], b = found[3], b_np = found[4], b_name = found[5];
  if (w.is_none()) return wb_feed;
  py::object ir = self.attr("ir"), tab = self.attr("quant_tab");
  py::object fake_tensor = own_attr("fake_tensor"), cal_bias = own_attr("cal_bias"), cal_scale_zp = own_attr("cal_scale_zp");
  py::object w_par = tab[w_name];
  const bool search = truthy(sess) && searched_type(w_par) &&
                      !truthy(py::object(w_par["qmethod"]).attr("startswith")("group"));
  if (search) {
    // An entry whose scale lists were emptied (a search that ran before) takes
    // the parameters its range gives, so that factors apply to a real scale.
    if (!truthy(w_par.attr("get")("scale"))) cal_scale_zp(ir, w_par);
    py::dict input_feed;
    py::object inp_q = i_name.is_none() ? py::object(py::none()) : fake_tensor(inputs_data_q[i_name], i_par);
    for (py::handle inp : sess.attr("get_inputs")()) {
      py::object nm = inp.attr("name");
      input_feed[nm] = (!i_name.is_none() && nm.equal(i_name)) ? inp_q : py::object(inputs_data_q[nm]);
    }
    py::list outs_desc(sess.attr("get_outputs")());
    if (py::len(outs_desc) == 0) throw py::value_error("the layer session has no output");
    py::object out0 = outs_desc[0];
    py::object f_out = inputs_data_f[out0.attr("name")];
    Scoring sc = plan(w_par, out0, f_out);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> best_cos(sc.channels, inf), best_s(sc.channels, 1.0);
    if (sc.kind == Scoring::kChannelNative)
      sc.f = as_4d(f_out, sc.axis);
    else if (sc.kind == Scoring::kChannelMse) {
      sc.f = rows(f_out, sc.axis);
      for (int64_t c = 0; c < sc.channels; ++c) sc.f_rows.push_back(at(sc.f, c));
    }
    py::object calc_mse = self.attr("_calc_mse");
    const auto n_iter = self.attr("n_iter_w").cast<int64_t>();
    for (int64_t it = 0; it < n_iter; ++it) {
      if (flag("DEBUG_TQDM_MORE") && !pbar.is_none())
        pbar.attr("set_description")(fmt("Dorvane (w{:2}%)", percent(it, n_iter)));
      const double sw = clip_factor(it, n_iter);
      py::list wb_names;
      input_feed[w_name] = fake_tensor(w_np, w_par, nod, ir, "a"_a = sw);
      wb_names.append(w_name);
      if (!b.is_none()) {
        py::dict q_tab = self.attr("_copy_node_tab")(nod);
        py::object w_copy = q_tab[w_name];
        py::list scaled;
        for (py::handle s : w_copy["scale"]) scaled.append(py::float_(s.cast<double>() * sw));
        w_copy["scale"] = scaled;
        cal_bias(ir, nod, q_tab);
        input_feed[b_name] = fake_tensor(b_np, q_tab[b_name], nod, ir);
        wb_names.append(b_name);
      }
      py::object out = self.attr("_sess_run")(sess, input_feed, wb_names);
      py::object q_out = at(out, 0);
      auto keep = [&](int64_t c, double e) {
        if (e < best_cos[c]) best_cos[c] = e, best_s[c] = sw;
      };
      if (sc.channels == 1) {
        keep(0, calc_mse(f_out, q_out).cast<double>());
      } else if (sc.kind == Scoring::kChannelNative && flag("use_cpputils")) {
        py::object zindler = host_attr("vexa.api.norbix", "zindler");
        auto e = zindler.attr("mean_squared_error_channel")(sc.f, as_4d(q_out, sc.axis)).cast<py::array_t<double>>();
        if (e.size() != sc.channels)
          throw py::value_error(fmt("{} per-channel errors for {} channels", e.size(), sc.channels));
        auto view = e.unchecked<1>();
        for (int64_t c = 0; c < sc.channels; ++c) keep(c, view(c));
      } else {
        if (sc.f_rows.empty()) {
          sc.f = rows(f_out, sc.axis);
          for (int64_t c = 0; c < sc.channels; ++c) sc.f_rows.push_back(at(sc.f, c));
        }
        py::object q_rows = rows(q_out, sc.axis);
        if (py::len(q_rows) != static_cast<size_t>(sc.channels))
          throw py::value_error(fmt("the output has {} channels, the weight {}", py::len(q_rows), sc.channels));
        for (int64_t c = 0; c < sc.channels; ++c) keep(c, calc_mse(sc.f_rows[c], at(q_rows, c)).cast<double>());
      }
    }
    py::dict best;
    if (sc.channels == 1) {
      best["cos"] = best_cos[0];
      best["s"] = best_s[0];
    } else {
      best["cos"] = py::cast(best_cos);
      best["s"] = py::cast(best_s);
    }
    self.attr("_update_par")(best, w_par);
    cal_scale_zp(ir, w_par);
  }
  wb_feed[w_name] = fake_tensor(w_np, w_par, nod, ir);
  if (!b.is_none()) {
    if (truthy(sess)) cal_bias(ir, nod, tab);
    wb_feed[b_name] = fake_tensor(b_np, tab[b_name], nod, ir);
  }
  return wb_feed;
}

}  // namespace vx::dorvane
