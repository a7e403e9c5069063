// The Quantizer: the settings of one layer's weight quantization (a torch
// nn.Module subclass that registers nothing) and the searches of its scales
// and zero points.  configure() makes every field; the searches read them and
// keep nothing between calls.
#include <algorithm>
#include <vector>

#include "marlune.h"

namespace vx::marlune {

namespace {

py::object attr(py::handle self, const char* n) { return self.attr(n); }

void init(py::object self, py::args args, py::kwargs kwargs) {
  th("nn").attr("Module").attr("__init__")(self, *args, **kwargs);
}

void configure(py::object self, py::object bits, py::object perchannel, py::object sym, py::object grid,
               py::object maxshrink, py::object thr, py::object iters_for_scale, py::object zero_no_shift) {
  self.attr("max_bound") = pow(py::int_(2), bits - py::int_(1)) - py::int_(1);
  self.attr("min_bound") = -attr(self, "max_bound") - py::int_(1);
  self.attr("perchannel") = perchannel;
  self.attr("sym") = sym;
  self.attr("grid") = grid;
  self.attr("maxshrink") = maxshrink;
  self.attr("thr") = thr;
  self.attr("iters_for_scale") = iters_for_scale;
  self.attr("zero_no_shift") = zero_no_shift;
}

// The errors of a block of candidates (scales[k], zeros[k]: rows x groups each)
// as a (candidates x rows) tensor.  The differences D of all of them, stacked
// (candidates x rows) x columns, are weighed in one product: D H, then the row
// sums of (D H) * D.  Per element the quantization and the difference are the
// operations of cal_quant_err_scale_zero, only broadcast over the candidates.
py::object block_errors(const std::vector<py::object>& scales, const std::vector<py::object>& zeros, py::object x,
                        py::object x0, py::object h, py::object scale_out, py::object zero_out, py::object lo,
                        py::object hi, py::object groupsize, py::object no_shift) {
  check(ndim(x0) == 2);
  check(ndim(x) == 2);
  check(ndim(h) == 2);
  py::list s_list, z_list;
  for (auto& t : scales) s_list.append(t);
  for (auto& t : zeros) z_list.append(t);
  // (b, rows, groups) spread over the columns of the groups: (b, rows, groups * groupsize)
  py::object gs = same_value(groupsize, py::int_(-1)) ? dim(x, 1) : groupsize;
  auto spread = [&](py::list l) {
    py::object t = th("stack")(l);
    py::object b = dim(t, 0), rows = dim(t, 1), groups = dim(t, 2);
    return t.attr("unsqueeze")(3).attr("expand")(b, rows, groups, gs).attr("reshape")(b, rows, groups * gs);
  };
  py::object S = spread(s_list), Z = spread(z_list);
  py::tuple so = own_attr("repeat_interleave")(x, groupsize, scale_out, zero_out);
  py::object q = own_attr("quantize")(x, S, Z, "min_bound"_a = lo, "max_bound"_a = hi, "scale_out"_a = so[0],
                                  "zero_out"_a = so[1], "zero_no_shift"_a = no_shift);
  S = Z = py::none();
  py::object d = q - x0;  // (b, rows, columns), x0 broadcast as against one candidate
  q = py::none();
  py::object b = dim(d, 0), rows = dim(d, 1);
  d = d.attr("reshape")(b * rows, dim(d, 2));
  return th("sum")(matmul(d, h) * d, 1).attr("reshape")(b, rows);
}

// The shrink-factor ladder 1, 1 - 1/grid, ... (int(maxshrink * grid) factors):
// each row keeps the candidate of lowest Hessian-weighted error, strictly.
// Without a start the search begins at the min/max parameters and ends at the
// first factor that improves no row.  Candidates are scored in blocks (one
// product each, block_errors) of at most kBlockElements difference values,
// then taken in ladder order exactly as one at a time; without a start the
// blocks grow from one candidate (1, 1, 2, 4, ...), so that an early end
// wastes little.
constexpr int64_t kBlockElements = int64_t(1) << 23;

py::tuple get_scale_and_zero(py::object self, py::object xmin, py::object xmax, py::object x, py::object h,
                             py::object scale_out, py::object zero_out, py::object best, py::object scale,
                             py::object zero, py::object groupsize, py::object x0) {
  if (x0.is_none()) x0 = x;
  if (best.is_none())
    best = th("full")(py::make_tuple(dim(x, 0)), py::float_(INFINITY), "device"_a = x.attr("device"));
  else
    best = best.attr("clone")();
  bool eary_exit;
  if (!scale.is_none()) {
    scale = scale.attr("clone")();
    zero = zero.attr("clone")();
    eary_exit = false;
  } else {
    py::tuple sz = self.attr("get_scale_zero_by_minmax")(xmax, xmin);
    scale = sz[0];
    zero = sz[1];
    eary_exit = true;
  }
  py::object bestp = th("ones")(dim(x, 0), "dtype"_a = xmin.attr("dtype"), "device"_a = xmin.attr("device"));
  py::object grid = attr(self, "grid");
  const auto n = py::int_(attr(self, "maxshrink") * grid).cast<int64_t>();
  py::object lo = attr(self, "min_bound"), hi = attr(self, "max_bound");
  py::object no_shift = attr(self, "zero_no_shift");
  int64_t per_candidate = 1;
  for (py::handle d : x.attr("shape")) per_candidate *= std::max<int64_t>(1, py::cast<int64_t>(d));
  const int64_t most = std::max<int64_t>(1, kBlockElements / per_candidate);
  int64_t size = eary_exit ? 1 : most;
  for (int64_t i0 = 0; i0 < n;) {
    const int64_t i1 = std::min(n, i0 + size);
    std::vector<py::object> ps, scales, zeros;
    for (int64_t i = i0; i < i1; ++i) {
      py::object p = py::int_(1) - py::int_(i) / grid;
      py::tuple sz = self.attr("get_scale_zero_by_minmax")(p * xmax, p * xmin);
      ps.push_back(p);
      scales.push_back(sz[0]);
      zeros.push_back(sz[1]);
    }
    py::object errs = block_errors(scales, zeros, x, x0, h, scale_out, zero_out, lo, hi, groupsize, no_shift);
    for (size_t k = 0; k < ps.size(); ++k) {
      py::object err = getitem(errs, py::int_(k));
      py::object tmp = lt(err, best);
      if (any(tmp)) {
        setitem(best, tmp, getitem(err, tmp).attr("to")(best.attr("dtype")));  // errors take best's type
        setitem(scale, tmp, getitem(scales[k], tmp));
        setitem(zero, tmp, getitem(zeros[k], tmp));
        setitem(bestp, tmp, ps[k]);
      } else if (eary_exit) {
        return py::make_tuple(scale, zero, best, bestp);
      }
    }
    i0 = i1;
    if (eary_exit && i0 > 1) size = std::min(most, size * 2);
  }
  return py::make_tuple(scale, zero, best, bestp);
}

// Per row (perchannel) or over the whole tensor, per group of `groupsize`
// consecutive columns: the range, widened to hold 0; symmetric ranges take
// the larger end (a range without negative values keeps its 0); an all-zero
// group gets [-1, 1].
py::tuple get_minmax(py::object self, py::object x, py::object groupsize) {
  x = truthy(attr(self, "perchannel")) ? x.attr("flatten")(1) : x.attr("flatten")().attr("unsqueeze")(0);
  py::object rows = dim(x, 0), columns = dim(x, 1);
  py::object groups;
  if (same_value(groupsize, py::int_(-1)) || same_value(groupsize, columns)) {
    groups = py::int_(1);
    groupsize = columns;
  } else {
    check(same_value(mod(columns, groupsize), py::int_(0)));
    groups = floordiv(columns, groupsize);
  }
  x = th("reshape")(x, py::make_tuple(rows, groups, groupsize));
  py::object tmp = th("zeros")(rows, groups, "device"_a = x.attr("device"));
  py::object xmin = th("minimum")(x.attr("min")(-1)[py::int_(0)], tmp);
  py::object xmax = th("maximum")(x.attr("max")(-1)[py::int_(0)], tmp);
  if (truthy(attr(self, "sym"))) {
    xmax = th("maximum")(th("abs")(xmin), xmax);
    py::object neg = lt(xmin, py::int_(0));
    if (any(neg)) setitem(xmin, neg, -getitem(xmax, neg));
  }
  py::object zero = bit_and(eq(xmin, py::int_(0)), eq(xmax, py::int_(0)));
  setitem(xmin, zero, py::int_(-1));
  setitem(xmax, zero, py::int_(1));
  return py::make_tuple(xmin, xmax);
}

// Min/max parameters of each row (the factors found by the grid search, or
// the caller's `bestp`), then x fake-quantized with them.
py::tuple quant_via_minmax(py::object self, py::object x, py::object groupsize, py::object h, py::object bestp) {
  py::tuple mm = self.attr("get_minmax")(x, groupsize);
  py::object xmin = mm[0], xmax = mm[1];
  py::object scale, zero;
  if (bestp.is_none()) {
    py::tuple r = self.attr("get_scale_and_zero")(xmin, xmax, x, h, "groupsize"_a = groupsize);
    scale = r[0];
    zero = r[1];
    bestp = r[3];
  } else {
    py::list shape;
    shape.append(dim(xmax, 0));
    for (py::ssize_t i = 1; i < ndim(xmax); ++i) shape.append(py::int_(1));
    py::object p = th("reshape")(bestp, shape);
    py::tuple sz = self.attr("get_scale_zero_by_minmax")(xmax * p, xmin * p);
    scale = sz[0];
    zero = sz[1];
  }
  py::tuple e = own_attr("repeat_interleave")(x, groupsize, scale, zero);
  py::object q = own_attr("quantize")(x, e[0], e[1], attr(self, "min_bound"), attr(self, "max_bound"),
                                  "zero_no_shift"_a = attr(self, "zero_no_shift"));
  return py::make_tuple(q, bestp);
}

// The integer weights of x for per-group parameters (clamped grid codes).
py::object get_fake_int_in(py::object self, py::object x, py::object scale, py::object zero, py::object groupsize,
                           py::object zero_no_shift) {
  py::tuple e = own_attr("repeat_interleave")(x, groupsize, scale, zero);
  if (zero_no_shift.is_none()) zero_no_shift = attr(self, "zero_no_shift");
  return own_attr("quantize")(x, e[0], e[1], attr(self, "min_bound"), attr(self, "max_bound"), py::none(), py::none(),
                          "return_int"_a = true, "zero_no_shift"_a = zero_no_shift);
}

// The scale that spreads [xmin, xmax] over the codes, and the zero point that
// puts xmin on min_bound (0 when symmetric).
py::tuple get_scale_zero_by_minmax(py::object self, py::object xmax, py::object xmin) {
  py::object lo = attr(self, "min_bound"), hi = attr(self, "max_bound");
  py::object scale = (xmax - xmin) / (hi - lo);
  py::object zero;
  if (truthy(attr(self, "sym")))
    zero = th("full_like")(scale, floordiv(hi + lo + py::int_(1), py::int_(2)));
  else if (truthy(attr(self, "zero_no_shift")))
    zero = lo - own_attr("my_round")(xmin / scale);
  else
    zero = xmin - scale * lo;
  return py::make_tuple(scale, zero);
}

void free_(py::object self) {}

}  // namespace

void def_quantizer(py::module_& m) {
  py::object cls = plain_class(
      m, "Quantizer",
      "Quantizer(): the settings of one layer's weight quantization (configure() makes them) and the searches "
      "of its scales and zero points.",
      py::dict(), py::make_tuple(th("nn").attr("Module")));
  def_init(cls, &init, "Hands every argument to nn.Module's initialiser.");
  def_method(cls, "configure", &configure, py::arg("bits") = 4, py::arg("perchannel") = true,
             py::arg("sym") = false, py::arg("grid") = 200, py::arg("maxshrink") = 0.8, py::arg("thr") = 0.01,
             py::arg("iters_for_scale") = 4, py::arg("zero_no_shift") = true,
             "Sets every field; the code range is [-2^(bits-1), 2^(bits-1) - 1].");
  def_method(cls, "find_params", &find_params, py::arg("x"), py::arg("groupsize") = -1, py::arg("H") = py::none(),
             py::arg("best") = py::none(), py::arg("x0") = py::none(),
             "The staged search (min/max, grid, closed-form fit): (scale, zero, scale_out, zero_out, best).");
  def_method(cls, "get_scale_and_zero_out_group", &get_scale_and_zero_out_group, py::arg("x") = py::none(),
             py::arg("scale") = py::none(), py::arg("zero") = py::none(), py::arg("H") = py::none(),
             py::arg("groupsize") = -1, py::arg("x0") = py::none(), py::arg("x_int") = py::none(),
             py::arg("double_precision") = true,
             "Per row and group, the least-squares scale (and offset) for fixed integers: (scale_out, zero_out, err).");
  def_method(cls, "get_scale_and_zero", &get_scale_and_zero, py::arg("xmin"), py::arg("xmax"), py::arg("x"),
             py::arg("h"), py::arg("scale_out") = py::none(), py::arg("zero_out") = py::none(),
             py::arg("best") = py::none(), py::arg("scale") = py::none(), py::arg("zero") = py::none(),
             py::arg("groupsize") = -1, py::arg("x0") = py::none(),
             "Grid search of each row's clipping range: (scale, zero, best, bestp).");
  def_method(cls, "get_minmax", &get_minmax, py::arg("x"), py::arg("groupsize"),
             "(xmin, xmax) per row and group, each range holding 0.");
  def_method(cls, "quant_via_minmax", &quant_via_minmax, py::arg("x"), py::arg("groupsize"), py::arg("h"),
             py::arg("bestp") = py::none(),
             "(x fake-quantized from its shrunk min/max ranges, the per-row shrink factors).");
  def_method(cls, "get_fake_int_in", &get_fake_int_in, py::arg("x"), py::arg("scale"), py::arg("zero"),
             py::arg("groupsize") = -1, py::arg("zero_no_shift") = py::none(),
             "The integer weights of x for the per-group scale and zero point.");
  def_method(cls, "get_scale_and_zero_out", &get_scale_and_zero_out, py::arg("x"), py::arg("scale"), py::arg("zero"),
             py::arg("h"), py::arg("x0") = py::none(), py::arg("x_int") = py::none(),
             "Per row, the least-squares scale and offset for fixed integers: (scale_out, zero_out, err).");
  def_method(cls, "get_scale_out_sym", &get_scale_out_sym, py::arg("h"), py::arg("x0"), py::arg("x_int"),
             py::arg("groupsize") = -1, "Per row, the least-squares scale without offset: (scale_out, err).");
  def_method(cls, "get_scale_zero_by_minmax", &get_scale_zero_by_minmax, py::arg("xmax"), py::arg("xmin"),
             "(scale, zero) mapping the range onto the codes; the maximum comes first.");
  def_method(cls, "free", &free_, "Releases nothing; kept for the per-layer step's life cycle.");
}

}  // namespace vx::marlune
