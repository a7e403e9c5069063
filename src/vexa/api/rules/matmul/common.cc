/*
 * Backs the shared helpers with the core's constant store and the host's Python functions,
 * checking what comes back with need() before a rule uses it.
 */
#include "common.h"

#include <algorithm>

namespace vx::matmul {

static const constants::Slot oper_joined{nullptr, {}, true};

std::string oper_joined_slot(const Ir& ir, const Node& node, int pos, const char* suffix) {
  return constants::const_slot(ir, node, pos, suffix, oper_joined);
}

void store_oper_joined(const Ir& ir, const Node& node, int pos, py::handle value, const char* suffix) {
  constants::store_const(ir, node, pos, value, py::none(), suffix, oper_joined);
}

py::array const_copy(const Ir& ir, const std::string& name, const Shape& shape) {
  py::array a = need(ir.get_const(name));
  need(is_static(shape));
  auto n = checked_prod(shape);
  // The element count alone is compared, so a [6] array passes for a recorded [2, 3] and keeps its
  // own shape.
  need(n && a.size() == *n);
  return py::array(a.attr("copy")());
}

std::vector<int64_t> split_sizes(const Ir& ir, const Node& split) {
  py::object got = own_attr("get_split_split")(ir.raw(), split.py(), "ret_equal"_a = true);
  need(!got.is_none());
  py::array sizes = np().attr("asarray")(got);
  need(sizes.ndim() == 1);
  const std::string kind = sizes.dtype().attr("kind").cast<std::string>();
  // Checked before the cast, since astype would silently truncate fractional sizes.
  need(kind == "i" || kind == "u");
  return sizes.attr("astype")("int64").attr("tolist")().cast<std::vector<int64_t>>();
}

std::vector<int64_t> piece_offsets(const std::vector<int64_t>& sizes, size_t outputs, int64_t total) {
  need(!sizes.empty() && sizes.size() == outputs);
  std::vector<int64_t> offsets{0};
  for (int64_t s : sizes) {
    // Comparing with what is left keeps the running sum from passing total or overflowing: sizes
    // {2, 3} of 5 give {0, 2, 5}, while {2, 4} stops at 4 > 3.
    need(s > 0 && s <= total - offsets.back());
    offsets.push_back(offsets.back() + s);
  }
  // Catches pieces that fall short, such as {2, 2} of 5.
  need(offsets.back() == total);
  return offsets;
}

py::object make_node(const char* op, const Strings& inputs, const Strings& outputs, const std::string& name,
                     py::dict attrs) {
  return vx::make_node(op, inputs, outputs, name, attrs, own_attr("onnx"));
}

}  // namespace vx::matmul
