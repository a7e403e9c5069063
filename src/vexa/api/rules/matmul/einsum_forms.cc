// Operators written as two-input Einsums against a constant, for the Einsum
// lowering to take on: ReduceSum and ReduceMean (ones, or 1/n), CumSum (a
// triangular matrix), GatherElements with constant indices (one-hot rows).
#include "common.h"
#include "matmul.h"

namespace vx::matmul {

// One letter per dimension, from "a"; 26 letters serve ranks up to 25 (one
// letter is left for the constant's extra dimension).
constexpr size_t kMaxRank = 25;
// The longest CumSum axis: its constant has that many squared elements.
constexpr int64_t kMaxCumLength = 8192;

static std::string letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i);
  return s;
}

static bool is_float32(const Ir& ir, const std::string& name) {
  py::object dt = ir.dtype(name);
  return !dt.is_none() && truthy(np().attr("dtype")(dt).attr("__eq__")(np().attr("float32")));
}

// A node's attribute with the ONNX default where it is absent; refused when
// it is of another kind.
static int64_t int_attr(const Ir& ir, const Node& n, const char* key, int64_t dflt) {
  return need(ir.attr_or<int64_t>(n, key, dflt));
}

// ReduceSum, ReduceMean and CumSum as an Einsum with a float32 constant:
//   sum over axes:    abc,b->ac against ones (1/n for the mean), a Reshape
//                     restoring the kept dimensions; an all-reduce gets an
//                     extra letter, ab,abc->c against [2, 3, 1];
//   cumulative sum:   abc,db->adc against a triangle, row i summing the
//                     input positions output position i covers;
//   the mean over H and W of a four-dimensional input: GlobalAveragePool.
static py::tuple _p_convert_accumulate_op_to_einsum(Ir& ir, py::list nodes, py::object) {
  Node nod(nodes[0]);
  need(nod.n_inputs() >= 1 && nod.n_outputs() >= 1);
  const std::string x = nod.input(0), y = nod.output(0);
  need(!holds_none(ir, x) && !holds_none(ir, y));  // the product it would become
  need(is_float32(ir, x));
  if (ir.dynamic_shapes() && as<int64_t>(ir.setting("n_dynamic")).value_or(0) > 1) {
    own_attr("vexaLog").attr("w")("The 'dynamic_input' function is enabled, disable convert_accumulate_op_to_einsum!");
    return refuse();
  }
  const auto known_in = ir.shape(x);
  if (!known_in) return refuse();
  const Shape& in = *known_in;
  const std::optional<Shape> out = ir.shape(y);
  const bool cumsum = nod.is("CumSum");
  const bool mean = nod.is("ReduceMean");
  need(cumsum || mean || nod.is("ReduceSum"));
  const int64_t rank = static_cast<int64_t>(in.size());
  need(is_static(in));

  std::vector<int64_t> axes;  // normalised, in the node's order
  int64_t axis = 0;
  if (cumsum) {
    const std::vector<int64_t> v = need(ir.const_ints(nod.input(1)));
    need(v.size() == 1);
    axis = need(norm_axis(v[0], rank));
    need(in[static_cast<size_t>(axis)] <= kMaxCumLength);
  } else {
    py::object got = own_attr("get_reduce_axes")(ir.raw(), nod.py());
    need(!got.is_none());
    axes = need(norm_axes(need(as<std::vector<int64_t>>(got)), rank));
    need(!axes.empty());  // no axes with noop_with_empty_axes: the node copies its input
  }
  need(!in.empty() && in.size() <= kMaxRank);
  const py::dict out_form = out ? reshape_attrs(ir, *out) : py::dict();
  Builder g(ir);

  if (mean && axes == std::vector<int64_t>{2, 3} && rank == 4) {
    const bool keep = int_attr(ir, nod, "keepdims", 1) != 0;
    need(out && *out == (keep ? Shape{in[0], in[1], 1, 1} : Shape{in[0], in[1]}));
    if (keep) {
      g.op("GlobalAveragePool", {x}, py::dict(), outputs(y));
    } else {
      const std::string gap = g.op("GlobalAveragePool", {x});
      g.op("Reshape", {gap, int64_array(*out)}, out_form, outputs(y));
    }
    py::list remove;
    remove.append(nod.py());
    return answer(remove, g.nodes());
  }

  const std::string l1 = letters(in.size());
  std::string l2, r;
  py::object weight;
  bool keep = false, all_reduce = false;
  Shape kept;  // the Einsum's output shape where a Reshape follows
  if (cumsum) {
    const int64_t exclusive = int_attr(ir, nod, "exclusive", 0), reverse = int_attr(ir, nod, "reverse", 0);
    need(exclusive >= 0 && exclusive <= 1 && reverse >= 0 && reverse <= 1);
    need(out && *out == in);
    const char fresh = static_cast<char>('a' + in.size());
    l2 = std::string{fresh, l1[static_cast<size_t>(axis)]};
    r = l1;
    r[static_cast<size_t>(axis)] = fresh;
    const int64_t n = in[static_cast<size_t>(axis)];
    // row i (output position) sums the columns j (input positions) j <= i - exclusive,
    // or, reversed, j >= i + exclusive
    py::object tri = np().attr("tri")(n, n, -exclusive, "dtype"_a = np().attr("float32"));
    weight = reverse ? np().attr("ascontiguousarray")(tri.attr("T")) : tri;
  } else {
    keep = int_attr(ir, nod, "keepdims", 1) != 0;
    Shape weight_shape, expected;
    for (int64_t i = 0; i < rank; ++i) {
      const bool reduced = std::find(axes.begin(), axes.end(), i) != axes.end();
      const char c = l1[static_cast<size_t>(i)];
      (reduced ? l2 : r) += c;
      if (reduced) weight_shape.push_back(in[static_cast<size_t>(i)]);
      if (!reduced) kept.push_back(in[static_cast<size_t>(i)]);
      if (!reduced || keep) expected.push_back(reduced ? 1 : in[static_cast<size_t>(i)]);
    }
    need(out && *out == expected);
    const int64_t count = need(checked_prod(weight_shape));
    need(count != 1 && !(mean && count == 0));  // nothing summed; a mean of nothing
    all_reduce = r.empty();
    if (all_reduce) {
      weight_shape.push_back(1);
      r = std::string{static_cast<char>('a' + in.size())};  // the first letter the equation leaves free
      l2 += r;
      kept = {1};
    }
    weight = np().attr("ones")(py::cast(weight_shape), "dtype"_a = np().attr("float32"));
    if (mean) weight = weight.attr("__truediv__")(np().attr("float32")(count));
  }
  const std::string equation = l1 + "," + l2 + "->" + r;
  // Where the Einsum's own output is not the node's: a Reshape writes it.
  const bool reshape = !cumsum && (keep || all_reduce);
  const py::dict kept_form = reshape ? reshape_attrs(ir, *out) : py::dict();

  OpOpts einsum_opts = reshape ? OpOpts() : outputs(y);
  einsum_opts.name = py::str(nod.name());
  const std::string e = g.op("Einsum", {x, py::array(weight)}, kw("equation", equation), einsum_opts);
  if (reshape) {
    ir.set_shape(e, kept, ir.dtype(y));
    g.op("Reshape", {e, int64_array(*out)}, kept_form, outputs(nod.outputs()));
  }
  py::list remove;
  remove.append(nod.py());
  return answer(remove, g.nodes());
}

// GatherElements with constant indices along axis k: data contracted with
// the one-hot rows of the indices,
//   ab,acb->ac   (data [2, 3], indices [2, 2], axis 1),
// the one-hot tensor being the indices' shape followed by the axis' extent.
static py::tuple _p_gatherelements_to_einsum(Ir& ir, py::list nodes, py::object) {
  Node ge(nodes[0]);
  need(ge.n_inputs() == 2 && ge.n_outputs() >= 1);
  need(!over_empty(ir, ge));  // the product it would become
  const int64_t axis_attr = need(ir.attr_or<int64_t>(ge, "axis", 0));
  const std::string data = ge.input(0), idx = ge.input(1);
  need(ir.is_const(idx));
  const Shape fs = need(ir.shape(data));
  const Shape is = need(ir.shape(idx));
  need(!fs.empty() && !is.empty() && fs.size() == is.size() && fs.size() <= kMaxRank);
  need(is_static(fs) && is_static(is));
  const int64_t rank = static_cast<int64_t>(fs.size());
  const size_t axis = static_cast<size_t>(need(norm_axis(axis_attr, rank)));
  for (size_t i = 0; i < fs.size(); ++i) need(i == axis || fs[i] == is[i]);
  const int64_t s = fs[axis];

  py::array indices = const_copy(ir, idx, is);
  const std::string kind = indices.dtype().attr("kind").cast<std::string>();
  need(kind == "i" || kind == "u");
  indices = reshaped(py::array(indices.attr("astype")("int64")), is);
  if (indices.size() > 0) {
    need(py::int_(indices.attr("min")()).cast<int64_t>() >= -s);
    need(py::int_(indices.attr("max")()).cast<int64_t>() <= s - 1);
  }
  py::object dtype = ir.dtype(data);
  if (dtype.is_none()) dtype = np().attr("float32");
  // Index v picks position v (v + s for a negative one) along the axis: the
  // identity's rows picked by the indices, or, where the identity would be
  // larger than the result, zeros with one 1 set per row.
  const py::ssize_t n = indices.size();
  py::object picked = np().attr("where")(indices.attr("__lt__")(0), indices.attr("__add__")(s), indices);
  py::object onehot;
  if (s <= n) {
    onehot = np().attr("eye")(s, "dtype"_a = dtype).attr("__getitem__")(picked);
  } else {
    Shape onehot_shape = is;
    onehot_shape.push_back(s);
    onehot = np().attr("zeros")(py::cast(onehot_shape), "dtype"_a = dtype);
    if (n > 0)
      onehot.attr("reshape")(py::make_tuple(n, s))
          .attr("__setitem__")(py::make_tuple(np().attr("arange")(n), picked.attr("reshape")(-1)), 1);
  }

  const std::string p1 = letters(fs.size());
  std::string p3 = p1;
  p3[axis] = static_cast<char>('a' + fs.size());
  const std::string p2 = p3 + p1[axis];
  OpOpts opts = outputs(ge.output(0));
  opts.name = py::str(ir.node_name_join(ge.name(), "_2einsum"));
  Builder g(ir);
  g.op("Einsum", {data, py::array(onehot)}, kw("equation", p1 + "," + p2 + "->" + p3), opts);
  py::list remove;
  remove.append(ge.py());
  return answer(remove, g.nodes());
}

void register_einsum_forms(py::module_& m) {
  def_rule(m, "_p_convert_accumulate_op_to_einsum", _p_convert_accumulate_op_to_einsum);
  def_rule(m, "_p_gatherelements_to_einsum", _p_gatherelements_to_einsum);
}

}  // namespace vx::matmul
