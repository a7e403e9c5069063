/*
 * Answers the questions the norm rewrites ask about a graph: who reads a tensor, which axes a
 * reduction covers, which operand is constant. Most helpers report an unsuitable graph through
 * nullopt or false, so callers can give up quietly. centred_stats builds on several of them to
 * recognise a whole chain of seven or eight nodes and to extract its shape, axes and epsilon.
 */
#include "common.h"

namespace vx::norm {

bool const_shared(const Ir& ir, const std::string& name, const Nodes* removed) {
  // A graph output is visible outside the graph, so its value must not change even when no node
  // reads it.
  if (ir.is_output(name)) return true;
  Nodes readers = ir.consumers(name);
  if (!removed) return readers.size() > 1;
  // With a list the number of readers does not matter, only whether one of them lies outside it.
  for (const Node& c : readers)
    if (!holds(*removed, c)) return true;
  return false;
}

std::optional<std::vector<int64_t>> normalised_reduce_axes(const Ir& ir, const Node& node) {
  auto axes = reduce_axes(ir, node);
  auto rank = ir.rank(node.input(0));
  if (!axes || !rank) return std::nullopt;
  return norm_axes(*axes, *rank);
}

std::optional<Shape> known_shape(const Ir& ir, const std::string& name) {
  auto s = ir.shape(name);
  if (!s || s->empty() || !is_static(*s)) return std::nullopt;
  return s;
}

std::optional<double> float_attr(const Ir& ir, const Node& n, const char* key, double dflt) {
  return ir.attr_or<double>(n, key, dflt);
}

std::optional<std::string> elemwise_const_name(const Ir& ir, const Node& node) {
  py::tuple r = host_attr("vexa.api.vexa_utils", "get_elemwise_const")(ir.raw(), node.py());
  return as<std::string>(r[0]);
}

py::object np_dtype_of(int64_t onnx_type) {
  py::dict table = import("onnx.mapping").attr("TENSOR_TYPE_TO_NP_TYPE");
  py::int_ key(onnx_type);
  return table.contains(key) ? py::object(table[key]) : py::object(py::none());
}

bool feeds(const Node& a, const Node& b, int pos) {
  const std::string t = a.output(0);
  // ONNX writes an omitted optional input as an empty name, which would otherwise match an empty
  // output name.
  if (t.empty()) return false;
  if (pos >= 0) return b.input(pos) == t;
  for (const std::string& i : b.inputs())
    if (i == t) return true;
  return false;
}

static const constants::Slot oper_joined{nullptr, {}, true};

std::string store_for(const Ir& ir, const Node& node, int pos, py::handle value, py::object quant_tab,
                      const char* suffix) {
  return constants::store_const(ir, node, pos, value, std::move(quant_tab), suffix, oper_joined);
}

std::optional<std::pair<Node, std::string>> lone_reader_with_const(const Ir& ir, const Node& from, const char* type) {
  // A graph output has a reader beyond the nodes, so a single consumer would not make it private.
  if (ir.is_output(from.output(0))) return std::nullopt;
  Nodes readers = ir.consumers(from);
  if (readers.size() != 1 || !readers[0].is(type)) return std::nullopt;
  auto c = elemwise_const_name(ir, readers[0]);
  if (!c) return std::nullopt;
  return std::make_pair(readers[0], *c);
}

bool keeps_dims(const Ir& ir, const Node& reduce) {
  // An attribute of another kind gives an empty optional, which is unequal to 1 and so counts as
  // not keeping the axes.
  return ir.attr_or<int64_t>(reduce, "keepdims", 1) == int64_t{1};
}

bool floating_type(int64_t onnx_type) {
  py::object t = np_dtype_of(onnx_type);
  // The None test has to come first, because NumPy reads None as its default dtype, float64, and
  // would call an unknown type floating.
  return !t.is_none() && truthy(np().attr("issubdtype")(t, np().attr("floating")));
}

size_t cast_shift(py::list nodes, size_t plain) {
  const size_t count = py::len(nodes);
  // With plain 7, a match of 7 nodes gives 0, one of 8 gives 1, and other sizes are refused.
  need(count == plain || count == plain + 1);
  return count - plain;
}

std::optional<Stats> centred_stats(const Ir& ir, const Nodes& m, size_t k, bool cast_aside) {
  // Nodes after the first 7 + k are allowed and left unchecked.
  if (m.size() < 7 + k) return std::nullopt;
  // the form's operators: another reduction or arithmetic computes something else
  const Nodes form(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(7 + k));
  if (!(k ? of_types(form, {"ReduceMean", "Sub", "Cast", "Pow|Mul", "ReduceMean", "Add", "Sqrt", "Div"})
          : of_types(form, {"ReduceMean", "Sub", "Pow|Mul", "ReduceMean", "Add", "Sqrt", "Div"})))
    return std::nullopt;
  // Every index after the Sub moves by k: the square is m[2] without a Cast and m[3] with one.
  const Node &mean = m[0], &sub = m[1], &square = m[2 + k], &var = m[3 + k], &add = m[4 + k], &sqrt = m[5 + k],
             &div = m[6 + k];
  const std::string x = mean.input(0), d = sub.output(0);
  auto shape = known_shape(ir, x);
  if (!shape) return std::nullopt;
  // x - m, and d / s: the other orders compute the negative and the reciprocal
  if (sub.n_inputs() != 2 || sub.input(0) != x || sub.input(1) != mean.output(0)) return std::nullopt;
  if (div.n_inputs() != 2 || div.input(0) != d || div.input(1) != sqrt.output(0)) return std::nullopt;
  // Holds the tensor the square has to read: d, or the Cast's output once that branch accepts it.
  std::string squared = d;
  if (k) {
    const Node& cast = m[2];
    if (!feeds(sub, cast, 0)) return std::nullopt;
    // When the square bypasses the Cast, the target type has no influence on the result and is not
    // checked.
    if (!(cast_aside && square.input(0) == d)) {
      auto to = ir.attr<int64_t>(cast, "to");
      if (!to || !floating_type(*to)) return std::nullopt;
      squared = cast.output(0);
    }
  }
  if (square.is("Pow")) {
    if (square.input(0) != squared || single_value(ir, square.input(1)) != 2.0) return std::nullopt;
  } else if (!(square.is("Mul") && square.input(0) == squared && square.input(1) == squared)) {
    return std::nullopt;
  }
  // The Add may take the variance on either side, since addition commutes; its constant operand is
  // read as epsilon below.
  if (!feeds(square, var, 0) || !feeds(var, add) || !feeds(add, sqrt, 0)) return std::nullopt;
  auto eps_name = elemwise_const_name(ir, add);
  if (!eps_name) return std::nullopt;
  auto eps = single_value(ir, *eps_name);
  auto axes = normalised_reduce_axes(ir, mean);
  // The comparison follows normalisation, so -1 and 3 agree at rank 4, but it respects order: [2,
  // 3] against [3, 2] is refused.
  if (!eps || !axes || normalised_reduce_axes(ir, var) != axes) return std::nullopt;
  // keepdims 0 would change the broadcasts of the Sub and the Div
  if (!keeps_dims(ir, mean) || !keeps_dims(ir, var)) return std::nullopt;
  return Stats{*shape, *axes, *eps};
}

}  // namespace vx::norm
