// The equalization pair search.
//
// Downwards from a convolution's first output, through channel-wise
// pass-through operators (OPTIMIZATION_LAYERTYPE_CONFIG[optimize_level]), to
// the convolutions that consume it; upwards from those consumers' data inputs,
// through the same operators, to every convolution that feeds them.  Any other
// operator on a walk voids the pair.
//
// A pair is rescaled channel by channel: the producers' output channel c is
// divided (or multiplied) by a factor that the consumers' input channel c
// takes back.  That keeps the model's function only when every tensor on the
// way carries the scaled channels and nothing else reads it, so besides the
// walks' own rules:
//   - a walk that meets a graph output fails (its value would change);
//   - upwards, a data input without a producer fails (a model input or a
//     constant, e.g. the other operand of an Add, would stay unscaled), and so
//     does a PRelu slope that is computed (it would be scaled);
//   - every producer's own consumer search must give the pair's consumers,
//     the start convolution must be one of the producers, producers and
//     consumers must agree on the channel count, and their weights (and the
//     producers' biases) must be constants that no other node reads.
// Nodes are known by identity, never by name (names may be empty or repeat):
// the walks collect each node object once, and the checks compare node
// objects, which stay alive in `ir.node` while the pass runs.
#include <unordered_set>

#include "equalize.h"

namespace vx::equalize {

namespace {

py::tuple no_result() { return py::make_tuple(py::none(), py::none()); }

py::object pass_through(py::module_& home, py::object& self) {
  return home.attr("OPTIMIZATION_LAYERTYPE_CONFIG")[self.attr("optimize_level")];
}

using NodeSet = std::unordered_set<PyObject*>;

struct Found {
  py::list ops, names;
  NodeSet seen;  // the nodes of `ops`, which holds them alive
  void add(py::handle node) {
    if (!seen.insert(node.ptr()).second) return;
    names.append(node.attr("name"));
    ops.append(node);
  }
};

void append_all(py::list& work, py::handle nodes) {
  for (py::handle n : nodes) work.append(n);
}

bool is_type(py::handle node, const char* type) { return type_of(node) == type; }

}  // namespace

py::tuple find_down_node(py::module_ home, py::object self, py::object cur_node) {
  py::object ir = self.attr("ir");
  py::object outputs = ir.attr("outputs"), ends = home.attr("EQUALIZATION_OPERATION_TYPE");
  Found found;
  py::object first = at(cur_node.attr("output"), 0);
  if (contains(outputs, first)) return no_result();
  py::list work;
  append_all(work, ir.attr("next_nodes")(first));
  std::unordered_set<PyObject*> walked;  // pass-through nodes whose consumers are queued
  for (size_t i = 0; i < py::len(work); ++i) {
    py::object node = work[i];
    py::object type = py::str(type_of(node));
    const bool through = contains(pass_through(home, self), type), end = contains(ends, type);
    if (!through && !end) return no_result();
    if (through) {
      py::object out = at(node.attr("output"), 0);
      if (contains(outputs, out)) return no_result();
      if (walked.insert(node.ptr()).second) append_all(work, ir.attr("next_nodes")(out));
    }
    if (end) found.add(node);
  }
  return py::make_tuple(found.ops, found.names);
}

py::tuple find_up_node(py::module_ home, py::object self, py::object downstream_ops) {
  py::object ir = self.attr("ir");
  py::object outputs = ir.attr("outputs"), ends = home.attr("EQUALIZATION_OPERATION_TYPE");
  Found found;
  std::unordered_set<PyObject*> walked;
  for (py::handle consumer : downstream_ops) {
    py::object input = at(consumer.attr("input"), 0);
    if (contains(outputs, input)) return no_result();
    py::list work;
    append_all(work, ir.attr("pre_nodes")(input));
    if (py::len(work) == 0) return no_result();  // the consumer's data is not produced by the pair
    for (size_t i = 0; i < py::len(work); ++i) {
      py::object node = work[i];
      py::object type = py::str(type_of(node));
      const bool through = contains(pass_through(home, self), type), end = contains(ends, type);
      if (!through && !end) return no_result();
      if (contains(outputs, at(node.attr("output"), 0))) return no_result();
      if (through && walked.insert(node.ptr()).second) {
        const bool all_data = is_type(node, "Add") || is_type(node, "Sub");
        py::ssize_t k = 0;
        for (py::handle nm : node.attr("input")) {
          const bool data = all_data || k++ == 0;
          if (py::str(nm).cast<std::string>().empty()) continue;
          py::object producers = ir.attr("pre_nodes")(nm);
          const bool produced = py::len(producers) > 0;
          if (data != produced) return no_result();  // unscaled data, or a slope that would be scaled
          append_all(work, producers);
        }
      }
      if (end) found.add(node);
    }
  }
  return py::make_tuple(found.ops, found.names);
}

namespace {

std::optional<int64_t> group_checked(py::object& self, py::handle op) {
  py::object g = self.attr("ir").attr("get_attr")(op, "group");
  if (g.is_none()) return 1;
  auto v = as<int64_t>(g);
  if (!v || *v < 1) return std::nullopt;
  return v;
}

// The stored weight's shape, when the weight is a constant of at least three
// dimensions.
std::optional<std::vector<int64_t>> weight_shape(py::object& self, py::handle op) {
  py::object ins = op.attr("input");
  if (py::len(ins) < 2) return std::nullopt;
  py::object w = self.attr("ir").attr("get_const")(at(ins, 1));
  if (w.is_none() || !py::hasattr(w, "shape")) return std::nullopt;
  auto shape = as<std::vector<int64_t>>(w.attr("shape"));
  if (!shape || shape->size() < 3) return std::nullopt;
  return shape;
}

// Output channels of a producer (whose bias, when it has one, holds one value
// each), or input channels of a consumer.
std::optional<int64_t> channels(py::object& self, py::handle op, bool producer) {
  auto shape = weight_shape(self, op);
  auto g = group_checked(self, op);
  if (!shape || !g) return std::nullopt;
  const bool transposed = is_type(op, "ConvTranspose");
  if ((*shape)[0] % *g != 0) return std::nullopt;
  int64_t c;
  if (producer)
    c = transposed ? (*shape)[1] * *g : (*shape)[0];
  else
    c = transposed ? (*shape)[0] : (*shape)[1] * *g;
  if (producer && py::len(op.attr("input")) == 3) {
    py::object b = self.attr("ir").attr("get_const")(at(op.attr("input"), 2));
    if (b.is_none() || !py::hasattr(b, "shape")) return std::nullopt;
    auto b_shape = as<std::vector<int64_t>>(b.attr("shape"));
    if (!b_shape || *b_shape != std::vector<int64_t>{c}) return std::nullopt;
  }
  return c;
}

// A constant that only `op` reads and that is no graph output.
bool own_constant(py::object& ir, py::handle op, py::handle name) {
  if (!contains(ir.attr("consts"), name) || contains(ir.attr("outputs"), name)) return false;
  py::list readers(ir.attr("next_nodes")(name));
  return py::len(readers) == 1 && py::object(readers[0]).ptr() == op.ptr();
}

NodeSet nodes_of(py::handle ops) {
  NodeSet s;
  for (py::handle n : ops) s.insert(n.ptr());
  return s;
}

// `cur` is the graph's own node of the start convolution.
bool sound(py::object& self, py::handle cur, py::handle up_ops, py::handle down_ops) {
  const NodeSet up = nodes_of(up_ops), down = nodes_of(down_ops);
  if (!up.count(cur.ptr())) return false;
  for (py::handle p : up_ops) {
    py::tuple own(self.attr("find_down_node")(p));
    if (own[0].is_none() || nodes_of(own[0]) != down) return false;
  }
  std::optional<int64_t> count;
  py::object ir = self.attr("ir");
  for (int side = 0; side < 2; ++side) {
    for (py::handle op : side == 0 ? up_ops : down_ops) {
      auto c = channels(self, op, side == 0);
      if (!c || (count && *c != *count)) return false;
      count = c;
      py::object ins = op.attr("input");
      if (!own_constant(ir, op, at(ins, 1))) return false;
      if (side == 0 && py::len(ins) == 3 && (at(ins, 2).equal(at(ins, 1)) || !own_constant(ir, op, at(ins, 2))))
        return false;
    }
  }
  return true;
}

}  // namespace

py::list form_pairs(py::module_ home, py::object self) {
  py::tuple three(self.attr("ir").attr("create_ir_layers")());
  if (py::len(three) != 3)
    throw py::value_error(fmt("create_ir_layers gave {} values, three expected", py::len(three)));
  py::object ir = self.attr("ir");
  py::object ends = home.attr("EQUALIZATION_OPERATION_TYPE");
  NodeSet upstream_nodes;  // producers already placed
  py::list placed;         // ... held alive, so that no other node takes their address
  py::list pairs;
  py::object layers = three[0];
  for (py::handle layer : layers) {
    py::object cur = at(layer.attr("graph").attr("node"), 0);
    if (!contains(ends, py::str(type_of(cur)))) continue;
    // The layer holds a copy of the node: the graph's own node is the
    // producer of its first output.
    py::object outs = cur.attr("output");
    if (py::len(outs) == 0) continue;
    py::list producers(ir.attr("pre_nodes")(at(outs, 0)));
    if (py::len(producers) != 1) continue;
    py::object own = producers[0];
    if (upstream_nodes.count(own.ptr())) continue;
    py::tuple down(self.attr("find_down_node")(cur));
    py::object down_ops = down[0];
    if (down_ops.is_none() || !truthy(down_ops)) continue;
    py::tuple up(self.attr("find_up_node")(down_ops));
    py::object up_ops = up[0];
    if (up_ops.is_none()) continue;
    for (py::handle n : up_ops) {
      upstream_nodes.insert(n.ptr());
      placed.append(n);
    }
    if (truthy(up_ops) && sound(self, own, up_ops, down_ops)) {
      py::list pair;
      pair.append(up_ops);
      pair.append(down_ops);
      pairs.append(pair);
    }
  }
  return pairs;
}

}  // namespace vx::equalize
