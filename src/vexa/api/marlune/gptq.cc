// Integer weights for fixed scales and offsets: GPTQ rounding (column by
// column, each column's rounding error fed into the columns after it through
// the upper Cholesky factor of the inverse damped Hessian), optionally after
// projected Adam steps towards the float weights (`opt_intW3`, `MyAdam`).
#include <thread>
#include <vector>

#include "marlune.h"
#include "pure/gptq_kernel.h"

namespace vx::marlune {

namespace {

// While a per-layer optimisation runs (FactorScope), its integer steps round
// against the same Hessian again and again: the damping ladder's outcome for
// a Hessian (the factors that failed, whether one succeeded, the final
// matrix) is kept and replayed, lines included, for an equal one.  Nothing is
// kept outside such a run.
struct Ladder {
  py::object H00;               // a copy of the Hessian it was run for
  std::vector<double> failed;   // damping factors that raised, in order
  bool factored = false;
  py::object H;                 // the matrix the ladder left
};
int g_scopes = 0;
Ladder* g_ladder = nullptr;

bool same_hessian(const Ladder& l, py::handle H00) {
  if (!py::isinstance(H00, th("Tensor"))) return false;
  py::object a = l.H00;
  if (!py::object(a.attr("dtype")).is(H00.attr("dtype"))) return false;
  if (!truthy(eq(a.attr("device"), H00.attr("device"))) || !truthy(eq(a.attr("shape"), H00.attr("shape"))))
    return false;
  return truthy(th("equal")(a, H00));
}

// The column loop on CPU arrays of one floating type (float32 or float64)
// whose shapes agree; false when the tensors are of another kind, for the
// tensor form to handle.
bool native_columns(py::object W, py::object Q, py::object newW, py::object S, py::object Z, py::object Hinv,
                    py::object min_bound, py::object max_bound) {
  py::object dtype = W.attr("dtype");
  const bool f32 = dtype.is(th("float32")), f64 = dtype.is(th("float64"));
  if (!f32 && !f64) return false;
  if (!truthy(Q.attr("is_contiguous")()) || !truthy(newW.attr("is_contiguous")())) return false;
  for (py::handle t : {S, Z, Hinv})
    if (!py::isinstance(t, th("Tensor")) || !py::object(t.attr("dtype")).is(dtype)) return false;
  for (py::handle t : {W, S, Z, Hinv})
    if (!truthy(eq(t.attr("device").attr("type"), py::str("cpu"))) || ndim(t) != 2) return false;
  const auto rows = dim(W, 0).cast<int64_t>(), cols = dim(W, 1).cast<int64_t>();
  for (py::handle t : {S, Z})
    if (dim(t, 0).cast<int64_t>() != rows || dim(t, 1).cast<int64_t>() != cols) return false;
  if (dim(Hinv, 0).cast<int64_t>() != cols || dim(Hinv, 1).cast<int64_t>() != cols) return false;
  double lo, hi;
  try {
    lo = py::float_(min_bound).cast<double>();
    hi = py::float_(max_bound).cast<double>();
  } catch (py::error_already_set&) {
    return false;
  }
  // Contiguous working arrays; W is written back at the end when it had to be copied.
  py::object Wc = W.attr("contiguous")(), Sc = S.attr("contiguous")(), Zc = Z.attr("contiguous")();
  py::object Hc = Hinv.attr("contiguous")();
  auto ptr = [](py::handle t) { return reinterpret_cast<void*>(t.attr("data_ptr")().cast<uintptr_t>()); };
  void *w = ptr(Wc), *q = ptr(Q), *nw = ptr(newW);
  const void *s = ptr(Sc), *z = ptr(Zc), *h = ptr(Hc);
  const int threads = std::max(1, th("get_num_threads")().cast<int>());
  {
    py::gil_scoped_release unlocked;
    if (f32)
      gptq_columns<float>(static_cast<float*>(w), static_cast<float*>(q), static_cast<float*>(nw),
                          static_cast<const float*>(s), static_cast<const float*>(z), static_cast<const float*>(h),
                          rows, cols, static_cast<float>(lo), static_cast<float>(hi), threads);
    else
      gptq_columns<double>(static_cast<double*>(w), static_cast<double*>(q), static_cast<double*>(nw),
                           static_cast<const double*>(s), static_cast<const double*>(z),
                           static_cast<const double*>(h), rows, cols, lo, hi, threads);
  }
  if (!Wc.is(W)) W.attr("copy_")(Wc);
  return true;
}

// The same loop in tensor operations (any device and type).
void tensor_columns(py::object W, py::object Q, py::object newW, py::object S, py::object Z, py::object Hinv,
                    py::object min_bound, py::object max_bound) {
  py::object round = own_attr("my_round"), div = own_attr("safe_div");
  const auto cols = dim(W, 1).cast<py::ssize_t>();
  py::slice all{py::none(), py::none(), py::none()};
  for (py::ssize_t i = 0; i < cols; ++i) {
    py::object col = py::make_tuple(all, py::int_(i));
    py::object w = getitem(W, col);
    py::object d = getitem(Hinv, py::make_tuple(py::int_(i), py::int_(i)));
    setitem(newW, col, w);
    py::object s = getitem(S, col), z = getitem(Z, col);
    py::object q = th("clamp")(round(div(w - z, s)), "min"_a = min_bound, "max"_a = max_bound);
    q = q * s + z;
    setitem(Q, col, q);
    py::object err1 = (w - q) / d;
    py::object rest = py::make_tuple(all, py::slice(i, cols, 1));
    py::object hrow = getitem(Hinv, py::make_tuple(py::slice(i, i + 1, 1), py::slice(i, cols, 1)));
    py::object block = getitem(W, rest);
    block.attr("sub_")(matmul(err1.attr("unsqueeze")(1), hrow));
  }
}

}  // namespace

FactorScope::FactorScope() { ++g_scopes; }
FactorScope::~FactorScope() {
  if (--g_scopes == 0) {
    delete g_ladder;
    g_ladder = nullptr;
  }
}

// GPTQ rounding of W (worked on in place) for the grid q * scale_out + zero_out
// of each element: (the rounded weights, the weights each column was rounded from).
py::tuple round_gptq(py::object W, py::object scale_out, py::object zero_out, py::object sym, py::object min_bound,
                     py::object max_bound, py::object H00, py::kwargs kwargs) {
  // Row-major copies whatever W's layout (the column loop writes them by position).
  py::object newW = W.attr("clone")("memory_format"_a = th("contiguous_format"));
  py::object Q = W.attr("clone")("memory_format"_a = th("contiguous_format"));
  py::object mean_diag = th("mean")(th("diag")(H00)).attr("double")();
  const auto cols = dim(W, 1);
  py::object diag = th("arange")(cols, "device"_a = W.attr("device"));
  py::object key = py::make_tuple(diag, diag);
  py::object H = py::none();
  bool factored = false;
  if (g_ladder && same_hessian(*g_ladder, H00)) {
    for (double t : g_ladder->failed) print()("海森矩阵为非正定矩阵", t);
    factored = g_ladder->factored;
    H = g_ladder->H;
  } else {
    std::vector<double> failed;
    py::object cholesky = th("linalg").attr("cholesky");
    for (double t : {0.01, 0.1, 1.0, 10.0, 100.0}) {
      H = H00.attr("to")(th("float64"), "copy"_a = true);
      setitem(H, key, getitem(H, key) + py::float_(t) * mean_diag);
      try {
        H = th("cholesky_inverse")(cholesky(H));
        H = cholesky(H, "upper"_a = true);
        if (!any(th("isnan")(H))) {
          factored = true;
          break;
        }
      } catch (py::error_already_set&) {
        print()("海森矩阵为非正定矩阵", t);
        failed.push_back(t);
      }
    }
    if (g_scopes > 0) {
      delete g_ladder;
      g_ladder = nullptr;
      g_ladder = new Ladder{H00.attr("clone")(), std::move(failed), factored, H};
    }
  }
  if (any(th("isnan")(H))) print()("nan appears!");
  if (!factored) {
    // No factor to feed errors through: every column is rounded to its nearest grid value.
    py::object q = th("clamp")(own_attr("my_round")(own_attr("safe_div")(W - zero_out, scale_out)), "min"_a = min_bound,
                               "max"_a = max_bound);
    return py::make_tuple(q * scale_out + zero_out, newW);
  }
  py::object Hinv = H.attr("to")(W.attr("dtype"));
  H = py::none();
  if (!native_columns(W, Q, newW, scale_out, zero_out, Hinv, min_bound, max_bound))
    tensor_columns(W, Q, newW, scale_out, zero_out, Hinv, min_bound, max_bound);
  return py::make_tuple(Q, newW);
}

// Integer weights for the expanded scale_out and zero_out: with "train",
// max_iter projected Adam steps of a copy of the float weights towards x0 in
// the metric of H00 (kept inside the box the grid spans), then GPTQ rounding.
py::tuple opt_intW3(py::object scale_out, py::object zero_out, py::object H00, py::object sym, py::object min_bound,
                    py::object max_bound, py::object x0, py::object x_init, py::object max_iter, py::object lr,
                    py::object max_inner_iter, py::object round_fn) {
  py::object l = min_bound * scale_out + zero_out;
  py::object r = max_bound * scale_out + zero_out;
  py::object left = th("minimum")(l, r), right = th("maximum")(l, r);
  py::object w = (x_init.is_none() ? x0 : x_init).attr("clone")();
  py::object opt = own_attr("MyAdam")(w, lr);
  int64_t steps = 0;
  if (!same_value(round_fn, py::str("gptq"))) {
    py::object n = py::reinterpret_steal<py::object>(PyNumber_Index(max_iter.ptr()));
    if (!n) throw py::error_already_set();
    steps = std::max<int64_t>(0, n.cast<int64_t>());
  }
  for (int64_t i = 0; i < steps; ++i) {
    py::object grad = matmul(w - x0, H00);
    opt.attr("step")(grad);
    w.attr("clamp_")(left, right);
  }
  check(same_value(round_fn, py::str("gptq")) || same_value(round_fn, py::str("train")));
  py::tuple g = own_attr("round_gptq")(w, scale_out, zero_out, sym, min_bound, max_bound, "H00"_a = H00);
  py::object f1 = g[0];
  w = g[1];
  py::object loss = own_attr("cal_quant_error")(f1, x0, H00);
  py::object w_int = th("clamp")(own_attr("my_round")(own_attr("safe_div")(f1 - zero_out, scale_out)), "min"_a = min_bound,
                                 "max"_a = max_bound);
  return py::make_tuple(w_int, w, loss);
}

namespace {

void adam_init(py::object self, py::object param, double lr) {
  self.attr("param") = param;
  self.attr("lr") = lr;
  self.attr("t") = 0;
  self.attr("exp_avg") = th("zeros_like")(param, "memory_format"_a = th("preserve_format"));
  self.attr("exp_avg_sq") = th("zeros_like")(self.attr("exp_avg"), "memory_format"_a = th("preserve_format"));
  self.attr("beta1") = 0.9;
  self.attr("beta2") = 0.999;
  self.attr("eps") = 1e-5;
}

// One Adam update of param from grad, in place (bias-corrected moments, eps
// added after the corrected square root).
void adam_step(py::object self, py::object grad) {
  self.attr("t") = py::object(self.attr("t")) + py::int_(1);
  const double beta1 = self.attr("beta1").cast<double>(), beta2 = self.attr("beta2").cast<double>();
  const double t = self.attr("t").cast<double>();
  py::object exp_avg = self.attr("exp_avg"), exp_avg_sq = self.attr("exp_avg_sq");
  exp_avg.attr("lerp_")(grad, 1 - beta1);
  exp_avg_sq.attr("mul_")(beta2).attr("addcmul_")(grad, grad, "value"_a = 1 - beta2);
  const double bias_correction1 = 1 - std::pow(beta1, t);
  const double bias_correction2 = 1 - std::pow(beta2, t);
  const double step_size = self.attr("lr").cast<double>() / bias_correction1;
  const double root2 = std::sqrt(bias_correction2);
  py::object denom = (exp_avg_sq.attr("sqrt")() / py::float_(root2)).attr("add_")(self.attr("eps"));
  self.attr("param").attr("addcdiv_")(exp_avg, denom, "value"_a = -step_size);
}

}  // namespace

void def_adam(py::module_& m) {
  py::object cls = plain_class(m, "MyAdam",
                               "MyAdam(param, lr): Adam steps of the tensor param, updated in place, from the "
                               "gradients handed to step().");
  def_init(cls, &adam_init, py::arg("param"), py::arg("lr"), "Zero moments, no step taken.");
  def_method(cls, "step", &adam_step, py::arg("grad"), "One update of param from grad.");
}

}  // namespace vx::marlune
