// vexa.base.extend_op.Plinsk: moves a [B, C, H, W] tensor between the image
// layout and a window layout [B, C, windows, pixels of a window].
//   "partition":           windows are contiguous Sh x Sw blocks, row by row;
//   "partition_num_first": window (i, j) takes every Nh-th row from row i and
//                          every Nw-th column from column j;
//   "reverse":             the inverse of "partition".
// Nh, Nw = num_windows[0:2]; Sh, Sw = window_sizes[0:2].  numpy is loaded
// only when an evaluation runs.
#include "extop.h"

namespace vx::plinsk {

using namespace vx::extop;

struct Attrs {
  py::object mode, ws, nw;
};

static Attrs read(py::handle ir, py::handle node) {
  return {get_attr(ir, node, "mode"), get_attr(ir, node, "window_sizes"), get_attr(ir, node, "num_windows")};
}

[[noreturn]] static void unsupported(const py::object& mode) {
  throw py::value_error(format("Unsupported mode: {}", mode));
}

static std::optional<Window> mode_of(const py::object& mode) {
  if (mode.equal(py::str("partition"))) return Window::partition;
  if (mode.equal(py::str("reverse"))) return Window::reverse;
  if (mode.equal(py::str("partition_num_first"))) return Window::partition_num_first;
  return std::nullopt;
}

static py::tuple Plinsk_shape_infer(py::object ir, py::object node, py::object in_shapes, py::object in_dtypes) {
  Attrs a = read(ir, node);
  auto s = unpack(item(in_shapes, 0), 4);
  auto mode = mode_of(a.mode);
  if (!mode) unsupported(a.mode);
  py::list out;
  out.append(s[0]);
  out.append(s[1]);
  if (*mode == Window::reverse) {
    out.append(item(a.nw, 0) * item(a.ws, 0));
    out.append(item(a.nw, 1) * item(a.ws, 1));
  } else {
    out.append(item(a.nw, 0) * item(a.nw, 1));
    out.append(item(a.ws, 0) * item(a.ws, 1));
  }
  return py::make_tuple(one(out), new_list(in_dtypes));
}

// The native rearrangement, when x is a plain array of a bit-movable type and
// the four window numbers are positive and cover its planes exactly.
static std::optional<py::array> native(const py::object& x, Window mode, const int64_t (&n)[4]) {
  if (!plain_array(x)) return std::nullopt;
  py::array a = py::reinterpret_borrow<py::array>(x);
  py::dtype dt = a.dtype();
  const size_t item = static_cast<size_t>(dt.itemsize());
  if (dt.attr("hasobject").cast<bool>() || (item != 1 && item != 2 && item != 4 && item != 8)) return std::nullopt;
  int64_t plane = 1;
  for (int64_t v : n)
    if (v <= 0 || __builtin_mul_overflow(plane, v, &plane)) return std::nullopt;
  const Dims d = dims_of(a);
  if (d[0] <= 0 || d[1] <= 0 || d[2] * d[3] != plane) return std::nullopt;
  const int64_t nh = n[0], sh = n[1], nw = n[2], sw = n[3];
  const Dims out = mode == Window::reverse ? Dims{d[0], d[1], nh * sh, nw * sw} : Dims{d[0], d[1], nh * nw, sh * sw};
  py::array c = c_contiguous(a);
  py::array y(dt, std::vector<py::ssize_t>(out.begin(), out.end()));
  void* dst = y.mutable_data();
  {
    Unlocked nogil(d[0] * d[1] * plane);
    window(c.data(), dst, d[0] * d[1], nh, sh, nw, sw, item, mode);
  }
  return y;
}

static py::list Plinsk_infer(py::object ir, py::object node, py::object inputs, py::object inters,
                             py::object quant_tab) {
  Attrs a = read(ir, node);
  np();
  py::object x = item(inputs, 0);
  auto s = unpack(x.attr("shape"), 4);
  auto mode = mode_of(a.mode);
  if (!mode) unsupported(a.mode);
  py::object nh = item(a.nw, 0), nw = item(a.nw, 1), sh = item(a.ws, 0), sw = item(a.ws, 1);
  py::object y;
  auto n0 = small_int(nh), n1 = small_int(sh), n2 = small_int(nw), n3 = small_int(sw);
  if (n0 && n1 && n2 && n3) {
    const int64_t n[4] = {*n0, *n1, *n2, *n3};
    if (auto r = native(x, *mode, n)) y = *r;
  }
  if (!y) {
    const py::object &B = s[0], &C = s[1];
    switch (*mode) {
      case Window::partition:
        y = x.attr("reshape")(B, C, nh, sh, nw, sw).attr("transpose")(0, 1, 2, 4, 3, 5).attr("reshape")(B, C, nh * nw,
                                                                                                         sh * sw);
        break;
      case Window::reverse:
        y = x.attr("reshape")(B, C, nh, nw, sh, sw).attr("transpose")(0, 1, 2, 4, 3, 5).attr("reshape")(B, C, nh * sh,
                                                                                                         nw * sw);
        break;
      case Window::partition_num_first:
        y = x.attr("reshape")(B, C, sh, nh, sw, nw).attr("transpose")(0, 1, 3, 5, 2, 4).attr("reshape")(B, C, nh * nw,
                                                                                                         sh * sw);
        break;
    }
  }
  return one(y);
}

}  // namespace vx::plinsk

PYBIND11_MODULE(Plinsk, m) {
  using namespace vx;
  using namespace vx::plinsk;
  m.doc() = "Window partition operator: image layout to window layout and back.";
  def_operator(m, "Plinsk", &Plinsk_shape_infer, "([output shape], a copy of in_dtypes).", &Plinsk_infer,
               "[the rearranged inputs[0]].");
}
