// The rescaling of an equalization pair's weights.
//
// With factors s, one per channel of the joining tensor, the activation
// equalization divides the producers' output channels (weights and biases)
// by s and multiplies the consumers' input channels by s; the weight
// equalization does the reverse.  Channels are in plain order:
//   Conv weight [C_out, C_in/G, k...]:  W[o, i] joins output o with input
//     g * (C_in/G) + i, g = o div (C_out/G);
//   ConvTranspose weight [C_in, C_out/G, k...]:  W[c, j] joins input c with
//     output g * (C_out/G) + j, g = c div (C_in/G).
// New arrays are computed from the stored ones, which stay as they are.
#include "equalize.h"

namespace vx::equalize {

namespace {

// s reshaped to [-1] followed by (rank - 1) ones.
py::object along_axis0(py::object s, size_t rank) {
  py::list shape;
  shape.append(-1);
  for (size_t k = 1; k < rank; ++k) shape.append(1);
  return s.attr("reshape")(py::tuple(shape));
}

// The weight regrouped to (G, d0 / G, d1, k...) and s to (G, 1, -1, 1...).
std::pair<py::object, py::object> regrouped(py::object w, py::object s, int64_t g) {
  const auto shape = shape_attr(w);
  if (shape.size() < 2) throw py::value_error(fmt("a weight of shape {} has no grouped channel axis", shape));
  py::list wshape, sshape;
  wshape.append(g);
  wshape.append(shape[0] / g);
  for (size_t k = 1; k < shape.size(); ++k) wshape.append(shape[k]);
  sshape.append(g);
  sshape.append(1);
  sshape.append(-1);
  for (size_t k = 2; k < shape.size(); ++k) sshape.append(1);
  return {w.attr("reshape")(py::tuple(wshape)), s.attr("reshape")(py::tuple(sshape))};
}

py::object apply(py::object a, py::object s, bool divide) {
  return np().attr(divide ? "true_divide" : "multiply")(a, s);
}

}  // namespace

std::vector<NewConst> rescale_upstream(py::object self, py::object op, py::object scale, Kind kind) {
  if (!rescaled_type(op)) throw py::type_error(unsupported_message(op));
  const bool divide = kind == Kind::kActivation;
  py::object ir = self.attr("ir");
  py::object ins = op.attr("input");
  py::object w_name = at(ins, 1);
  py::object w = ir.attr("get_const")(w_name);
  const bool has_bias = py::len(ins) == 3;
  py::object b = has_bias ? py::object(ir.attr("get_const")(at(ins, -1))) : py::object(py::none());
  py::object s = np().attr("asarray")(scale);
  py::object new_w;
  if (type_of(op) == "ConvTranspose") {
    auto [wr, sr] = regrouped(w, s, group_of(self, op));
    // The weight keeps its element type, as a division in place would.
    new_w = apply(wr, sr, divide).attr("reshape")(w.attr("shape")).attr("astype")(w.attr("dtype"), "copy"_a = false);
  } else {
    new_w = apply(w, along_axis0(s, shape_attr(w).size()), divide);
  }
  std::vector<NewConst> out{{w_name, new_w}};
  if (has_bias) out.push_back({at(ins, -1), apply(b, s, divide)});
  return out;
}

std::vector<NewConst> rescale_downstream(py::object self, py::object op, py::object scale, Kind kind) {
  if (!rescaled_type(op)) throw py::type_error(unsupported_message(op));
  const bool divide = kind == Kind::kWeight;
  py::object ins = op.attr("input");
  py::object w_name = at(ins, 1);
  py::object w = self.attr("ir").attr("get_const")(w_name);
  py::object s = np().attr("asarray")(scale);
  py::object new_w;
  if (type_of(op) == "ConvTranspose") {
    new_w = apply(w, along_axis0(s, shape_attr(w).size()), divide);
  } else {
    auto [wr, sr] = regrouped(w, s, group_of(self, op));
    new_w = apply(wr, sr, divide).attr("reshape")(w.attr("shape"));
  }
  return {{w_name, new_w}};
}

void store(py::object self, const std::vector<NewConst>& consts) {
  py::object set_const = self.attr("ir").attr("set_const");
  for (const NewConst& c : consts) set_const(c.name, c.array);
}

void apply_pair(py::object self, py::handle pair, py::object scale, Kind kind) {
  std::vector<NewConst> all;
  for (py::handle op : at(pair, 0)) {
    auto part = rescale_upstream(self, py::reinterpret_borrow<py::object>(op), scale, kind);
    all.insert(all.end(), part.begin(), part.end());
  }
  for (py::handle op : at(pair, 1)) {
    auto part = rescale_downstream(self, py::reinterpret_borrow<py::object>(op), scale, kind);
    all.insert(all.end(), part.begin(), part.end());
  }
  store(self, all);
}

int iterate_pairs(py::module_ home, py::object self, const char* desc, Kind kind, const std::function<void()>& begin,
                  const std::function<py::object(py::handle)>& factors) {
  py::list pairs = form_pairs(home, self);
  py::object iterations = self.attr("iterations");
  py::object range = import("builtins").attr("range")(iterations);
  py::object pbar = home.attr("tqdm")(range, "desc"_a = desc, "total"_a = iterations);
  for (py::handle it : pbar) {
    (void)it;
    begin();
    for (py::handle pair : pairs) {
      py::object scale = factors(pair);
      if (!scale.is_none()) apply_pair(self, pair, scale, kind);
    }
  }
  return 0;
}

}  // namespace vx::equalize
