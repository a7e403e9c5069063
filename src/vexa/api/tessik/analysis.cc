// The analysis driver: graph inputs and outputs pinned, one forward and one
// backward pass that find and spread zero channels, tensors that would lose
// every channel kept whole, then narrow passes in pairs until a pair changes
// nothing.
#include "tessik.h"

namespace vx::tessik {

namespace {

bool holds_channels(const py::dict& zc) {
  for (auto kv : zc)
    if (n_listed(kv.second) > 0) return true;
  return false;
}

// A tensor that would lose every channel is kept whole (pinned): no node
// reads or writes a tensor of no channels (a depthwise convolution would be
// left with 0 groups).  Constants are the exception: a constant Concat input
// cut to nothing leaves its Concat.  True when an entry changed.
bool keep_whole(const Ir& ir, py::dict zc) {
  Strings whole;
  for (auto kv : zc) {
    if (n_listed(kv.second) == 0) continue;
    const std::string name = py::str(kv.first).cast<std::string>();
    if (ir.is_const(name)) continue;
    auto shape = ir.shape(name);
    if (shape && shape->size() >= 2 && n_listed(kv.second) >= (*shape)[1]) whole.push_back(name);
  }
  bool changed = false;
  for (const std::string& name : whole) changed = set_zero_chs(zc, py::str(name), py::none()) || changed;
  return changed;
}

}  // namespace

py::dict create_zero_chs(py::object ir) {
  py::dict zc;
  for (const char* side : {"inputs", "outputs"})
    for (py::handle n : ir.attr(side)) zc[n] = py::none();
  const py::str expand("expand"), narrow("narrow");
  const py::bool_ off(false);
  banner("_create_zero_chs -> _forwards expand");
  bool updated = forwards(ir, zc, expand, off);
  banner("_create_zero_chs -> _backwards expand");
  updated = backwards(ir, zc, expand, off) || updated;
  debug_show_oper_chs(py::str("1"), zc);
  // (the narrow passes then settle the neighbours of a tensor kept whole)
  updated = keep_whole(Ir(ir), zc) || updated;
  if (!holds_channels(zc)) updated = false;
  while (updated) {
    banner("_create_zero_chs -> _forwards narrow");
    updated = forwards(ir, zc, narrow, off);
    banner("_create_zero_chs -> _backwards narrow");
    updated = backwards(ir, zc, narrow, off) || updated;
  }
  debug_show_oper_chs(py::str("2"), zc);
  return zc;
}

}  // namespace vx::tessik
