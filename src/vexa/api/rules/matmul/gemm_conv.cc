// Older lowerings that no table registers, for a host that calls them by
// name: a Reshape or Flatten and a Gemm as a whole-plane Conv, a MatMul (with
// a bias Add) as a Gemm, a Gemm with a constant operand as a 1x1 Conv between
// Reshapes.  The driver never matches them, so each checks the
// pattern it is handed.
#include "common.h"
#include "matmul.h"

namespace vx::matmul {

// A name made of `base` and `suffix`, or a fresh one where that is taken.
static std::string made_name(const Ir& ir, const std::string& base, const std::string& suffix) {
  return ir.oper_name_join(base, suffix);
}


// Reshape [N0, C, H, W] -> [M, K], Gemm [M, K] x [K, N] + C, with 2 <= H, W
// <= 31: a Conv whose kernel covers the whole H x W plane, then a Reshape to
// [M, N].
//   (a) a batch-1 input read as [C*H, W]: M*N output channels, channel i*N + j
//       holding row j of B at input row i (a block diagonal), so it computes Y[i, j];
//   (b) a Reshape that keeps the batch, [N0, C*H*W]: the weight is B as [N, C, H, W].
static py::tuple _p_replace_gemm_by_conv(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 2);
  Node rs(nodes[0]), gemm(nodes[1]);
  need((rs.is("Reshape") || rs.is("Flatten")) && gemm.is("Gemm"));
  need(rs.n_inputs() >= 1 && rs.n_outputs() >= 1 && gemm.n_inputs() >= 2 && gemm.n_outputs() >= 1);
  need(!over_empty(ir, rs) && !over_empty(ir, gemm));
  const std::string x = rs.input(0), t = rs.output(0), a = gemm.input(0), b = gemm.input(1), y = gemm.output(0);
  const std::string c = third_input(gemm);
  if (gemm.n_inputs() > 2) need(ir.is_const(c));
  const Shape in = need(ir.shape(x));
  const Shape out = need(ir.shape(y));
  need(!in.empty() && !out.empty());
  need(in.size() == 4 && is_static(in));
  const int64_t h = in[2], w = in[3];
  need(h != 1 && w != 1 && h <= 31 && w <= 31);
  if (!ir.is_const(b)) {
    if (ir.is_const(a)) log::e(fmt("Need debug! in_shape={}!", in));
    refuse_now();
  }
  // The Reshape must feed the Gemm's A, and be read by nothing else.
  need(a == t && read_only_by(ir, t, gemm));
  const double alpha = need(ir.attr_or<double>(gemm, "alpha", 1.0));
  const double beta = need(ir.attr_or<double>(gemm, "beta", 1.0));
  const bool trans_a = need(ir.attr_or<int64_t>(gemm, "transA", 0)) != 0;
  const bool trans_b = need(ir.attr_or<int64_t>(gemm, "transB", 0)) != 0;
  need(alpha == 1.0 && (c.empty() || beta == 0.0 || beta == 1.0) && !trans_a);
  const Shape inter = need(ir.shape(t));
  need(inter.size() == 2 && out.size() == 2 && is_static(out));
  const Shape sb = need(ir.shape(b));
  need(sb.size() == 2);
  const int64_t k = trans_b ? sb[1] : sb[0], n = trans_b ? sb[0] : sb[1];
  need(k == inter[1] && out == Shape{inter[0], n});
  const bool case_a = in[0] == 1 && in[3] == inter[1];
  need(case_a || in[0] == inter[0]);

  // The weight, [N, K] first.
  py::array wb = const_copy(ir, b, sb);
  need(is_floating(wb));
  if (!trans_b) wb = transposed(wb, Perm{1, 0});
  const int64_t m = out[0];
  const int64_t dim0 = case_a ? m * n : n;
  py::array weight;
  if (case_a) {
    const int64_t rows = in[1] * in[2];
    need(checked_prod(Shape{m, n, rows, w}).has_value());
    py::array blocks = np().attr("zeros")(py::make_tuple(m * n, rows, w), "dtype"_a = wb.dtype());
    for (int64_t i = 0; i < m; ++i)
      blocks[py::make_tuple(py::slice(i * n, (i + 1) * n, 1), i)] = wb;
    weight = reshaped(blocks, Shape{m * n, in[1], h, w});
  } else {
    need(k % (h * w) == 0);
    weight = reshaped(wb, Shape{n, k / (h * w), h, w});
  }
  // The bias, one value per output channel: [M, N] in (a), [N] or [1, N] per
  // feature (repeated over the rows in (a)), or one value repeated.
  std::optional<py::array> bias;
  if (!c.empty() && beta == 1.0) {
    const py::array cv = need(ir.get_const(c));
    const Shape cs(cv.shape(), cv.shape() + cv.ndim());
    py::array flat = np().attr("asarray")(reshaped(cv, Shape{-1}), "dtype"_a = wb.dtype());
    if (cv.size() == 1)
      bias = np().attr("repeat")(flat, dim0);
    else if (cs == Shape{n} || cs == Shape{1, n})
      bias = case_a ? py::array(np().attr("tile")(flat, m)) : flat;
    else if (case_a && cs == Shape{m, n})
      bias = flat;
    else
      refuse_now();
  }

  const std::string conv_name = made_name(ir, gemm.name(), "_2conv");
  const std::string conv_out = made_name(ir, conv_name, "_output");
  const std::string rs_name = made_name(ir, conv_name, "_reshape");
  const std::string shape_name = made_name(ir, rs_name, "_shape");
  Strings conv_in{x, oper_joined_slot(ir, gemm, 1, "_2conv")};
  if (conv_in[1] == b && !case_a && trans_b)
    ir.set_shape(b, Shape{n, k / (h * w), h, w});  // B's own values, recorded as the kernel
  else
    ir.set_const(conv_in[1], weight);
  if (bias) {
    conv_in.push_back(oper_joined_slot(ir, gemm, 2, "_2conv"));
    ir.set_const(conv_in.back(), *bias);
  }
  ir.set_const(shape_name, int64_array(out));
  py::list remove, add;
  remove.append(rs.py());
  remove.append(gemm.py());
  add.append(make_node("Conv", conv_in, {conv_out}, conv_name,
                       kw("kernel_shape", Shape{h, w}, "dilations", Shape{1, 1}, "strides", Shape{1, 1}, "pads",
                          Shape{0, 0, 0, 0})));
  add.append(make_node("Reshape", {conv_out, shape_name}, {y}, rs_name));
  return answer(remove, add);
}

// MatMul (with a following Add of a constant bias) as a Gemm: both inputs
// two-dimensional, one of them constant; or, with an input of more
// dimensions, Reshape [rows, K], Gemm by the constant B [K, N], Reshape back.
static py::tuple _p_convert_matmul_to_gemm(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) >= 1);
  Node mm(nodes[0]);
  need(mm.is("MatMul"));
  need(mm.n_inputs() == 2 && mm.n_outputs() >= 1);
  need(!over_empty(ir, mm));
  std::optional<Node> add;
  if (py::len(nodes) > 1 && Node(nodes[1]).is("Add")) add = Node(nodes[1]);
  const std::string a = mm.input(0), b = mm.input(1), y = mm.output(0);
  const Shape sa = need(ir.shape(a)), sb = need(ir.shape(b));
  need(!sa.empty() && !sb.empty());
  std::string bias;
  if (add) {
    need(add->n_inputs() == 2 && add->n_outputs() >= 1);
    bias = ir.is_const(add->input(0)) ? add->input(0) : ir.is_const(add->input(1)) ? add->input(1) : "";
    need(!bias.empty());
    // the Add adds the bias to the MatMul's result, which nothing else reads
    need((add->input(0) == y || add->input(1) == y) && bias != y && read_only_by(ir, y, *add));
  }
  need(sa.size() >= 2 && sb.size() >= 2 && is_static(sa) && is_static(sb));
  const std::string base = mm.name() + "_2gemm";
  const Strings outs = add ? add->outputs() : mm.outputs();
  py::dict gemm_attrs = kw("alpha", 1.0, "beta", 1.0, "transA", 0, "transB", 0);
  py::list remove;
  remove.append(mm.py());
  if (add) remove.append(add->py());

  if (sa.size() == 2 && sb.size() == 2) {
    need(ir.is_const(a) || ir.is_const(b));
    Strings ins{a, b};
    if (add) {
      const Shape ys = need(ir.shape(y));
      const Shape bs = need(ir.shape(bias));
      need(ys.size() == 2 && bs.size() == 2);
      const int64_t m = ys[0], n = ys[1];
      need(bs == Shape{1, n} || bs == Shape{m, 1} || bs == Shape{m, n} || bs == Shape{1, 1});
      ins.push_back(bias);
    }
    py::list added;
    added.append(make_node("Gemm", ins, outs, made_name(ir, mm.name(), "_2gemm"), gemm_attrs));
    own_attr("clean_min_max")(quant_tab, add ? py::object(py::str(bias)) : py::object(py::none()));
    return answer(remove, added);
  }

  need(!ir.is_const(a) && ir.is_const(b));
  const size_t rb = sb.size();
  need(prod(sb, 0, rb - 2) == 1);
  const Shape b2{sb[rb - 2], sb[rb - 1]};
  const int64_t rows = prod(sa, 0, sa.size() - 1);
  const Shape first_target{rows, sa.back()};
  const Shape ys = need(ir.shape(y));
  need(is_static(ys) && checked_prod(ys) == checked_prod(Shape{rows, b2[1]}));
  std::optional<Shape> bias2;
  if (add) {
    const Shape bs = need(ir.shape(bias));
    need(!bs.empty() && prod(bs, 0, bs.size() >= 2 ? bs.size() - 2 : 0) == 1);
    Shape last2 = bs.size() > 2 ? Shape{bs[bs.size() - 2], bs.back()} : bs;
    // its last two dimensions broadcast to the Gemm's [rows, N]
    const Shape padded = pad_left(last2, 2);
    need((padded[0] == 1 || padded[0] == rows) && (padded[1] == 1 || padded[1] == b2[1]));
    if (bs.size() > 2) bias2 = last2;
  }
  const py::dict first_form = reshape_attrs(ir, first_target), second_form = reshape_attrs(ir, ys);
  const py::array bv = const_copy(ir, b, sb);
  std::optional<py::array> bias_v;
  if (bias2) bias_v = const_copy(ir, bias, need(ir.shape(bias)));

  // A reshaped constant read elsewhere too goes under a name of its own.
  auto relabel = [&](const Node& reader, int pos, const std::string& name, const Shape& shape, const py::array& v) {
    if (!constants::const_shared(ir, reader, pos) && !ir.is_output(name)) {
      ir.set_shape(name, shape);
      return name;
    }
    const std::string fresh = made_name(ir, name, "_2d");
    ir.set_const(fresh, reshaped(v, shape));
    return fresh;
  };
  if (bias2) bias = relabel(*add, add->input(0) == bias ? 0 : 1, bias, *bias2, *bias_v);
  const std::string b_in = relabel(mm, 1, b, b2, bv);
  const std::string rs1 = made_name(ir, base, "_reshape1");
  const std::string shape1 = made_name(ir, rs1, "_shape");
  const std::string out1 = made_name(ir, rs1, "_output");
  const std::string gemm_name = made_name(ir, mm.name(), "_2gemm");
  const std::string gemm_out = made_name(ir, y, "_gemm");
  const std::string rs2 = made_name(ir, base, "_reshape2");
  const std::string shape2 = made_name(ir, rs2, "_shape");
  ir.set_const(shape1, int64_array(first_target));
  py::list added;
  added.append(make_node("Reshape", {a, shape1}, {out1}, rs1, first_form));
  Strings ins{out1, b_in};
  if (add) ins.push_back(bias);
  added.append(make_node("Gemm", ins, {gemm_out}, gemm_name, gemm_attrs));
  own_attr("clean_min_max")(quant_tab, add ? py::object(py::str(bias)) : py::object(py::none()));
  ir.set_const(shape2, int64_array(ys));
  added.append(make_node("Reshape", {gemm_out, shape2}, outs, rs2, second_form));
  return answer(remove, added);
}

// The accelerator contracts at most this many input channels in one Conv.
constexpr int64_t kConvChannels = 8192;

// Gemm with one constant operand as Reshape, 1x1 Conv, Reshape.
//   constant B: A [M, K] as [M, K, 1, 1] (rows as the batch), or, where the
//     compiler wants Transposes around the batched convolution, as
//     [1, M, K, 1] moved to [1, K, 1, M] (rows in the width); more than 8192
//     channels folded into an h x w kernel, [M, K / (h w), h, w];
//   constant A: B [K, N] as [1, K, N, 1], A the weight [M, K, 1, 1].
// A bias of one value per Conv output channel becomes the Conv's bias; any
// other C is added after the last Reshape.
static py::tuple _p_convert_gemm_by_conv(Ir& ir, py::list nodes, py::object quant_tab) {
  Node gemm(nodes[0]);
  need(gemm.is("Gemm") && gemm.n_inputs() >= 2 && gemm.n_outputs() >= 1);
  need(!over_empty(ir, gemm));
  const std::string a = gemm.input(0), b = gemm.input(1), y = gemm.output(0);
  const std::string c = third_input(gemm);
  const Shape out = need(ir.shape(y));
  need(out.size() == 2 && is_static(out));
  const int64_t m = out[0], n = out[1];
  const double alpha = need(ir.attr_or<double>(gemm, "alpha", 1.0));
  const double beta = need(ir.attr_or<double>(gemm, "beta", 1.0));
  const bool trans_a = need(ir.attr_or<int64_t>(gemm, "transA", 0)) != 0;
  const bool trans_b = need(ir.attr_or<int64_t>(gemm, "transB", 0)) != 0;
  need(alpha == 1.0 && (c.empty() || beta == 1.0));

  // The bias: the Conv's third input (b_name) or an Add after it.
  bool fold = false, add_c = false;
  std::optional<Shape> cs;
  if (!c.empty()) {
    cs = need(ir.shape(c));
    need(cs->size() <= 2);  // a Gemm's C broadcasts to [M, N]
    if (!ir.is_const(c) || (cs->size() > 1 && (*cs)[0] != 1))
      add_c = true;
    else
      fold = true;
  }
  const bool b_const = ir.is_const(b);
  need(b_const || ir.is_const(a));
  const std::string data = b_const ? a : b, w_name = b_const ? b : a;
  const Shape in = need(ir.shape(data));
  const Shape ws = need(ir.shape(w_name));
  need(in.size() == 2 && ws.size() == 2 && is_static(in) && is_static(ws));

  Shape reshape1;       // the data in four dimensions, as the first Reshape gives it
  Shape weight_shape;   // the Conv weight
  int64_t k_h = 1, k_w = 1;
  bool transposes = false;
  bool weight_transposed;  // the stored weight must be transposed first
  int64_t channels;        // the Conv's output channels, one bias value each
  if (b_const) {
    need(!trans_a);
    const int64_t k = in[1];
    need(in[0] == m && (trans_b ? ws[1] : ws[0]) == k && (trans_b ? ws[0] : ws[1]) == n);
    reshape1 = {m, k, 1, 1};
    py::object shape = own_attr("VEXAConvShape")();
    std::string dtype = "int8";
    if (!quant_tab.is_none() && contains(quant_tab, py::str(a))) {
      py::object entry = quant_tab[py::str(a)];
      if (contains(entry, py::str("dtype"))) dtype = py::str(entry[py::str("dtype")]).cast<std::string>();
    }
    shape.attr("target") = "KELDRA " + ir.npu_target();
    shape.attr("conv_dtype") = dtype;
    shape.attr("input_shape") = py::cast(Shape{m, k, 1, 1});
    shape.attr("output_shape") = py::cast(Shape{m, n, 1, 1});
    shape.attr("group") = 1;
    shape.attr("kernel_size") = py::cast(Shape{1, 1});
    shape.attr("strides") = py::cast(Shape{1, 1});
    shape.attr("dilations") = py::cast(Shape{1, 1});
    shape.attr("pads") = py::cast(Shape{0, 0, 0, 0});
    transposes = truthy(own_attr("VEXACompiler").attr("if_insert_tp_for_conv")(shape));
    if (transposes && ir.npu_target() == "plux" && prod(reshape1) > 262144) transposes = false;
    if (ir.dynamic_shapes()) transposes = false;
    if (as<int64_t>(ir.setting("expand_batch_size")).value_or(1) > 1 && m > 1) transposes = true;
    if (transposes) reshape1 = {1, m, k, 1};
    if (k > kConvChannels) {
      // Fold the channels into the kernel: the first width from 16 to 31 that
      // divides K, then the largest height up to that width that divides the rest.
      int64_t rest = k;
      for (int64_t d = 16; d <= 31 && k_w == 1; ++d)
        if (rest % d == 0) k_w = d;
      rest /= k_w;
      for (int64_t d = k_w; d >= 1; --d)
        if (rest % d == 0) {
          k_h = d;
          break;
        }
      rest /= k_h;
      reshape1 = {m, rest, k_h, k_w};
      transposes = false;
    }
    weight_shape = {n, k / (k_h * k_w), k_h, k_w};
    weight_transposed = !trans_b;
    channels = n;
  } else {
    need(!trans_b);
    const int64_t k = in[0];
    need(k <= kConvChannels);
    need(in[1] == n && (trans_a ? ws[1] : ws[0]) == m && (trans_a ? ws[0] : ws[1]) == k);
    reshape1 = {1, k, n, 1};
    weight_shape = {m, k, 1, 1};
    weight_transposed = trans_a;
    channels = m;
    // the Conv's channels are the rows: a C along the columns is added after
    if (fold && !cs->empty() && cs->back() > 1) {
      fold = false;
      add_c = true;
    }
  }

  // Every value and form worked out before the first write.
  const py::array wv = const_copy(ir, w_name, ws);
  need(wv.dtype().kind() == 'f');
  const py::array weight = reshaped(weight_transposed ? transposed(wv, Perm{1, 0}) : wv, weight_shape);
  std::optional<py::array> bias;
  if (fold) {
    py::array cv = const_copy(ir, c, *cs);
    if (cv.ndim() == 0) cv = np().attr("repeat")(reshaped(cv, Shape{1}), channels);
    cv = reshaped(cv, Shape{-1});
    need(cv.size() == channels);
    bias = cv;
  }
  const py::dict first_form = reshape_attrs(ir, reshape1), second_form = reshape_attrs(ir, out);

  const std::string name = made_name(ir, gemm.name(), "_2conv");
  const std::string rs1 = made_name(ir, name, "_reshape1");
  const std::string shape1 = made_name(ir, rs1, "_shape");
  const std::string out1 = made_name(ir, rs1, "_output");
  ir.set_const(shape1, int64_array(reshape1));
  py::list built;
  built.append(make_node("Reshape", {data, shape1}, {out1}, rs1, first_form));
  Strings conv_in{out1, oper_joined_slot(ir, gemm, b_const ? 1 : 0, "_2conv")};
  if (fold) {
    conv_in.push_back(oper_joined_slot(ir, gemm, 2, "_2conv"));
    ir.set_const(conv_in.back(), *bias);
  }
  if (conv_in[1] == w_name && !weight_transposed)
    ir.set_shape(w_name, weight_shape);  // the weight's own values, recorded as the kernel
  else
    ir.set_const(conv_in[1], weight);
  if (transposes) {
    const std::string tp1 = made_name(ir, name, "_transpose1");
    const std::string tp1_out = made_name(ir, tp1, "_output");
    built.append(make_node("Transpose", {out1}, {tp1_out}, tp1, kw("perm", Perm{0, 2, 3, 1})));
    conv_in[0] = tp1_out;
  }
  const std::string conv_out = made_name(ir, y, "_conv");
  built.append(make_node("Conv", conv_in, {conv_out}, name,
                         kw("kernel_shape", Shape{k_h, k_w}, "dilations", Shape{1, 1}, "strides", Shape{1, 1}, "pads",
                            Shape{0, 0, 0, 0})));
  std::string last = conv_out;
  if (transposes) {
    const std::string tp2 = made_name(ir, name, "_transpose2");
    last = made_name(ir, tp2, "_output");
    built.append(make_node("Transpose", {conv_out}, {last}, tp2, kw("perm", Perm{0, 3, 1, 2})));
  }
  const std::string rs2 = made_name(ir, name, "_reshape2");
  const std::string shape2 = made_name(ir, rs2, "_shape");
  const std::string out2 = add_c ? made_name(ir, rs2, "_output") : y;
  ir.set_const(shape2, int64_array(out));
  built.append(make_node("Reshape", {last, shape2}, add_c ? Strings{out2} : gemm.outputs(), rs2, second_form));
  if (add_c) built.append(make_node("Add", {out2, c}, gemm.outputs(), made_name(ir, name, "_add")));

  py::object history = ir.raw().attr("op_convert_history");
  for (py::handle node : built) {
    py::dict entry;
    entry["from"] = gemm.name();
    entry["from_op"] = gemm.op_type();
    history[node.attr("name")] = entry;
  }
  py::list remove;
  remove.append(gemm.py());
  return answer(remove, built);
}

void register_gemm_conv(py::module_& m) {
  def_rule(m, "_p_replace_gemm_by_conv", _p_replace_gemm_by_conv);
  def_rule(m, "_p_convert_matmul_to_gemm", _p_convert_matmul_to_gemm);
  def_rule(m, "_p_convert_gemm_by_conv", _p_convert_gemm_by_conv);
}

}  // namespace vx::matmul
