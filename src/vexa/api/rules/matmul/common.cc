#include "common.h"

#include <algorithm>

namespace vx::matmul {

py::object helper(const char* name) { return host_attr("vexa.api.rules.matmul", name); }

bool input_shared(const Ir& ir, const Node& node, int pos) {
  const std::string name = node.input(pos);
  if (ir.shared(name, node)) return true;
  for (int i = 0; i < node.n_inputs(); ++i)
    if (i != pos && node.input(i) == name) return true;
  return false;
}

std::string const_slot(const Ir& ir, const Node& node, int pos, const char* suffix) {
  const std::string name = node.input(pos);
  return input_shared(ir, node, pos) ? ir.oper_name_join(name, suffix) : name;
}

void store_const(const Ir& ir, const Node& node, int pos, py::handle value, const char* suffix) {
  const std::string slot = const_slot(ir, node, pos, suffix);
  ir.set_const(slot, value);
  if (slot != node.input(pos)) node.set_input(pos, slot);
}

py::array const_copy(const Ir& ir, const std::string& name, const Shape& shape) {
  py::array a = need(ir.get_const(name));
  need(is_static(shape));
  auto n = checked_prod(shape);
  need(n && a.size() == *n);
  return py::array(a.attr("copy")());
}

py::array reshaped(const py::array& a, const Shape& shape) {
  return py::array(a.attr("reshape")(py::cast(shape)));
}

py::array transposed(const py::array& a, const Perm& perm) {
  return np().attr("ascontiguousarray")(np().attr("transpose")(a, py::cast(perm)));
}

bool read_only_by(const Ir& ir, const std::string& name, const Node& reader) {
  if (ir.is_output(name)) return false;
  Nodes readers = ir.consumers(name);
  return readers.size() == 1 && readers[0].same(reader);
}

std::vector<int64_t> split_sizes(const Ir& ir, const Node& split) {
  py::object got = helper("get_split_split")(ir.raw(), split.py(), "ret_equal"_a = true);
  need(!got.is_none());
  py::array sizes = np().attr("asarray")(got);
  need(sizes.ndim() == 1);
  const std::string kind = sizes.dtype().attr("kind").cast<std::string>();
  need(kind == "i" || kind == "u");
  return sizes.attr("astype")("int64").attr("tolist")().cast<std::vector<int64_t>>();
}

std::vector<int64_t> piece_offsets(const std::vector<int64_t>& sizes, size_t outputs, int64_t total) {
  need(!sizes.empty() && sizes.size() == outputs);
  std::vector<int64_t> offsets{0};
  for (int64_t s : sizes) {
    need(s > 0 && s <= total - offsets.back());
    offsets.push_back(offsets.back() + s);
  }
  need(offsets.back() == total);
  return offsets;
}

py::object make_node(const char* op, const Strings& inputs, const Strings& outputs, const std::string& name,
                     py::dict attrs) {
  attrs["inputs"] = py::cast(inputs);
  attrs["outputs"] = py::cast(outputs);
  attrs["name"] = name;
  return helper("onnx").attr("helper").attr("make_node")(op, **attrs);
}

py::array int64_array(const Shape& values) { return np().attr("array")(py::cast(values), "dtype"_a = "int64"); }

py::dict reshape_attrs(const Ir& ir, const Shape& target) {
  py::dict attrs;
  if (std::find(target.begin(), target.end(), 0) != target.end()) {
    need(ir.opset() >= 14);
    attrs["allowzero"] = 1;
  }
  return attrs;
}

}  // namespace vx::matmul
