// dadedoruD: one layer's weight quantization.  It accumulates the layer
// Hessian H (the mean of x x^T over the layer's input vectors) and runs the
// decoupled optimisation: from the min/max start, integer weights (GPTQ
// rounding, or Adam steps then rounding) and scales with offsets (the
// closed-form fit for fixed integers) are improved in turn, each row keeping a
// candidate only where it lowers that row's Hessian-weighted error.
#include "marlune.h"

namespace vx::marlune {

namespace {

py::object nn(const char* n) { return th("nn").attr(n); }
bool named_conv1d(py::handle layer) {
  return truthy(eq(layer.attr("__class__").attr("__name__"), py::str("Conv1D")));
}
// The message goes through PyErr_SetString because a null msg has to raise a bare
// NotImplementedError, which is what startquant asks for. It does not return, so callers may
// dereference their optional right after the check.
[[noreturn]] void not_supported(const char* msg) {
  if (msg)
    PyErr_SetString(PyExc_NotImplementedError, msg);
  else
    PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}
// The weight w of the layer as rows (output channels) x columns, or nullopt
// for a layer of another kind (`w` is read only for the kinds that have one).
template <class GetWeight>
std::optional<py::object> weight_matrix(py::handle layer, GetWeight w) {
  // Flattening from dimension 1 gives one row per output channel: a 64 x 3 x 3 x 3 kernel becomes
  // 64 x 27, and those 27 columns line up with the rows Unfold produces in add_batch.
  if (py::isinstance(layer, nn("Conv2d"))) return w().attr("flatten")(1);
  // Conv1D is recognised by class name and holds its weight as inputs x outputs, so it is
  // transposed to make rows the outputs. startquant transposes its results back at the end.
  if (named_conv1d(layer)) {
    py::object v = w();
    if (ndim(v) == 2) return v.attr("t")();
  }
  if (py::isinstance(layer, nn("Linear"))) return w();
  return std::nullopt;
}
std::string text(py::handle v) { return py::str(v).cast<std::string>(); }
py::object mean(py::handle t) { return t.attr("mean")().attr("item")(); }

void init(py::object self, py::object layer, py::object name, py::object print_log) {
  self.attr("layer") = layer;
  auto W = weight_matrix(layer, [&] { return py::object(layer.attr("weight").attr("data")); });
  if (!W) not_supported("not support yet");
  self.attr("rows") = dim(*W, 0);
  self.attr("columns") = dim(*W, 1);
  // A plain 0 broadcasts against the first batch's X X^T, so H takes its columns x columns shape,
  // dtype and device from the data.
  self.attr("H") = 0;
  self.attr("nsamples") = 0;
  self.attr("print_log") = print_log;
}

// H <- (H * nsamples + X X^T) / (nsamples + n) over the n input vectors of the
// batch (the columns of X, in float64); a batch holding NaN is skipped.
void add_batch(py::object self, py::object inp, py::object out, py::object mask) {
  // The test comes before any update because a single NaN would spread through X X^T and stay in
  // the running mean for good. A skipped batch leaves both H and nsamples as they were.
  if (any(th("isnan")(inp))) {
    print()("catch a NAN!!!!!!");
    return;
  }
  if (!mask.is_none()) mask = mask.attr("to")(inp.attr("dtype"));
  py::object layer = self.attr("layer");
  if (py::isinstance(layer, nn("Linear")) || named_conv1d(layer)) {
    inp = inp.attr("reshape")(-1, dim(inp, -1));
    // Each input vector is scaled by its mask entry, so a 0 removes it from X X^T. With six
    // vectors and four ones in the mask, four vectors contribute and n below is 4, which keeps H a
    // mean over the kept ones.
    if (!mask.is_none()) inp = inp * mask.attr("reshape")(-1, 1);
    inp = inp.attr("t")();
  } else if (py::isinstance(layer, nn("Conv2d"))) {
    py::object unfold = nn("Unfold")(layer.attr("kernel_size"), "dilation"_a = layer.attr("dilation"),
                                     "padding"_a = layer.attr("padding"), "stride"_a = layer.attr("stride"));
    // Unfold yields batch x (channels * kernel area) x positions. Moving the middle dimension
    // first and flattening the rest makes every patch a column: 2 images, 3 channels, a 3 x 3
    // kernel and 100 positions give 27 x 200.
    inp = unfold(inp).attr("permute")(1, 0, 2).attr("flatten")(1);
  } else {
    not_supported("not support yet");
  }
  py::object n = mask.is_none() ? dim(inp, 1) : py::object(mask.attr("sum")().attr("to")(th("float64")));
  inp = inp.attr("to")(th("float64"));
  py::object xxt = matmul(inp, inp.attr("t")());
  py::object nsamples = self.attr("nsamples");
  py::object H = self.attr("H");
  // Multiplying by the old count turns the mean back into a sum before adding. After 100 vectors,
  // a batch of 50 gives (H * 100 + X X^T) / 150. H has to be written before nsamples grows.
  self.attr("H") = (H * nsamples + xxt) / (nsamples + n);
  self.attr("nsamples") = nsamples + n;
}

void free_(py::object self) {
  // The reference is dropped first, since empty_cache can only give back memory that no tensor
  // still occupies.
  self.attr("H") = py::none();
  empty_cache();
}

// Rows where the candidate's error is strictly lower take the candidate.
struct Accept {
  // Boolean mask over rows, true where the candidate wins; the same mask must drive every take of
  // one step.
  py::object tmp;
  // Share of rows accepted, from 0 to 1; the loop in startquant stops on it.
  double rate;
};
Accept lower(py::object err0, py::object err, py::object rows) {
  // Ties and NaN errors compare false and keep the current row. Errors [1, 5, 2] against [2, 4, 2]
  // accept only the first row, a rate of 1/3.
  py::object tmp = lt(err0, err);
  return {tmp, th("sum")(tmp).attr("item")().cast<double>() / rows.cast<double>()};
}
void take(py::object kept, py::object cand, py::object tmp) {
  // Writes into kept in place. Indexing by a mask copies, so kept and cand may be the same tensor,
  // as happens with the scales from the second iteration on.
  setitem(kept, tmp, getitem(cand, tmp).attr("to")(kept.attr("dtype")));
}

// Expects H filled by add_batch and a `quantizer` attribute set on the object, which init does not
// do. Throughout, err[i] is the error of row i for the current w_int, scale_out and zero_out
// together, so a step that replaces one of them for a row must also replace err.
py::tuple startquant(py::object self, py::object groupsize, py::object symmetric, py::object max_iter_num,
                     py::object inner_iters_for_round, py::object iters_before_round, py::object dev, py::object lr,
                     py::object actorder, py::object round_fn, py::object perdamp) {
  py::object layer = self.attr("layer");
  auto Wm = weight_matrix(layer, [&] {
    py::object w = layer.attr("weight").attr("data").attr("clone")().attr("detach")();
    return w.attr("to")(dev).attr("to")(th("float32"));
  });
  if (!Wm) not_supported(nullptr);
  py::object W = *Wm;
  FactorScope factor_once;  // every integer step rounds against the same (permuted) Hessian
  const bool log = truthy(self.attr("print_log"));
  if (log)
    print()("The number of samples for GPTQ must be larger than the dimension of Hession matrix;Otherwise, H must be "
            "a singular matrix and cannot be inverted. nsample " +
            text(self.attr("nsamples")) + ", columns " + text(self.attr("columns")));
  py::object H = self.attr("H").attr("to")("device"_a = dev, "dtype"_a = W.attr("dtype"));
  // The run consumes H: the object lets go of the float64 accumulation while the float32 copy
  // above is used, so another run needs H set anew.
  py::delattr(self, "H");
  {
    py::object dp = th("mean")(th("diag")(H));
    py::object diag = th("arange")(dim(H, 0), "device"_a = H.attr("device"));
    py::object key = py::make_tuple(diag, diag);
    // Adds perdamp times the mean diagonal to the diagonal only: with 0.01 and a mean of 4, each
    // entry grows by 0.04. An input that was constantly zero thus still gets a positive diagonal.
    // Every error below is measured with this damped H.
    setitem(H, key, getitem(H, key) + perdamp * dp);
  }
  py::object quantizer = self.attr("quantizer");
  py::object rows = dim(W, 0);
  py::object saved = quantizer.attr("iters_for_scale");
  // Zero requests just the starting parameters; the configured count is kept in saved for the
  // search in the first loop step.
  quantizer.attr("iters_for_scale") = 0;
  py::tuple fp = quantizer.attr("find_params")(W, "groupsize"_a = groupsize, "H"_a = H);
  // scale and zero place weights on the integer grid, while scale_out and zero_out turn integers
  // back into weights. Only the second pair is refined from here on.
  py::object scale = fp[0], zero = fp[1], scale_out = fp[2], zero_out = fp[3], err = fp[4];
  if (log) print()("get scale via minmax, the init loss is " + text(mean(err)));
  py::object w_int = quantizer.attr("get_fake_int_in")(W, scale, zero, "groupsize"_a = groupsize);
  py::object lo = quantizer.attr("min_bound"), hi = quantizer.attr("max_bound");
  py::object expand = own_attr("repeat_interleave"), opt = own_attr("opt_intW3");
  const bool order = truthy(actorder);
  py::object perm = py::none(), invperm = py::none();
  py::slice all{py::none(), py::none(), py::none()};
  auto cols_in = [&](py::object t, py::object p) { return getitem(t, py::make_tuple(all, p)); };
  // Working copies of H and W (and the expanded pair) in the order of the integer steps.
  auto inputs = [&](py::object so, py::object zo) {
    // Parameters are expanded to columns before permuting, because a permutation scatters the
    // columns of a group. The clones matter since GPTQ rounding overwrites its weights, while W
    // and H are still needed in their original order.
    py::tuple e = expand(W, groupsize, so, zo);
    py::object s0 = e[0], z0 = e[1], h00 = H.attr("clone")(), w00 = W.attr("clone")();
    if (order) {
      h00 = cols_in(getitem(h00, perm), perm);
      s0 = cols_in(s0, perm);
      z0 = cols_in(z0, perm);
      w00 = cols_in(w00, perm);
    }
    return std::array<py::object, 4>{s0, z0, h00, w00};
  };
  const auto iters = py::int_(max_iter_num).cast<int64_t>();
  // max_iter_num 0 keeps the min/max result, 1 adds this GPTQ pass, and N adds N - 1 alternating
  // steps after it.
  if (iters >= 1) {
    if (order) {
      // Columns with the largest diagonal are rounded first, so their error can be absorbed by the
      // later ones. A diagonal of [1, 9, 4] gives perm [1, 2, 0] and invperm [2, 0, 1], which
      // restores the column order.
      perm = th("argsort")(th("diag")(H), "descending"_a = true);
      invperm = th("argsort")(perm);
    }
    auto [s0, z0, h00, w00] = inputs(scale_out, zero_out);
    py::tuple r = opt(s0, z0, h00, symmetric, lo, hi, w00, "round_fn"_a = "gptq");
    py::object w_int0 = r[0], err0 = r[2];
    // Only the integers need reordering; errors are per row and the permutation touches columns
    // alone.
    if (order) w_int0 = cols_in(w_int0, invperm);
    Accept a = lower(err0, err, rows);
    take(w_int, w_int0, a.tmp);
    take(err, err0, a.tmp);
    if (log)
      print()("the success rate of gptq is " + text(py::float_(a.rate)) + ", the loss is " + text(mean(err)));
  }
  empty_cache();
  int64_t iter_num = -1;
  for (int64_t it = 0; it < iters - 1; ++it) {
    iter_num = it;
    py::object scale_out0, zero_out0;
    if (it == 0) {
      // The first step tries newly searched scales with at least 2 iterations; later steps start
      // from the kept ones.
      quantizer.attr("iters_for_scale") = builtin("max")(saved, 2);
      py::tuple f = quantizer.attr("find_params")(W, "groupsize"_a = groupsize, "H"_a = H);
      scale_out0 = f[2];
      zero_out0 = f[3];
    } else {
      scale_out0 = scale_out;
      zero_out0 = zero_out;
    }
    Accept a{py::none(), 0.0};
    {
      auto [s0, z0, h00, w00] = inputs(scale_out0, zero_out0);
      py::tuple r = opt(s0, z0, h00, symmetric, lo, hi, w00, "x_init"_a = py::none(), "max_iter"_a = iters_before_round,
                        "lr"_a = lr, "max_inner_iter"_a = inner_iters_for_round, "round_fn"_a = round_fn);
      py::object w_int0 = r[0], err0 = r[2];
      if (order) w_int0 = cols_in(w_int0, invperm);
      if (log && any(lt(err0, py::int_(0)))) {
        print()("The eigenvalues is", th("linalg").attr("eigvalsh")(H));
        print()("The err is ", err0);
        print()("The negative err is ", getitem(err0, lt(err0, py::int_(0))));
      }
      a = lower(err0, err, rows);
      // Integers and scales move together: a row that rejects the new integers must also keep the
      // scales its old integers were fitted to.
      take(w_int, w_int0, a.tmp);
      take(scale_out, scale_out0, a.tmp);
      take(zero_out, zero_out0, a.tmp);
      take(err, err0, a.tmp);
      if (log)
        print()("Iter " + std::to_string(it) + ", the success rate of opt_intW is " + text(py::float_(a.rate)) +
                ", the loss is " + text(mean(err)));
    }  // this step's copies go here
    // With up to 10000 rows this stops only when no row improved, as one accepted row already
    // gives a rate of at least 0.0001.
    if (a.rate < 0.0001) break;
    a.tmp = py::none();
    // Scale step for the kept integers; out of memory, it is tried in 16 blocks of rows.
    py::object cands[3];
    bool have = false;
    py::object fit = quantizer.attr("get_scale_and_zero_out_group");
    try {
      py::tuple r = fit("H"_a = H, "groupsize"_a = groupsize, "x0"_a = W, "x_int"_a = w_int);
      for (int k = 0; k < 3; ++k) cands[k] = r[k];
      have = true;
    } catch (py::error_already_set& e) {
      if (!e.matches(th("cuda").attr("OutOfMemoryError"))) throw;
    }
    if (have) {
      // A positive semidefinite H cannot yield a negative error apart from rounding, so the run
      // stops before any row takes such a fit.
      if (any(lt(cands[2], py::int_(0)))) {
        py::object eig = th("linalg").attr("eigvalsh")(H);
        print()(eig);
        throw py::value_error("Fatal error, the eigenvalues os hessian is " + text(eig));
      }
    } else {
      print()("catch an OutOfMemoryError, the shape of the weight is ", W.attr("shape"), "we will spilt to get scale");
      const int64_t num_part = 16, num_channel = rows.cast<int64_t>(), ps = num_channel / num_part;
      // Blocks must be equal: 64 rows split into 16 blocks of 4, while 40 rows end the search with
      // the results kept so far.
      if (num_channel % num_part != 0) break;
      py::list parts[3];
      bool again = false;
      for (int64_t k = 0; k < num_part && !again; ++k) {
        py::slice block(k * ps, (k + 1) * ps, 1);
        try {
          // Row errors do not interact, so blocks can be fitted separately against the full H;
          // joining them in order restores the row numbering.
          py::tuple r = fit("H"_a = H, "groupsize"_a = groupsize, "x0"_a = getitem(W, block),
                            "x_int"_a = getitem(w_int, block));
          for (int j = 0; j < 3; ++j) parts[j].append(r[j]);
        } catch (py::error_already_set& e) {
          if (!e.matches(th("cuda").attr("OutOfMemoryError"))) throw;
          again = true;
        }
      }
      if (again) {
        print()("catch an OutOfMemoryError again, the shape of the weight is ", W.attr("shape"), "give up");
        empty_cache();
        break;
      }
      for (int j = 0; j < 3; ++j) cands[j] = th("cat")(parts[j], 0);
    }
    a = lower(cands[2], err, rows);
    take(err, cands[2], a.tmp);
    take(scale_out, cands[0], a.tmp);
    take(zero_out, cands[1], a.tmp);
    if (log)
      print()("Iter " + std::to_string(it) + ", the success rate of analytic_scale is " + text(py::float_(a.rate)) +
              ", the loss is " + text(mean(err)));
    if (a.rate < 0.0001) break;
  }
  if (log) print()("after " + std::to_string(iter_num) + " of pure_training, the loss is " + text(mean(err)));
  py::tuple e = expand(W, groupsize, scale_out, zero_out);
  // Symmetric grids have no offset, so zero_out is left out of the dequantization.
  py::object Q = truthy(symmetric) ? py::object(w_int * e[0]) : py::object(w_int * e[0] + e[1]);
  if (log) {
    py::object d = W - Q;
    print()("finally the loss is ", mean(th("sum")(matmul(d, H) * d, 1)));
  }
  if (named_conv1d(layer) && ndim(Q) == 2) {
    Q = Q.attr("t")();
    w_int = w_int.attr("t")();
    scale_out = scale_out.attr("t")();
    zero_out = zero_out.attr("t")();
  }
  py::object weight = layer.attr("weight");
  py::object shape = weight.attr("shape");
  // The integer bounds have to fit in -128..127 for this cast to keep the values.
  w_int = w_int.attr("reshape")(shape).attr("to")(th("int8"));
  weight.attr("data") = Q.attr("reshape")(shape).attr("to")(weight.attr("data").attr("dtype"));
  return py::make_tuple(scale_out, zero_out, w_int, err);
}

}  // namespace

void def_dadedorud(py::module_& m) {
  py::object cls = plain_class(m, "dadedoruD",
                               "dadedoruD(layer, name='', print_log=False): the Hessian of one Conv2d, Conv1D or "
                               "Linear layer and the decoupled optimisation of its weight.");
  def_init(cls, &init, py::arg("layer"), py::arg("name") = "", py::arg("print_log") = false,
           "Takes the layer (its weight as rows x columns); H and nsamples start at 0.");
  def_method(cls, "add_batch", &add_batch, py::arg("inp"), py::arg("out"), py::arg("mask"),
             "Accumulates the layer inputs of the batch into H.");
  def_method(cls, "free", &free_, "Drops H and empties the GPU cache.");
  def_method(cls, "startquant", &startquant, py::arg("groupsize"), py::arg("symmetric"), py::arg("max_iter_num"),
             py::arg("inner_iters_for_round"), py::arg("iters_before_round"), py::arg("dev"), py::arg("lr"),
             py::arg("actorder") = true, py::arg("round_fn") = "gptq", py::arg("perdamp") = 0.01,
             "The decoupled optimisation: (scale_out, zero_out, int8 weights, row errors); the layer takes the "
             "dequantized weights.");
}

}  // namespace vx::marlune
