#include "common.h"

namespace vx::other {

int64_t normalised(int64_t axis, size_t rank) {
  return axis < 0 && rank > 0 ? axis + static_cast<int64_t>(rank) : axis;
}

size_t rank_or_zero(const Ir& ir, const std::string& name) {
  auto s = ir.shape(name);
  return s ? s->size() : 0;
}

std::optional<py::array> conv_bias(const Ir& ir, const Node& conv) {
  const std::string b = conv.input(2);
  if (b.empty()) return std::nullopt;
  // a bias the graph computes would be dropped by the rewrite
  return need(ir.get_const(b));
}

}  // namespace vx::other
