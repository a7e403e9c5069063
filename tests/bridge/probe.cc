// A test-only module that drives the bridge the way rules do, so the tests can
// feed it malformed host values and check that they come back as refusals.
#include "bridge.h"
#include "rule_helpers.h"

namespace vx::probe {

// Transpose the input by the node's `perm`, refusing anything malformed.
static py::tuple _p_probe_transpose(Ir& ir, py::list nodes, py::object quant_tab) {
  need(py::len(nodes) == 1);
  Node n(nodes[0]);
  Shape in = need(ir.shape(n.input(0)));
  Perm perm = need(ir.attr<Perm>(n, "perm"));
  Shape out = need(apply_perm(in, perm));
  int64_t axis = need(norm_axis(ir.attr_or<int64_t>(n, "axis", 0).value_or(99), static_cast<int64_t>(in.size())));
  Builder g(ir);
  std::string t = g.op("Transpose", {n.input(0)}, kw("perm", perm));
  ir.set_shape(t, out, ir.dtype(n.input(0)));
  g.op("Identity", {t}, py::dict(), outputs(n.outputs()));
  need(axis >= 0);
  return answer(nodes, g.nodes());
}

static py::tuple _p_probe_refuse(Ir& ir, py::list nodes, py::object quant_tab) { return refuse(); }

// Python's formatting of C++ values and Python objects alike.
static std::string probe_fmt(py::list l) { return fmt("{} {} {} {}", l, l[0], 3, std::string("x")); }

// Hands back the quant_tab it was given, so a test can see which dictionary that is.
static py::tuple _p_probe_tab(Ir& ir, py::list nodes, py::object quant_tab) {
  py::list l;
  l.append(quant_tab);
  return answer(l, py::list());
}

// A form of two nodes, a Reshape or a Flatten, then a Gemm: hands back the
// nodes it checked.
static py::tuple _p_probe_types(Ir& ir, py::list nodes, py::object quant_tab) {
  return answer(to_list(need_types(nodes, {"Reshape|Flatten", "Gemm"})), py::list());
}

static bool probe_of_types(py::list nodes) { return of_types(nodes_of(nodes), {"Reshape|Flatten", "Gemm"}); }

// The names Builder::op hands back for a Split of `count` new outputs, for a
// named output and for an open input, each beside the node's own outputs.
static py::list probe_builder_names(py::object raw, int count) {
  Ir ir(std::move(raw));
  Builder g(ir);
  OpOpts o;
  o.outputs = py::int_(count);
  py::list out;
  Built split = g.op("Split", {"x"}, kw("axis", 1), o);
  out.append(py::make_tuple(std::string(split), split.names, g.last().outputs()));
  Built relu = g.op("Relu", {"x"}, py::dict(), outputs("r"));
  out.append(py::make_tuple(std::string(relu), relu.names, g.last().outputs()));
  Built open = g.op("Relu", {In::open()});
  out.append(py::make_tuple(std::string(open), open.names, g.last().inputs()));
  return out;
}

// The shared rule helpers, each answering None where a rule would refuse.
static py::object probe_reshape_attrs(py::object raw, const Shape& target) {
  try {
    return reshape_attrs(Ir(std::move(raw)), target);
  } catch (const Refused&) {
    return py::none();
  }
}

static py::array probe_transposed(const py::array& a, const Perm& perm) { return transposed(a, perm); }

static std::optional<double> probe_single_value(py::object raw, const std::string& name) {
  return single_value(Ir(std::move(raw)), name);
}

static bool probe_inner_only(py::object raw, py::list removed, const Strings& kept) {
  return inner_only(Ir(std::move(raw)), nodes_of(removed), kept);
}

static bool probe_read_only_by(py::object raw, const std::string& name, py::object reader) {
  return read_only_by(Ir(std::move(raw)), name, Node(std::move(reader)));
}

// Store `value` for the constant `node` reads at `pos`, as a module whose
// rules make the given choices would.
static std::string probe_store_const(py::object raw, py::object node, int pos, py::array value,
                                     py::object quant_tab, py::object reader, std::vector<int> rewritten,
                                     bool oper_join) {
  const Ir ir(std::move(raw));
  const Node n(std::move(node)), r(reader);
  constants::Slot how{reader.is_none() ? nullptr : &r, std::move(rewritten), oper_join};
  return constants::store_const(ir, n, pos, value, std::move(quant_tab), "_new", how);
}

// What the bridge reads out of one host value, as each kind: a graph whose
// get_shape and get_attr hand back `value` for every name.  A value that
// cannot be read as a kind reads as "cast error".
template <class F>
static py::object read_or_error(F f) {
  try {
    return py::cast(f());
  } catch (const py::cast_error&) {
    return py::str("cast error");
  }
}

static py::tuple probe_reads(py::object raw) {
  const Ir ir(std::move(raw));
  const Node n{py::none()};
  return py::make_tuple(read_or_error([&] { return ir.shape("x"); }),
                        read_or_error([&] { return ir.attr<int64_t>(n, "v"); }),
                        read_or_error([&] { return ir.attr<double>(n, "v"); }),
                        read_or_error([&] { return ir.attr<bool>(n, "v"); }),
                        read_or_error([&] { return ir.attr<std::string>(n, "v"); }),
                        read_or_error([&] { return ir.attr<Strings>(n, "v"); }));
}

// A node object as the Node face reads it.
static py::tuple probe_node(py::object obj) {
  const Node n(std::move(obj));
  return py::make_tuple(n.name(), n.op_type(), n.is("Relu"), n.is_any("Gemm|Relu"), n.n_inputs(), n.input(1),
                        n.input(2), n.input(-1), n.inputs());
}

// A constant as integers and as reals, and whether the graph holds the names
// as a constant, an output and an input.
static py::tuple probe_consts(py::object raw, const std::string& name) {
  const Ir ir(std::move(raw));
  return py::make_tuple(read_or_error([&] { return ir.const_ints(name); }),
                        read_or_error([&] { return ir.const_floats(name); }), ir.is_const(name),
                        ir.is_output(name), ir.is_input(name));
}

}  // namespace vx::probe

PYBIND11_MODULE(_bridge_probe, m) {
  using namespace vx;
  def_rule(m, "_p_probe_transpose", probe::_p_probe_transpose);
  def_rule(m, "_p_probe_refuse", probe::_p_probe_refuse);
  def_rule(m, "_p_probe_tab", probe::_p_probe_tab);
  def_rule(m, "_p_probe_types", probe::_p_probe_types);
  m.def("probe_of_types", &probe::probe_of_types);
  m.def("probe_fmt", &probe::probe_fmt);
  m.def("probe_builder_names", &probe::probe_builder_names);
  m.def("probe_reshape_attrs", &probe::probe_reshape_attrs);
  m.def("probe_single_value", &probe::probe_single_value);
  m.def("probe_transposed", &probe::probe_transposed);
  m.def("probe_inner_only", &probe::probe_inner_only);
  m.def("probe_read_only_by", &probe::probe_read_only_by);
  m.def("probe_store_const", &probe::probe_store_const);
  m.def("probe_reads", &probe::probe_reads);
  m.def("probe_node", &probe::probe_node);
  m.def("probe_consts", &probe::probe_consts);
  m.attr("fuse_probe") = Table(m)
                             .add("probe_a", {"Transpose"}, "_p_probe_transpose")
                             .add("probe_b", {"Transpose", "Relu"}, "_p_probe_refuse", Extra{{{1, 2}}, true, false})
                             .add("probe_a", {"Transpose"}, "_p_probe_refuse")
                             .add("probe_c", {"Relu"}, "_p_probe_refuse", Extra{std::nullopt, false, true})
                             .dict();
  m.def("table_with_missing", [m](bool skip) {
    return Table(m, skip).add("x", {"Relu"}, "_p_probe_refuse").add("y", {"Relu"}, "_p_not_there").dict();
  });
}
