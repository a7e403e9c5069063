// The closed-form scale and offset for fixed integer weights, per row and per
// group, and the search driver that runs the three stages (min/max start,
// clipping-range grid search, analytic refinement).
//
// For row r with integers q, target w and Hessian H (only its symmetric part
// counts), the offset model w ~ s q + z 1 gives the normal equations
//   (q H q^T) s + (1 H q^T) z = w H q^T
//   (1 H q^T) s + (1 H 1^T) z = w H 1^T,
// and per group the same with one s (and z) per group of columns.
#include "marlune.h"

namespace vx::marlune {

namespace {

py::object attr(py::handle self, const char* n) { return self.attr(n); }
py::object sum1(py::handle t) { return th("sum")(t, 1); }
py::object symmetric_part(py::handle h) { return (h + h.attr("T")) / py::float_(2.0); }

// Whole multiples of the scale: my_round(zero / scale) * scale.  A row or group
// whose scale is exactly 0 (all its integers 0) keeps its solved offset.
py::object shift_to_grid(py::object zero_out, py::object scale_out) {
  py::object rounded = own_attr("my_round")(zero_out / scale_out) * scale_out;
  return th("where")(eq(scale_out, py::int_(0)), zero_out, rounded);
}

bool all_finite(py::handle t) { return truthy(th("isfinite")(t).attr("all")()); }

}  // namespace

// Per row: the least-squares scale and offset of w ~ s q + z for the fixed
// integers q (derived from scale and zero when not given).
py::tuple get_scale_and_zero_out(py::object self, py::object x, py::object scale, py::object zero, py::object h,
                                 py::object x0, py::object x_int) {
  if (x0.is_none()) x0 = x;
  if (x_int.is_none()) x_int = self.attr("get_fake_int_in")(x, scale, zero);
  if (truthy(attr(self, "sym"))) {
    py::tuple r = self.attr("get_scale_out_sym")(h, x0, x_int, -1);
    py::object fill = floordiv(attr(self, "max_bound") + attr(self, "min_bound") + py::int_(1), py::int_(2));
    return py::make_tuple(r[0], th("full_like")(r[0], fill), r[1]);
  }
  py::object hs = symmetric_part(h);
  // The coefficient vectors, row by row: ah = q H', and 1 H' is one row for all.
  py::object ah = matmul(x_int, hs);
  py::object ih = matmul(th("ones_like")(getitem(x_int, py::slice(0, 1, 1))), hs);
  py::object p1 = sum1(ah * x_int);
  py::object p2 = sum1(ah);
  py::object p3 = sum1(x0 * ah);
  py::object p4 = p2;
  py::object p5 = sum1(ih).attr("repeat")(dim(x_int, 0));
  py::object p6 = sum1(x0 * ih);
  ah = py::none();
  py::tuple sz = own_attr("get_linear_eq")(p1, p2, p3, p4, p5, p6);
  py::object scale_out = sz[0], zero_out = sz[1];
  if (!all_finite(scale_out) || !all_finite(zero_out)) throw py::value_error("Fatal Error");
  scale_out = scale_out.attr("unsqueeze")(1);
  zero_out = zero_out.attr("unsqueeze")(1);
  if (truthy(attr(self, "zero_no_shift"))) zero_out = shift_to_grid(zero_out, scale_out);
  py::tuple e = own_attr("repeat_interleave")(x_int, -1, scale_out, zero_out);
  py::object q = x_int * e[0] + e[1];
  py::object err = own_attr("cal_quant_error")(x0, q, hs);
  return py::make_tuple(scale_out, zero_out, err);
}

// Per row: the least-squares scale of w ~ s q (no offset).
py::tuple get_scale_out_sym(py::object self, py::object h, py::object x0, py::object x_int, py::object groupsize) {
  check(truthy(attr(self, "sym")));
  py::object hs = symmetric_part(h);
  py::object qh = matmul(x_int, hs);  // row r: q H', so w H' q^T = sum(w * qh)
  py::object wha = sum1(x0 * qh);
  py::object aha = sum1(x_int * qh);
  qh = py::none();
  py::object scale_out = own_attr("safe_div")(wha, aha).attr("unsqueeze")(1);
  py::tuple e = own_attr("repeat_interleave")(x_int, groupsize, scale_out, py::none());
  py::object q = x_int * e[0];
  py::object err = own_attr("cal_quant_error")(x0, q, hs);
  return py::make_tuple(scale_out, err);
}

// Per row and group of `groupsize` columns: the scales (and offsets) of all
// groups of a row from one system of normal equations, all rows solved in one
// batched call.  The group-expanded integers A[r, j, :] (row r's integers on
// the columns of group j, 0 elsewhere) are never formed: every product with
// them runs over the columns of one group only.
py::tuple get_scale_and_zero_out_group(py::object self, py::object x, py::object scale, py::object zero,
                                       py::object H, py::object groupsize, py::object x0, py::object x_int,
                                       py::object double_precision) {
  if (x0.is_none()) x0 = x;
  if (same_value(groupsize, py::int_(-1)) || same_value(groupsize, dim(x0, 1)))
    return self.attr("get_scale_and_zero_out")(x, scale, zero, H, "x0"_a = x0, "x_int"_a = x_int);
  if (x_int.is_none()) x_int = self.attr("get_fake_int_in")(x, scale, zero, "groupsize"_a = groupsize);
  py::object num_channel = dim(x_int, 0), dim_ = dim(x_int, 1);
  py::object num_group = floordiv(dim_, groupsize);
  py::object dtype = x_int.attr("dtype");
  const bool sym = truthy(attr(self, "sym"));

  if (sym && !zero.is_none() && !truthy(eq(zero, py::int_(0)).attr("all")())) {
    print()(zero);
    assertion_failed();
  }
  empty_cache();
  // xg[r, j, c]: row r's integers of group j.  AH[r, j, :] = A[r, j, :] H,
  // a product over group j's rows of H, batched over the groups.
  py::object xg = x_int.attr("reshape")(num_channel, num_group, groupsize);
  py::object hg = H.attr("reshape")(num_group, groupsize, dim_);
  py::object AH = matmul(xg.attr("transpose")(0, 1), hg).attr("transpose")(0, 1);
  // Blocks of AH by column group: AHg[r, j, k, c] = AH[r, j, group k's column c].
  py::object AHg = AH.attr("reshape")(num_channel, num_group, num_group, groupsize);
  empty_cache();
  // A H A^T: P[r, j, k] = sum over group k's columns c of AH[r, j, c] q[r, c].
  py::object P = th("einsum")("rjkc,rkc->rjk", AHg, xg).attr("to")(dtype);
  empty_cache();
  py::object left = matmul(x0, H).attr("reshape")(num_channel, num_group, groupsize);
  py::object y;
  if (sym) {
    AH = AHg = py::none();
    y = th("sum")(left * xg, -1);
  } else {
    // A H E^T with E the group indicator: P12[r, j, k] = sum of AH[r, j, :] over group k.
    py::object P12 = th("sum")(AHg, -1);
    AH = AHg = py::none();
    // E H E^T (E the group indicator) is one matrix for every row: the block sums of H.
    py::object P22 = th("sum")(H.attr("reshape")(num_group, groupsize, num_group, groupsize), py::make_tuple(1, 3))
                         .attr("expand")(num_channel, num_group, num_group);
    empty_cache();
    py::object P21 = P12.attr("transpose")(1, 2);
    P = th("cat")(py::make_tuple(th("cat")(py::make_tuple(P, P12), 2), th("cat")(py::make_tuple(P21, P22), 2)), 1)
            .attr("to")(dtype);
    P12 = P21 = P22 = py::none();
    py::object up = th("sum")(left * xg, -1);
    py::object down = th("sum")(left, -1);
    y = th("cat")(py::make_tuple(up, down), 1);
  }
  left = py::none();
  P = (P + P.attr("transpose")(1, 2)) / py::float_(2.0);
  if (truthy(double_precision)) {
    P = P.attr("to")(th("float64"));
    y = y.attr("to")(th("float64"));
  }
  py::object solve = th("linalg").attr("solve");
  py::object u;
  try {
    u = solve(P, y);
  } catch (py::error_already_set&) {
    // A singular system in any row: every row's diagonal is loaded and all
    // are solved again.
    py::object diag = th("arange")(dim(P, 1), "device"_a = P.attr("device"));
    py::object key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), diag, diag);
    py::object dP = getitem(P, key);
    py::object damp = py::float_(0.01) * dP.attr("mean")(1, "keepdim"_a = true);
    if (sym) damp = damp + py::float_(1e-5);
    setitem(P, key, dP + damp);
    u = solve(P, y);
  }
  u = u.attr("to")(th("float32"));
  py::object scale_out, zero_out;
  if (sym) {
    scale_out = u;
    zero_out = th("zeros_like")(scale_out);
  } else {
    py::tuple parts = th("split")(u, num_group, 1);
    scale_out = parts[0];
    zero_out = parts[1];
    if (truthy(attr(self, "zero_no_shift"))) zero_out = shift_to_grid(zero_out, scale_out);
  }
  py::tuple e = own_attr("repeat_interleave")(x_int, groupsize, scale_out, zero_out);
  py::object deq = sym ? py::object(x_int * e[0]) : py::object(x_int * e[0] + e[1]);
  py::object err = own_attr("cal_quant_error")(x0, deq, H);
  return py::make_tuple(scale_out, zero_out, err);
}

// The staged search: min/max start, then the grid search from it, then the
// analytic refinement; iters_for_scale 0 or 1 stops after the first or second.
py::tuple find_params(py::object self, py::object x, py::object groupsize, py::object H, py::object best,
                      py::object x0) {
  py::tuple mm = self.attr("get_minmax")(x, groupsize);
  py::object xmin = mm[0], xmax = mm[1];
  py::tuple sz = self.attr("get_scale_zero_by_minmax")(xmax, xmin);
  py::object scale = sz[0], zero = sz[1];
  const bool no_shift = truthy(attr(self, "zero_no_shift"));
  // The output pair in the floating-offset form, sharing nothing with the input pair.
  auto outputs = [&](py::object& scale_out, py::object& zero_out) {
    scale_out = scale.attr("clone")();
    zero_out = no_shift ? py::object(-scale * zero) : py::object(zero.attr("clone")());
  };
  py::object scale_out, zero_out;
  outputs(scale_out, zero_out);
  py::object sym = attr(self, "sym"), lo = attr(self, "min_bound"), hi = attr(self, "max_bound");
  best = own_attr("cal_quant_err_scale_zero")(x, scale, zero, scale_out, zero_out, sym, lo, hi, groupsize, H,
                                          "x0"_a = x0, "zero_no_shift"_a = attr(self, "zero_no_shift"));
  py::object iters = attr(self, "iters_for_scale");
  if (same_value(iters, py::int_(0))) return py::make_tuple(scale, zero, scale_out, zero_out, best);
  py::tuple g = self.attr("get_scale_and_zero")(xmin, xmax, x, H, "best"_a = best, "scale"_a = scale,
                                                "zero"_a = zero, "groupsize"_a = groupsize, "x0"_a = x0);
  scale = g[0];
  zero = g[1];
  best = g[2];
  outputs(scale_out, zero_out);
  if (same_value(iters, py::int_(1))) return py::make_tuple(scale, zero, scale_out, zero_out, best);
  try {
    py::tuple r = self.attr("get_scale_and_zero_out_group")(x, scale, zero, H, groupsize, "x0"_a = x0);
    scale_out = r[0];
    zero_out = r[1];
    best = r[2];
  } catch (py::error_already_set& e) {
    if (!e.matches(th("cuda").attr("OutOfMemoryError"))) throw;
    empty_cache();
  }
  return py::make_tuple(scale, zero, scale_out, zero_out, best);
}

}  // namespace vx::marlune
