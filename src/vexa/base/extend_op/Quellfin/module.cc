// vexa.base.extend_op.Quellfin: a 2-D convolution evaluated chunk by chunk
// along the width.  A node keeps the trailing input columns that the next
// chunk's kernel windows still reach (its window, in ir.op_rt_cache under the
// node's name) and uses them in place of the left width padding.  A Conv
// qualifies when its width padding is (kW - 1) * dW on the left and 0 on the
// right, so it never looks right of the column it produces.
#include "bridge.h"

namespace vx::quellfin {

static py::object get_attr(py::handle ir, py::handle node, const char* key) {
  return ir.attr("get_attr")(node, key);
}

static py::list or_default(py::object v, std::initializer_list<int64_t> dflt) {
  if (!v.is_none()) return py::list(v);
  py::list l;
  for (int64_t d : dflt) l.append(py::int_(d));
  return l;
}

// Python-style indexing of a list read from the graph: IndexError when too short.
static py::object list_item(const py::list& l, size_t i) {
  if (i >= py::len(l)) throw py::index_error("list index out of range");
  return l[i];
}
static int64_t at(const py::list& l, size_t i) { return list_item(l, i).cast<int64_t>(); }

// kernel_shape, or the weight's spatial size when the node has none.
static py::object kernel_of(py::handle ir, py::handle node, py::object kernel_shape) {
  if (!kernel_shape.is_none()) return kernel_shape;
  py::list inputs = py::list(node.attr("input"));
  if (py::len(inputs) < 2) return py::none();
  py::object ws = ir.attr("get_shape")(inputs[1]);
  if (ws.is_none() || py::len(ws) != 4) return py::none();
  py::list k;
  k.append(ws[py::int_(2)]);
  k.append(ws[py::int_(3)]);
  return k;
}

static bool is_convertable(py::object ir, py::object node) {
  py::object input_shape = ir.attr("get_shape")(node.attr("input")[py::int_(0)]);
  py::object kernel_shape = get_attr(ir, node, "kernel_shape");
  py::object pads_v = get_attr(ir, node, "pads");
  py::object strides = get_attr(ir, node, "strides");
  py::object dilations_v = get_attr(ir, node, "dilations");
  if (input_shape.is_none() || py::len(input_shape) != 4) return false;
  py::list dilations = or_default(dilations_v, {1, 1});
  py::list pads = or_default(pads_v, {0, 0, 0, 0});
  kernel_shape = kernel_of(ir, node, kernel_shape);
  if (kernel_shape.is_none()) return false;
  py::list k(kernel_shape);
  py::object k_range_w = (list_item(k, 1) - py::int_(1)) * list_item(dilations, 1);
  if (k_range_w.equal(list_item(pads, 1)) && list_item(pads, 3).equal(py::int_(0))) return true;
  std::string msg = node.attr("name").cast<std::string>() + " cvt to Quellfin failed: " +
                    "current only support stream on w dimension, pads: " + py::str(pads).cast<std::string>() +
                    ", kernel_shape: " + py::str(kernel_shape).cast<std::string>() +
                    ", dilations: " + py::str(dilations).cast<std::string>() + "\n" +
                    "not match requirement: \u2460 (kernel_w - 1)*dilations_w == pads_w_before  "
                    "\u2461 pads_w_after == 0";
  import("vexa.base.extend_op.Quellfin").attr("vexaLog").attr("w")(msg);
  return false;
}

static py::object convert(py::object ir, py::object node) {
  py::object self = import("vexa.base.extend_op.Quellfin");
  if (!truthy(self.attr("is_convertable")(ir, node))) return py::none();
  py::object new_node = import("copy").attr("deepcopy")(node);
  new_node.attr("op_type") = py::str("Quellfin");
  return new_node;
}

static py::tuple Quellfin_shape_infer(py::object ir, py::object node, py::object in_shapes, py::object in_dtypes) {
  py::object kernel_shape = kernel_of(ir, node, get_attr(ir, node, "kernel_shape"));
  py::list strides = or_default(get_attr(ir, node, "strides"), {1, 1});
  py::list pads = or_default(get_attr(ir, node, "pads"), {0, 0, 0, 0});
  py::list dilations = or_default(get_attr(ir, node, "dilations"), {1, 1});
  py::list in_shape(in_shapes[py::int_(0)]);
  py::list weight_shape(in_shapes[py::int_(1)]);
  if (kernel_shape.is_none()) throw py::type_error("Quellfin: the node has no kernel_shape");
  py::list k(kernel_shape);
  // In Python's numbers, as the graph's sizes may be anything: true division
  // (ZeroDivisionError for a zero stride), then truncation toward zero.
  py::int_ one(1);
  py::object rows = list_item(in_shape, 2) + list_item(pads, 0) + list_item(pads, 2) -
                    list_item(dilations, 0) * (list_item(k, 0) - one) - one;
  py::object h = rows / list_item(strides, 0) + one;
  py::list out_shape;
  out_shape.append(list_item(in_shape, 0));
  out_shape.append(list_item(weight_shape, 0));
  out_shape.append(py::int_(h));
  out_shape.append(one);
  py::list shapes, dtypes;
  shapes.append(out_shape);
  dtypes.append(in_dtypes[py::int_(0)]);
  return py::make_tuple(shapes, dtypes);
}

static py::list Quellfin_infer(py::object ir, py::object node, py::list inputs, py::object inters,
                               py::object quant_tab) {
  py::object torch = import("torch");
  py::object F = torch.attr("nn").attr("functional");
  py::array X = np().attr("asarray")(inputs[0]);
  py::object weight = inputs[1];
  py::object bias = py::len(inputs) == 3 ? py::object(inputs[2]) : py::none();
  py::list pads = or_default(get_attr(ir, node, "pads"), {0, 0, 0, 0});
  py::object group_v = get_attr(ir, node, "group");
  py::object group = group_v.is_none() ? py::int_(1) : group_v;
  py::list strides = or_default(get_attr(ir, node, "strides"), {1, 1});
  py::list dilations = or_default(get_attr(ir, node, "dilations"), {1, 1});
  int64_t p = at(pads, 1);
  if (p < 0) throw py::value_error("Quellfin: negative width padding");
  if (X.ndim() != 4) throw py::value_error("Quellfin: the input must have four dimensions");

  // The node's window: the last p columns of its stream so far, zeros before
  // the first chunk.  It is stored only once this chunk's convolution has
  // succeeded, so a failed step (the first one included) leaves no trace.
  py::object cache = ir.attr("op_rt_cache");
  py::object name = node.attr("name");
  py::object stored;
  if (cache.contains(name)) {
    stored = cache[name];
  } else {
    py::list shape;
    for (int i = 0; i < 3; ++i) shape.append(py::int_(X.shape(i)));
    shape.append(py::int_(p));
    stored = np().attr("zeros")(shape, X.dtype());
  }
  py::object window = torch.attr("tensor")(stored);
  py::object xt = torch.attr("tensor")(X);
  py::list parts;
  parts.append(window);
  parts.append(xt);
  py::object Y = torch.attr("cat")(parts, "dim"_a = -1);
  int64_t width = Y.attr("shape")[py::int_(-1)].cast<int64_t>();
  // the next window: the last p columns, copied so it holds only those
  py::object tail = Y.attr("narrow")(-1, width - p, p).attr("clone")().attr("numpy")();
  py::list pad_list;
  for (py::object v : {py::object(py::int_(0)), py::object(py::int_(0)), list_item(pads, 0), list_item(pads, 2)})
    pad_list.append(v);
  py::object Yp = F.attr("pad")(Y, pad_list);
  py::object out = F.attr("conv2d")(
      "input"_a = Yp, "weight"_a = torch.attr("tensor")(weight),
      "bias"_a = bias.is_none() ? py::none() : torch.attr("tensor")(bias),
      "stride"_a = py::make_tuple(list_item(strides, 0), list_item(strides, 1)),
      "dilation"_a = py::make_tuple(list_item(dilations, 0), list_item(dilations, 1)), "groups"_a = group);
  cache[name] = tail;
  py::list result;
  result.append(out.attr("numpy")());
  return result;
}

}  // namespace vx::quellfin

PYBIND11_MODULE(Quellfin, m) {
  using namespace vx;
  using namespace vx::quellfin;
  m.doc() = "Streaming convolution: a 2-D convolution evaluated in chunks along the width.";
  m.attr("copy") = import("copy");
  m.attr("torch") = import("torch");
  m.attr("np") = import("numpy");
  m.attr("vexaLog") = host_attr("vexa.api.vexa_log", "VEXALog");
  m.attr("op_type") = "Quellfin";
  m.def("is_convertable", &is_convertable, py::arg("ir"), py::arg("node"),
        "Whether the Conv node can be streamed along its width (logs why not).");
  m.def("convert", &convert, py::arg("ir"), py::arg("node"),
        "A copy of the Conv node as a streaming convolution, or None when it does not qualify.");
  m.def("Quellfin_shape_infer", &Quellfin_shape_infer, py::arg("ir"), py::arg("node"), py::arg("in_shapes"),
        py::arg("in_dtypes"));
  m.def("Quellfin_infer", &Quellfin_infer, py::arg("ir"), py::arg("node"), py::arg("inputs"), py::arg("inters"),
        py::arg("quant_tab"));
}
