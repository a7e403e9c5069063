// The analysis driver: graph inputs and outputs pinned, one forward and one
// backward pass that find and spread zero channels, then narrow passes in
// pairs until a pair changes nothing.
#include "tessik.h"

namespace vx::tessik {

namespace {

void banner(const char* text) {
  if (debug_on()) say(std::string("--------------- ") + text + " --------------- ");
}

bool holds_channels(const py::dict& zc) {
  for (auto kv : zc)
    if (!kv.second.is_none() && py::len(kv.second) > 0) return true;
  return false;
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
